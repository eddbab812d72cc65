// Transfers over several connections against the real test server: in-place
// writes into one partial file, pieces split while they run, and the Details
// window's fixed slices computed from the ranges on disk.

#include "core/ControlFile.h"
#include "core/DownloadEngine.h"
#include "core/HttpClient.h"

#include "support/EngineRecorder.h"
#include "support/FileBytes.h"
#include "support/GeneratedContent.h"
#include "support/Sha256.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

using namespace zavri;
using namespace zavri::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t SEG = 16 * MiB;

// [start, end) of a "bytes=S-E" header.
std::pair<std::int64_t, std::int64_t> span_of(const std::string& range) {
    const auto dash = range.find('-');
    return {std::stoll(range.substr(6, dash - 6)), std::stoll(range.substr(dash + 1)) + 1};
}

fs::path segment_file(const DownloadEngine& engine, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "segment_%03d.part", index);
    return engine.parts_root() / name;
}

class Segmented : public ::testing::Test {
protected:
    static void SetUpTestSuite() { http_global_init(); }

    TestServer server;
    TempDir dir;
    EngineRecorder recorder;

    std::unique_ptr<DownloadEngine> make(const std::string& path, long long threads, EngineOptions o = {},
                                         EngineRecorder* rec = nullptr) {
        o.parts_dir = dir / "parts";
        return std::make_unique<DownloadEngine>(3, server.url(path), dest().string(), threads,
                                                (rec ? rec : &recorder)->callbacks(), std::move(o));
    }
    fs::path dest() const { return dir / "out.bin"; }
    fs::path part() const { return dir / "out.bin.zavri.part"; }
    std::vector<std::string> transfer_ranges(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : server.requests(path))
            if (!r.is_probe()) out.push_back(r.header("Range"));
        return out;
    }
    // Every byte of [0, size) asked for, none twice by requests that did not
    // overlap in time: the union of the ranges is the file.
    void expect_ranges_cover(const std::vector<std::string>& ranges, std::int64_t from, std::int64_t size) {
        RangeSet all;
        for (const auto& r : ranges) {
            const auto [s, e] = span_of(r);
            EXPECT_GE(s, from) << r;
            EXPECT_LE(e, size) << r;
            all.add(s, e);
        }
        RangeSet want;
        want.add(from, size);
        EXPECT_EQ(all.ranges(), want.ranges());
    }
};

} // namespace

TEST(SegmentPlan, Arithmetic) {
    struct Case {
        std::int64_t total;
        std::size_t count;
        std::int64_t length;      // of every slice but the last
        std::int64_t last_length;
    };
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    const std::int64_t huge_length = MAX / 512 + 1;
    const Case cases[] = {
        {1, 1, 1, 1},
        {SEG, 1, SEG, SEG},
        {SEG + 1, 2, SEG, 1},
        {104857600, 7, SEG, 4 * MiB},
        {8589934592, 512, SEG, SEG},
        {8589934593, 512, 16777217, 8589934593 - 511 * std::int64_t(16777217)},
        // Totals a server can send near the 64-bit limit: no sum may overflow.
        {MAX, 512, huge_length, MAX - 511 * huge_length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        const auto plan = DownloadEngine::plan_segments(c.total);
        ASSERT_EQ(plan.size(), c.count);
        std::int64_t next = 0;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].index, static_cast<int>(i));
            EXPECT_EQ(plan[i].start, next);
            EXPECT_LE(plan[i].start, plan[i].end);
            const auto length = plan[i].end - plan[i].start + 1;
            EXPECT_EQ(length, i + 1 == plan.size() ? c.last_length : c.length);
            next = plan[i].end + (i + 1 == plan.size() ? 0 : 1);
        }
        EXPECT_EQ(next, c.total - 1);
    }
    EXPECT_EQ(DownloadEngine::plan_segments(0), (std::vector<Segment>{{0, 0, 0}}));
}

TEST_F(Segmented, WritesInPlaceAndReportsTheFixedSlices) {
    const std::int64_t size = 2 * SEG + 5;
    server.serve("/big.bin", size, 4);
    auto engine = make("/big.bin", 0);
    engine->run();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size, 4));
    EXPECT_FALSE(fs::exists(engine->parts_root()));
    EXPECT_FALSE(fs::exists(part()));

    const auto statuses = recorder.named("status");
    ASSERT_EQ(statuses.size(), 1u); // no merge any more
    EXPECT_EQ(statuses[0].text, "Auto selected 4 threads");

    // Four connections share the file; together they ask for every byte.
    const auto ranges = transfer_ranges("/big.bin");
    EXPECT_GE(ranges.size(), 4u);
    expect_ranges_cover(ranges, 0, size);
    for (const auto& r : server.requests("/big.bin")) {
        EXPECT_EQ(r.header("User-Agent"), "ZAVRI/2.0.8 (+Quelvane Velloran)");
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
        if (!r.is_probe()) {
            EXPECT_EQ(r.header("Connection"), "keep-alive");
        }
    }

    // The count on hand first; then slices of 16 MiB whose counts only grow
    // and end at their lengths.
    const auto all = recorder.events();
    std::size_t first_progress = 0;
    while (all[first_progress].name != "progress") ++first_progress;
    EXPECT_EQ(all[first_progress].a, 0);
    std::map<int, std::int64_t> last_done;
    std::int64_t last_count = 0;
    for (const auto& e : all) {
        if (e.name == "segment") {
            EXPECT_EQ(e.b, e.index == 2 ? 5 : SEG);
            EXPECT_GT(e.a, last_done[e.index]);
            last_done[e.index] = e.a;
        } else if (e.name == "progress") {
            EXPECT_GE(e.a, last_count);
            EXPECT_LE(e.a, size);
            last_count = e.a;
        }
    }
    EXPECT_EQ(last_done, (std::map<int, std::int64_t>{{0, SEG}, {1, SEG}, {2, 5}}));
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"probed", "status", "completed"}));
    EXPECT_EQ(all[all.size() - 2].name, "progress");
    EXPECT_EQ(all[all.size() - 2].a, size);
}

TEST_F(Segmented, UsesTheConnectionsAskedForOnAnyFileBigEnoughToShare) {
    struct Case {
        long long threads;
        std::int64_t size;
        int connections; // at once, at the server
    };
    for (const Case c : {Case{16, 3 * SEG, 16}, Case{2, 4 * MiB, 2}, Case{8, 3 * MiB, 3}, Case{4, MiB, 1}}) {
        SCOPED_TRACE(c.threads);
        Resource r;
        r.size = c.size;
        r.rate = MiB; // each connection busy for seconds: they overlap even on a loaded machine
        server.set("/pool.bin", r);
        server.clear_requests();
        server.reset_max_active_requests();
        EngineRecorder local;
        EngineOptions o;
        o.parts_dir = dir / "parts";
        DownloadEngine engine(3, server.url("/pool.bin"), (dir / ("pool" + std::to_string(c.threads))).string(),
                              c.threads, local.callbacks(), o);
        engine.run();
        ASSERT_EQ(local.terminal().name, "completed") << local.terminal().text;
        EXPECT_EQ(server.max_active_requests(), c.connections);
        EXPECT_EQ(Sha256::of_file(dir / ("pool" + std::to_string(c.threads))), TestServer::content_sha256(c.size));
    }
}

TEST_F(Segmented, ProbeConnectionServesTheFirstRequest) {
    for (const auto tls : {TestServer::Tls::None, TestServer::Tls::Trusted}) {
        TestServer origin(tls);
        origin.serve("/one.bin", 3 * MiB);
        for (const long long threads : {1LL, 2LL}) {
            SCOPED_TRACE(std::to_string(threads) + (tls == TestServer::Tls::None ? " http" : " https"));
            origin.clear_requests();
            EngineRecorder local;
            EngineOptions o;
            o.parts_dir = dir / "parts";
            o.network.ca_file = TestServer::ca_file();
            const auto out = dir / ("one" + std::to_string(threads));
            DownloadEngine engine(3, origin.url("/one.bin"), out.string(), threads, local.callbacks(), o);
            engine.run();
            ASSERT_EQ(local.terminal().name, "completed") << local.terminal().text;
            const auto requests = origin.requests("/one.bin");
            ASSERT_GE(requests.size(), 2u);
            ASSERT_TRUE(requests[0].is_probe());
            std::set<int> transfer_ports;
            for (std::size_t i = 1; i < requests.size(); ++i) transfer_ports.insert(requests[i].remote_port);
            EXPECT_TRUE(transfer_ports.count(requests[0].remote_port)) << "the probe's connection was not reused";
            EXPECT_EQ(Sha256::of_file(out), TestServer::content_sha256(3 * MiB));
        }
    }
}

TEST_F(Segmented, TakesOverSegmentFilesOfTheEarlierLayout) {
    const std::int64_t size = 3 * SEG + 100;
    server.serve("/r.bin", size, 5);
    auto engine = make("/r.bin", 4);
    // Segment 0 complete, 1 short, 2 over-long (garbage), 3 missing; no control file.
    write_bytes(segment_file(*engine, 0), GeneratedContent::bytes(5, 0, SEG));
    write_bytes(segment_file(*engine, 1), GeneratedContent::bytes(5, SEG, 1000));
    write_bytes(segment_file(*engine, 2), std::string(SEG + 7, 'Z'));
    engine->run();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size, 5));
    EXPECT_FALSE(fs::exists(engine->parts_root()));
    // Only what the segment files did not hold was asked for.
    expect_ranges_cover(transfer_ranges("/r.bin"), SEG + 1000, size);
    for (const auto& e : recorder.named("segment")) EXPECT_NE(e.index, 0);
    const auto progress = recorder.named("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0].a, SEG + 1000);
    for (const auto& p : progress) EXPECT_LE(p.a, size);
}

TEST_F(Segmented, RetriesAfterDroppedConnectionsFromWhereTheyBroke) {
    const std::int64_t size = 2 * SEG;
    Resource r;
    r.size = size;
    r.close_after = 3 * MiB + 17;
    r.close_when = match::first_of(2, match::not_probe()); // the first request of each connection
    server.set("/drop.bin", r);
    auto engine = make("/drop.bin", 2);
    engine->run();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size));
    // Each broken request is followed by one that starts where it broke: every
    // byte that arrived was kept.
    const auto ranges = transfer_ranges("/drop.bin");
    ASSERT_GE(ranges.size(), 4u);
    std::set<std::int64_t> starts;
    for (const auto& range : ranges) starts.insert(span_of(range).first);
    for (int i = 0; i < 2; ++i) {
        const auto broken = span_of(ranges[static_cast<std::size_t>(i)]).first;
        EXPECT_TRUE(starts.count(broken + 3 * MiB + 17)) << ranges[static_cast<std::size_t>(i)];
    }
}

TEST_F(Segmented, WrongContentRangeIsRejectedBeforeAnyByteIsWritten) {
    const std::int64_t size = SEG + 1000;
    struct Case {
        const char* name;
        std::function<void(Resource&)> fault;
    };
    const Case cases[] = {
        {"another start", [](Resource& r) { r.range_start_shift = 512; }},
        {"another total", [](Resource& r) { r.range_total_delta = 1; }},
        {"no Content-Range", [](Resource& r) { r.omit_content_range = true; }},
        {"* total", [](Resource& r) { r.content_range_value = "bytes 0-8389107/*"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.size = size;
        r.seed = 7;
        c.fault(r);
        r.range_fault_when = match::first_of(1, match::not_probe());
        server.set("/w.bin", r);
        server.clear_requests();
        EngineRecorder local;
        EngineOptions o;
        o.parts_dir = dir / "parts";
        o.range_backoff = 10ms;
        const auto out = dir / (std::string("w-") + c.name);
        DownloadEngine engine(3, server.url("/w.bin"), out.string(), 2, local.callbacks(), o);
        engine.run();
        ASSERT_EQ(local.terminal().name, "completed") << local.terminal().text;
        // The refused answer's range was asked for again from its start (which
        // request met the fault depends on the order the server took them in).
        std::map<std::int64_t, int> starts;
        for (const auto& range : transfer_ranges("/w.bin")) ++starts[span_of(range).first];
        EXPECT_TRUE(std::any_of(starts.begin(), starts.end(), [](const auto& kv) { return kv.second == 2; }));
        EXPECT_EQ(Sha256::of_file(out), TestServer::content_sha256(size, 7));
    }
}

TEST_F(Segmented, FirstFailureWaitsForTheOthersAndKeepsTheirBytes) {
    const std::int64_t size = 2 * SEG + 10;
    Resource r;
    r.size = size;
    // Every request for the start of the file fails; the rest is served, slowly.
    r.statuses.push_back({[](const RecordedRequest& q) {
                              return !q.is_probe() && q.header("Range").rfind("bytes=0-", 0) == 0;
                          },
                          503});
    r.rate = 4 * MiB;
    server.set("/f.bin", r);
    EngineOptions o;
    o.range_attempts = 3;
    o.range_backoff = 10ms;
    auto engine = make("/f.bin", 3, o);
    engine->run();
    const auto end = recorder.terminal();
    EXPECT_EQ(end.name, "failed");
    EXPECT_EQ(end.text, "Server stopped honoring Range requests (HTTP 503)");
    EXPECT_EQ(end.kind, ErrorKind::HttpStatus);
    EXPECT_EQ(engine->failure_kind(), ErrorKind::HttpStatus);
    const auto ranges = transfer_ranges("/f.bin");
    EXPECT_EQ(std::count_if(ranges.begin(), ranges.end(), [](const std::string& range) { return range.rfind("bytes=0-", 0) == 0; }), 3);
    // What the other connections fetched stays claimed and on disk.
    const auto record = ControlFile::read(engine->parts_root() / ControlFile::NAME);
    ASSERT_TRUE(record);
    EXPECT_GT(record->ranges.size(), SEG);
    EXPECT_EQ(record->ranges.covered(0, 1), 0);
    const std::string data = read_bytes(part());
    for (const auto& [s, e] : record->ranges.ranges())
        EXPECT_TRUE(data.compare(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s),
                                 GeneratedContent::bytes(1, s, static_cast<std::size_t>(e - s))) == 0);
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(Segmented, ServerThatStopsHonouringRanges) {
    Resource r;
    r.size = SEG + 1;
    r.honour_first = 1; // the probe sees 206, every later request 200
    server.set("/h.bin", r);
    EngineOptions o;
    o.range_backoff = 100ms;
    auto engine = make("/h.bin", 2, o);
    const auto started = std::chrono::steady_clock::now();
    engine->run();
    const auto end = recorder.terminal();
    EXPECT_EQ(end.name, "failed");
    EXPECT_EQ(end.text, "Server stopped honoring Range requests (HTTP 200)");
    EXPECT_EQ(end.kind, ErrorKind::Protocol);
    EXPECT_EQ(engine->failure_kind(), ErrorKind::Protocol);
    EXPECT_GE(end.at - started, 600ms);              // waited 100 + 200 + 300 ms between the four attempts
    EXPECT_GE(transfer_ranges("/h.bin").size(), 8u); // four attempts for each of two pieces
    EXPECT_LE(size_of(part()), 0);                     // nothing of those bodies was written
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(Segmented, BackOffEndsAtAStopAndNeverOutlastsItsCap) {
    Resource r;
    r.size = SEG + 1;
    r.statuses.push_back({match::not_probe(), 503});
    server.set("/b.bin", r);
    const auto failed_requests = [&] { return transfer_ranges("/b.bin").size(); };

    // A minute's back-off: the stop ends it, not the minute.
    EngineOptions o;
    o.range_backoff = 60s;
    o.range_backoff_cap = 60s;
    auto engine = make("/b.bin", 2, o);
    std::thread runner([&] { engine->run(); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (failed_requests() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(failed_requests(), 2u); // both pieces failed once and wait
    const auto stopped = std::chrono::steady_clock::now();
    engine->cancel();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 30s);
    EXPECT_EQ(recorder.terminal().name, "cancelled");
    EXPECT_EQ(failed_requests(), 2u);

    // The same minute capped at 20 ms: three attempts, over long before it.
    server.clear_requests();
    EngineRecorder capped;
    o.range_attempts = 3;
    o.range_backoff_cap = 20ms;
    const auto started = std::chrono::steady_clock::now();
    make("/b.bin", 2, o, &capped)->run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(capped.terminal().name, "failed");
    EXPECT_EQ(failed_requests(), 6u); // three for each of two pieces
}

TEST_F(Segmented, StopKeepsWhatIsClaimedAndTheNextRunAsksForTheRest) {
    Resource r;
    r.size = 2 * SEG + 1;
    r.rate = 20 * MiB;
    server.set("/s.bin", r);
    auto engine = make("/s.bin", 4);
    recorder.on_event([&](const EngineEvent& e) {
        if (e.name == "segment" && e.a > 2 * MiB) engine->cancel();
    });
    engine->run();
    EXPECT_EQ(recorder.terminal().name, "cancelled");
    EXPECT_EQ(engine->failure_kind(), ErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(dest()));
    // The record written at the stop claims every byte that was written.
    const auto record = ControlFile::read(engine->parts_root() / ControlFile::NAME);
    ASSERT_TRUE(record);
    std::int64_t counted = 0;
    for (const auto& p : recorder.named("progress")) counted = std::max(counted, p.a);
    EXPECT_GE(record->ranges.size(), counted); // progress events are throttled, the record is not
    const std::string data = read_bytes(part());
    for (const auto& [s, e] : record->ranges.ranges())
        EXPECT_TRUE(data.compare(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s),
                                 GeneratedContent::bytes(1, s, static_cast<std::size_t>(e - s))) == 0);
    const auto missing = record->ranges.missing(2 * SEG + 1);

    server.update("/s.bin", [](Resource& res) { res.rate = 0; });
    server.clear_requests();
    EngineRecorder again;
    auto next = make("/s.bin", 4, {}, &again);
    next->run();
    EXPECT_EQ(again.terminal().name, "completed") << again.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(2 * SEG + 1));
    RangeSet asked;
    for (const auto& range : transfer_ranges("/s.bin")) {
        const auto [s, e] = span_of(range);
        EXPECT_EQ(record->ranges.covered(s, e), 0) << range << " was on disk already";
        asked.add(s, e);
    }
    RangeSet want;
    for (const auto& [s, e] : missing) want.add(s, e);
    EXPECT_EQ(asked.ranges(), want.ranges());
}

TEST_F(Segmented, TrickleConnectionIsSplitAround) {
    const std::int64_t size = 8 * MiB;
    Resource r;
    r.size = size;
    r.seed = 21;
    // The first of the four pieces slows to a trickle after 256 KiB.
    r.slow_after = 256 * 1024;
    r.slow_rate = 32 * 1024;
    r.slow_when = match::range("bytes=0-2097151");
    server.set("/t.bin", r);
    auto engine = make("/t.bin", 4);
    engine->run();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size, 21));
    // Another connection took over what the slow one had left: the first
    // piece's bytes were asked for more than once. On a loaded machine the
    // slow connection may have had nothing yet when it lost its piece, so the
    // taken-over range may start at 0 again.
    int asks_for_first_piece = 0;
    for (const auto& range : transfer_ranges("/t.bin")) {
        const auto [s, e] = span_of(range);
        asks_for_first_piece += s < 2097152 ? 1 : 0;
    }
    EXPECT_GE(asks_for_first_piece, 2) << "nothing was split around the trickle";

}

TEST_F(Segmented, CleanupRemovesPartialDataButNeverTheDestination) {
    server.serve("/c.bin", SEG + 1);
    auto engine = make("/c.bin", 2);
    write_bytes(dest(), "finished earlier");
    write_bytes(dest().string() + ".zavri.part", "p");
    write_bytes(dest().string() + ".zavri.merging", "m");
    write_bytes(engine->parts_root() / ControlFile::NAME, "{}");
    engine->cleanup_partial_files();
    EXPECT_FALSE(fs::exists(dest().string() + ".zavri.part"));
    EXPECT_FALSE(fs::exists(dest().string() + ".zavri.merging"));
    EXPECT_FALSE(fs::exists(engine->parts_root()));
    EXPECT_EQ(size_of(dest()), 16);
}

TEST_F(Segmented, PauseHoldsEveryConnectionAndRecordsWhatIsOnDisk) {
    const std::int64_t size = 2 * SEG + 1;
    Resource r;
    r.size = size;
    r.rate = 30 * MiB;
    server.set("/p.bin", r);
    auto engine = make("/p.bin", 4);
    std::atomic<bool> paused{false};
    recorder.on_event([&](const EngineEvent& e) {
        if (e.name == "segment" && !paused.exchange(true)) engine->pause();
    });
    std::thread runner([&] { engine->run(); });
    ASSERT_TRUE(recorder.wait_for("segment", 20s));
    std::this_thread::sleep_for(1200ms); // blocks in hand are written and recorded; the next ones wait
    const auto count = recorder.events().size();
    const auto record = ControlFile::read(engine->parts_root() / ControlFile::NAME);
    ASSERT_TRUE(record);
    std::int64_t counted = 0;
    for (const auto& p : recorder.named("progress")) counted = std::max(counted, p.a);
    EXPECT_GE(record->ranges.size(), counted);
    EXPECT_LE(record->ranges.size(), size_of(part()));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(recorder.events().size(), count);
    EXPECT_EQ(ControlFile::read(engine->parts_root() / ControlFile::NAME)->ranges, record->ranges);
    engine->resume();
    runner.join();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size));
}

TEST(SegmentedTls, EachConnectionTrustsTheGivenCa) {
    http_global_init();
    TestServer server(TestServer::Tls::Trusted);
    TempDir dir;
    EngineRecorder recorder;
    server.serve("/s.bin", SEG + 10);
    EngineOptions o;
    o.parts_dir = dir / "parts";
    o.network.ca_file = TestServer::ca_file();
    DownloadEngine engine(3, server.url("/s.bin"), (dir / "s.bin").string(), 2, recorder.callbacks(), o);
    engine.run();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_GE(server.request_count("/s.bin"), 3);
    EXPECT_EQ(Sha256::of_file(dir / "s.bin"), TestServer::content_sha256(SEG + 10));
}
