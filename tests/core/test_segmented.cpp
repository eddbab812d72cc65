// Segmented transfer and merge against the real test server. Sizes are just
// above the 16 MiB segment minimum so that a few segments exist.

#include "core/DownloadEngine.h"
#include "core/HttpClient.h"

#include "support/EngineRecorder.h"
#include "support/FileBytes.h"
#include "support/GeneratedContent.h"
#include "support/Sha256.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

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

std::string range_of(std::int64_t start, std::int64_t end) {
    return "bytes=" + std::to_string(start) + "-" + std::to_string(end);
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

    std::unique_ptr<DownloadEngine> make(const std::string& path, long long threads, EngineOptions o = {}) {
        o.parts_dir = dir / "parts";
        return std::make_unique<DownloadEngine>(3, server.url(path), (dir / "out.bin").string(), threads,
                                                recorder.callbacks(), std::move(o));
    }
    fs::path dest() const { return dir / "out.bin"; }
    std::vector<std::string> segment_ranges(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : server.requests(path))
            if (!r.is_probe()) out.push_back(r.header("Range"));
        return out;
    }
};

} // namespace

TEST(SegmentPlan, Arithmetic) {
    struct Case {
        std::int64_t total;
        std::size_t count;
        std::int64_t length;      // of every segment but the last
        std::int64_t last_length;
    };
    const Case cases[] = {
        {1, 1, 1, 1},
        {SEG, 1, SEG, SEG},
        {SEG + 1, 2, SEG, 1},
        {104857600, 7, SEG, 4 * MiB},
        {8589934592, 512, SEG, SEG},
        {8589934593, 512, 16777217, 8589934593 - 511 * std::int64_t(16777217)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        const auto plan = DownloadEngine::plan_segments(c.total);
        ASSERT_EQ(plan.size(), c.count);
        std::int64_t next = 0;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].index, static_cast<int>(i));
            EXPECT_EQ(plan[i].start, next);
            const auto length = plan[i].end - plan[i].start + 1;
            EXPECT_EQ(length, i + 1 == plan.size() ? c.last_length : c.length);
            next = plan[i].end + 1;
        }
        EXPECT_EQ(next, c.total);
    }
    EXPECT_EQ(DownloadEngine::plan_segments(0), (std::vector<Segment>{{0, 0, 0}}));
}

TEST_F(Segmented, DownloadsMergesAndRemovesTheParts) {
    const std::int64_t size = 2 * SEG + 5;
    server.serve("/big.bin", size, 4);
    auto engine = make("/big.bin", 0);
    engine->run();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size, 4));
    EXPECT_FALSE(fs::exists(engine->parts_root()));
    EXPECT_FALSE(fs::exists(dest().string() + ".zavri.merging"));

    const auto statuses = recorder.named("status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].text, "Auto selected 4 threads");
    EXPECT_EQ(statuses[1].text, "Merging segments\u2026");

    // Requests: the probe, then exactly the three segments with their headers.
    const auto ranges = segment_ranges("/big.bin");
    const std::multiset<std::string> got(ranges.begin(), ranges.end());
    EXPECT_EQ(got, (std::multiset<std::string>{range_of(0, SEG - 1), range_of(SEG, 2 * SEG - 1),
                                               range_of(2 * SEG, 2 * SEG + 4)}));
    for (const auto& r : server.requests("/big.bin")) {
        EXPECT_EQ(r.header("User-Agent"), "ZAVRI/2.0.8 (+Quelvane Velloran)");
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
        if (!r.is_probe()) {
            EXPECT_EQ(r.header("Connection"), "keep-alive");
        }
    }

    // Event order: the count on hand first, then workers, then the merge.
    const auto all = recorder.events();
    std::size_t first_progress = 0;
    while (all[first_progress].name != "progress") ++first_progress;
    EXPECT_EQ(all[first_progress].a, 0);
    EXPECT_EQ(all[first_progress].x, 0.0);
    std::map<int, std::int64_t> last_done;
    std::int64_t last_count = 0;
    for (const auto& e : all) {
        if (e.name == "segment") {
            EXPECT_GE(e.index, 0);
            EXPECT_LE(e.index, 2);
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
    const auto names = recorder.names();
    EXPECT_EQ(names, (std::vector<std::string>{"probed", "status", "status", "completed"}));
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 3].name, "status"); // merging, then only the final progress
    EXPECT_EQ(all[all.size() - 2].name, "progress");
    EXPECT_EQ(all[all.size() - 2].a, size);
}

TEST_F(Segmented, PoolIsTheSmallerOfConnectionsAndSegments) {
    struct Case {
        long long threads;
        std::int64_t size;
        int segments;
        int pool;
    };
    for (const Case c : {Case{16, 3 * SEG, 3, 3}, Case{2, 4 * SEG, 4, 2}}) {
        SCOPED_TRACE(c.threads);
        Resource r;
        r.size = c.size;
        r.rate = 40 * MiB; // slow enough for the workers to overlap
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
        EXPECT_EQ(server.max_active_requests(), c.pool);
        const auto ranges = segment_ranges("/pool.bin");
        ASSERT_EQ(ranges.size(), static_cast<std::size_t>(c.segments));
        // Handed out in index order: the first `pool` requests are the first segments.
        const auto plan = DownloadEngine::plan_segments(c.size);
        std::set<std::string> first(ranges.begin(), ranges.begin() + c.pool), expected;
        for (int i = 0; i < c.pool; ++i) expected.insert(range_of(plan[i].start, plan[i].end));
        EXPECT_EQ(first, expected);
    }
}

TEST_F(Segmented, ResumesFromTheSegmentFilesOnDisk) {
    const std::int64_t size = 3 * SEG + 100;
    server.serve("/r.bin", size, 5);
    auto engine = make("/r.bin", 4);
    // Segment 0 complete, 1 short, 2 over-long (garbage), 3 missing.
    write_bytes(segment_file(*engine, 0), GeneratedContent::bytes(5, 0, SEG));
    write_bytes(segment_file(*engine, 1), GeneratedContent::bytes(5, SEG, 1000));
    write_bytes(segment_file(*engine, 2), std::string(SEG + 7, 'Z'));
    engine->run();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size, 5));

    const auto ranges = segment_ranges("/r.bin");
    const std::multiset<std::string> got(ranges.begin(), ranges.end());
    EXPECT_EQ(got, (std::multiset<std::string>{range_of(SEG + 1000, 2 * SEG - 1), range_of(2 * SEG, 3 * SEG - 1),
                                               range_of(3 * SEG, 3 * SEG + 99)}));
    for (const auto& e : recorder.named("segment")) EXPECT_NE(e.index, 0);
    // The first count holds what is usable on disk: all of 0 and the start of 1.
    // An over-long file is fetched again and is not counted, so the count never
    // passes the total.
    const auto progress = recorder.named("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0].a, SEG + 1000);
    for (const auto& p : progress) EXPECT_LE(p.a, size);
}

TEST_F(Segmented, RetriesAfterDroppedConnections) {
    const std::int64_t size = 2 * SEG;
    Resource r;
    r.size = size;
    r.close_after = 3 * MiB + 17;
    r.close_when = match::first_of(2, match::not_probe()); // the first attempt of two segments
    server.set("/drop.bin", r);
    auto engine = make("/drop.bin", 4);
    engine->run();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size));

    const auto ranges = segment_ranges("/drop.bin");
    EXPECT_EQ(ranges.size(), 4u); // two segments and a retry for each
    // A retry asks only for what its segment file lacks.
    std::map<std::int64_t, int> by_end;
    for (const auto& range : ranges) {
        const auto dash = range.find('-');
        const auto start = std::stoll(range.substr(6, dash - 6));
        const auto end = std::stoll(range.substr(dash + 1));
        if (by_end[end]++ == 0) continue;
        const auto seg_start = end == SEG - 1 ? 0 : SEG;
        EXPECT_GT(start, seg_start) << range;
        EXPECT_LE(start, seg_start + 3 * MiB + 17) << range;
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
        {"* total", [](Resource& r) { r.content_range_value = "bytes 0-16777215/*"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.size = size;
        c.fault(r);
        r.range_fault_when = match::first_of(1, match::range(range_of(0, SEG - 1)));
        server.set("/w.bin", r);
        server.clear_requests();
        EngineRecorder local;
        EngineOptions o;
        o.parts_dir = dir / "parts";
        const auto out = dir / (std::string("w-") + c.name);
        DownloadEngine engine(3, server.url("/w.bin"), out.string(), 2, local.callbacks(), o);
        engine.run();
        ASSERT_EQ(local.terminal().name, "completed") << local.terminal().text;
        // The faulty answer was refused and asked again; its bytes never reached the file.
        const auto ranges = segment_ranges("/w.bin");
        EXPECT_EQ(std::count(ranges.begin(), ranges.end(), range_of(0, SEG - 1)), 2);
        EXPECT_EQ(Sha256::of_file(out), TestServer::content_sha256(size));
    }
}

TEST_F(Segmented, FirstFailureWaitsForTheOtherSegments) {
    const std::int64_t size = 2 * SEG + 10;
    Resource r;
    r.size = size;
    r.statuses.push_back({match::range(range_of(0, SEG - 1)), 503});
    // Segment 2 is still running when segment 0 gives up after its fourth attempt.
    r.stall_after = 2;
    r.stall_for = 10500ms;
    r.stall_when = match::range(range_of(2 * SEG, 2 * SEG + 9));
    server.set("/f.bin", r);
    auto engine = make("/f.bin", 3);
    const auto started = std::chrono::steady_clock::now();
    engine->run();
    const auto end = recorder.terminal();
    EXPECT_EQ(end.name, "failed");
    EXPECT_EQ(end.text, "Server stopped honoring Range requests (HTTP 503)");
    EXPECT_GE(end.at - started, 10s);
    const auto ranges = segment_ranges("/f.bin");
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), range_of(0, SEG - 1)), 4);
    // What the others fetched stays for the next start.
    EXPECT_EQ(size_of(segment_file(*engine, 1)), SEG);
    EXPECT_EQ(size_of(segment_file(*engine, 2)), 10);
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(Segmented, ServerThatStopsHonouringRanges) {
    Resource r;
    r.size = SEG + 1;
    r.honour_first = 1; // the probe sees 206, every segment request 200
    server.set("/h.bin", r);
    auto engine = make("/h.bin", 2);
    engine->run();
    const auto end = recorder.terminal();
    EXPECT_EQ(end.name, "failed");
    EXPECT_EQ(end.text, "Server stopped honoring Range requests (HTTP 200)");
    EXPECT_EQ(segment_ranges("/h.bin").size(), 8u); // four attempts for each of two segments
    EXPECT_FALSE(fs::exists(segment_file(*engine, 0)) && size_of(segment_file(*engine, 0)) > 0);
    EXPECT_FALSE(fs::exists(segment_file(*engine, 1)) && size_of(segment_file(*engine, 1)) > 0);
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(Segmented, MissingSegmentAtTheMerge) {
    server.serve("/m.bin", 2 * SEG + 1);
    auto engine = make("/m.bin", 4);
    recorder.on_event([&](const EngineEvent& e) {
        if (e.name == "status" && e.text == "Merging segments\u2026") fs::remove(segment_file(*engine, 1));
    });
    engine->run();
    const auto end = recorder.terminal();
    EXPECT_EQ(end.name, "failed");
    EXPECT_EQ(end.text, "Missing segment 1");
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(size_of(segment_file(*engine, 0)), SEG);
    EXPECT_EQ(size_of(segment_file(*engine, 2)), 1);
}

TEST_F(Segmented, StopDuringThePhaseKeepsTheSegments) {
    Resource r;
    r.size = 2 * SEG + 1;
    r.rate = 20 * MiB;
    server.set("/s.bin", r);
    auto engine = make("/s.bin", 4);
    recorder.on_event([&](const EngineEvent& e) {
        if (e.name == "segment" && e.index == 0) engine->cancel();
    });
    engine->run();
    EXPECT_EQ(recorder.terminal().name, "cancelled");
    EXPECT_TRUE(recorder.named("status").empty()); // no merge started
    EXPECT_GT(size_of(segment_file(*engine, 0)), 0);
    EXPECT_LT(size_of(segment_file(*engine, 0)), SEG);
    EXPECT_FALSE(fs::exists(dest()));

    // The next engine for the same download finishes from there.
    server.update("/s.bin", [](Resource& res) { res.rate = 0; });
    server.clear_requests();
    EngineRecorder again;
    EngineOptions o;
    o.parts_dir = dir / "parts";
    DownloadEngine next(3, server.url("/s.bin"), dest().string(), 4, again.callbacks(), o);
    next.run();
    EXPECT_EQ(again.terminal().name, "completed") << again.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(2 * SEG + 1));
    for (const auto& range : segment_ranges("/s.bin")) EXPECT_NE(range, range_of(0, SEG - 1));
}

TEST_F(Segmented, StopDuringTheMerge) {
    server.serve("/x.bin", SEG + 1);
    auto engine = make("/x.bin", 2);
    recorder.on_event([&](const EngineEvent& e) {
        if (e.name == "status" && e.text == "Merging segments\u2026") engine->cancel();
    });
    engine->run();
    EXPECT_EQ(recorder.terminal().name, "cancelled");
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(size_of(segment_file(*engine, 0)), SEG);
    EXPECT_EQ(size_of(segment_file(*engine, 1)), 1);
}

TEST_F(Segmented, CleanupRemovesPartialDataButNeverTheDestination) {
    server.serve("/c.bin", SEG + 1);
    auto engine = make("/c.bin", 2);
    write_bytes(dest(), "finished earlier");
    write_bytes(dest().string() + ".zavri.part", "p");
    write_bytes(dest().string() + ".zavri.merging", "m");
    write_bytes(segment_file(*engine, 0), "s");
    engine->cleanup_partial_files();
    EXPECT_FALSE(fs::exists(dest().string() + ".zavri.part"));
    EXPECT_FALSE(fs::exists(dest().string() + ".zavri.merging"));
    EXPECT_FALSE(fs::exists(engine->parts_root()));
    EXPECT_EQ(size_of(dest()), 16);
}

TEST_F(Segmented, PauseHoldsEveryWorker) {
    const std::int64_t size = 2 * SEG + 1;
    Resource r;
    r.size = size;
    r.rate = 30 * MiB;
    server.set("/p.bin", r);
    auto engine = make("/p.bin", 4);
    std::atomic<bool> paused{false};
    recorder.on_event([&](const EngineEvent& e) {
        if (e.name == "segment" && e.index == 0 && !paused.exchange(true)) engine->pause();
    });
    std::thread runner([&] { engine->run(); });
    ASSERT_TRUE(recorder.wait_for("segment", 20s));
    std::this_thread::sleep_for(400ms); // blocks in hand are written, the next ones wait at the gates
    const auto count = recorder.events().size();
    const auto held0 = size_of(segment_file(*engine, 0));
    const auto held1 = size_of(segment_file(*engine, 1));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(recorder.events().size(), count);
    EXPECT_EQ(size_of(segment_file(*engine, 0)), held0);
    EXPECT_EQ(size_of(segment_file(*engine, 1)), held1);
    engine->resume();
    runner.join();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size));
}

TEST(SegmentedTls, EachWorkerTrustsTheGivenCa) {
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
    EXPECT_EQ(server.request_count("/s.bin"), 3);
    EXPECT_EQ(Sha256::of_file(dir / "s.bin"), TestServer::content_sha256(SEG + 10));
}
