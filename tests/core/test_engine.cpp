// DownloadEngine over one connection, against the real test server, with the
// parts root and every file in a temporary directory.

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
#include <openssl/evp.h>

#include <thread>

using namespace zavri;
using namespace zavri::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engine's private rule that the tests check directly.
struct zavri::test::DownloadEngineAccess {
    // Forwards to a private static member, so it compiles only while DownloadEngine grants this
    // struct access. Renaming the struct or moving it to another namespace breaks that.
    static int auto_threads(std::int64_t total_size) { return DownloadEngine::_auto_threads(total_size); }
};

namespace {

// 1,048,576 bytes. The 64-bit type carries into every product made with it, so sizes such as 256 *
// MiB are computed without an int in between.
constexpr std::int64_t MiB = 1 << 20;

// Works out the digest with OpenSSL directly, so the expected directory names in the
// PartsDirectoryName test do not come from the engine's own hashing. SHA-1 gives 20 bytes, hence
// 40 lower-case hex digits, of which that test keeps the first 16.
std::string sha1_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        static const char* hex = "0123456789abcdef";
        // The high half of the byte goes first: 0x3f becomes "3" and then "f".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// gtest builds a new fixture object for each test, so server, directory and recorder start fresh
// every time. Tests that start several engines give the further ones their own recorder, since the
// events of two runs in one recorder could not be told apart.
class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { http_global_init(); }

    TestServer server;
    TempDir dir;
    EngineRecorder recorder;

    // For tests that construct an engine themselves instead of going through make(). It keeps
    // their parts directories under the same temporary root that make() and plant_vouched() use.
    EngineOptions options() const {
        EngineOptions o;
        o.parts_dir = dir / "parts";
        return o;
    }
    std::unique_ptr<DownloadEngine> make(const std::string& path, const fs::path& dest, long long threads = 1,
                                         EngineOptions o = {}) {
        // A default EngineOptions may already name the user's real parts directory, so that value
        // is replaced just like an empty one. A directory the test chose itself is kept.
        if (o.parts_dir.empty() || o.parts_dir == default_app_paths().PARTS_DIR) o.parts_dir = dir / "parts";
        // The id is fixed at 1, and the parts directory name depends on id, URL and destination
        // together. plant_vouched() repeats the same three values, so changing the id here means
        // changing it there too.
        return std::make_unique<DownloadEngine>(1, server.url(path), dest.string(), threads, recorder.callbacks(),
                                                std::move(o));
    }
    // Runs to the end on this thread and returns the terminal event.
    EngineEvent run(const std::string& path, const fs::path& dest, long long threads = 1, EngineOptions o = {}) {
        auto engine = make(path, dest, threads, std::move(o));
        engine->run();
        return recorder.terminal();
    }
    // A partial file beside dest that a control file vouches for, as a run
    // for path would leave it.
    void plant_vouched(const std::string& path, const fs::path& dest, const std::string& bytes, std::int64_t total,
                       std::int64_t claimed = -1) {
        // The bytes alone are not enough for a resume:
        // UnknownTotalSendsNoRangeAndReportsEveryBlock leaves a partial file without a control
        // file, and no Range is sent for it.
        write_bytes(dest.string() + ".zavri.part", bytes);
        ControlFile c;
        // Both addresses are the same because the planted run is one that met no redirect.
        c.url = c.final_url = server.url(path);
        c.total = total;
        // Without an explicit claim the range covers exactly the bytes planted: 3,000,000 bytes
        // give the range from 0 to 3,000,000. A caller can pass another value to make the control
        // file claim more or less than the partial file holds.
        c.ranges.add(0, claimed < 0 ? static_cast<std::int64_t>(bytes.size()) : claimed);
        // Must be built from the same id, URL and destination as the engine under test. Any
        // difference changes the name, and the engine would look in another directory and find no
        // control file.
        const auto root = dir / "parts" / DownloadEngine::parts_dir_name(1, server.url(path), dest.string());
        fs::create_directories(root);
        c.write(root / ControlFile::NAME);
    }
    // The requests for path without the probes, in the order the server lists them, so at(0) is
    // the first transfer and back() the latest one.
    std::vector<RecordedRequest> transfers(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests(path))
            if (!r.is_probe()) out.push_back(r);
        return out;
    }
};

} // namespace

TEST_F(Engine, EventOrderForAFolderDestination) {
    // The odd 123 bytes keep the size off a round block boundary, so the end of the file is tested
    // with a short piece as well.
    const std::int64_t size = 3 * MiB + 123;
    Resource r;
    r.size = size;
    r.honour_range = false; // one connection whatever the count
    server.set("/files/movie.mkv", r);
    fs::create_directory(dir / "out");

    // A count of 0 leaves the choice to the engine. By size alone 3 MiB + 123 would get 2
    // connections, so the single one checked below comes from the missing range support.
    auto engine = make("/files/movie.mkv", dir / "out", 0);
    engine->run();
    const auto dest = dir / "out" / "movie.mkv";
    // names() lists no progress events: the comparison below has none, while the loop over
    // events() finds at least two from the same run.
    const auto names = recorder.names();
    // No "Auto selected" text: a server without ranges gets one connection.
    const std::vector<std::string> expected = {"path_changed", "probed", "completed"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(recorder.named("path_changed").at(0).text, dest.string());
    EXPECT_EQ(recorder.named("probed").at(0).probe.total_size, size);
    EXPECT_EQ(engine->threads(), 1);
    EXPECT_EQ(engine->output_path(), dest.string());

    const auto all = recorder.events();
    // Progress only after the probe and before the end, never going back,
    // the last one with the file's size and both rates 0.
    std::int64_t last = 0;
    // Starting at all.size() lets std::min find the first index. With no progress at all it would
    // stay there and pass the "after the probe" check, which is why the count is checked too.
    std::size_t first_progress = all.size(), progress_count = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].name != "progress") continue;
        first_progress = std::min(first_progress, i);
        ++progress_count;
        // Equal values are allowed because the closing event may repeat the amount that the last
        // block already reported.
        EXPECT_GE(all[i].a, last);
        EXPECT_LE(all[i].a, size);
        EXPECT_EQ(all[i].b, size);
        last = all[i].a;
    }
    // Indexes 0 and 1 belong to path_changed and probed, so the first progress can stand at 2 at
    // the earliest.
    EXPECT_GT(first_progress, 1u);
    EXPECT_GE(progress_count, 2u);
    // Guards the index below: with fewer than two events, the unsigned all.size() - 2 would wrap
    // round to a huge number.
    ASSERT_GE(all.size(), 2u);
    const auto& final_progress = all[all.size() - 2];
    EXPECT_EQ(final_progress.name, "progress");
    EXPECT_EQ(final_progress.a, size);
    EXPECT_EQ(final_progress.x, 0.0);
    EXPECT_EQ(final_progress.y, 0.0);
    const auto done = recorder.terminal();
    EXPECT_EQ(done.name, "completed");
    EXPECT_EQ(done.text, dest.string());
    EXPECT_GT(done.x, 0.0);

    EXPECT_EQ(Sha256::of_file(dest), TestServer::content_sha256(size));
    EXPECT_FALSE(fs::exists(dest.string() + ".zavri.part"));
    // The control file and the parts directory go with the completion.
    EXPECT_FALSE(fs::exists(engine->parts_root()));

    const auto get = transfers("/files/movie.mkv");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_FALSE(get[0].has_header("Range"));
    EXPECT_EQ(get[0].header("User-Agent"), "ZAVRI/2.0.8 (+Quelvane Velloran)");
    EXPECT_EQ(get[0].header("Accept-Encoding"), "identity");
}

TEST_F(Engine, FileDestinationKeepsItsNameAndGetsParents) {
    server.serve("/a.bin", 1000);
    // Neither "new" nor "deeper" exists yet, so the engine has to create both. As the path is no
    // existing folder, its last part is taken as the file name and no path_changed follows.
    const auto dest = dir / "new" / "deeper" / "chosen.name";
    const auto done = run("/a.bin", dest);
    EXPECT_EQ(done.name, "completed") << done.text;
    EXPECT_TRUE(recorder.named("path_changed").empty());
    EXPECT_TRUE(recorder.named("status").empty()); // an explicit count is not announced
    EXPECT_EQ(Sha256::of_file(dest), TestServer::content_sha256(1000));
}

TEST_F(Engine, TransferUsesTheUrlTheProbeEndedAt) {
    server.serve("/real/file.bin", 100000);
    server.redirect_chain("/go", 2, "/real/file.bin");
    auto engine = make("/go", dir / "file.bin");
    engine->run();
    ASSERT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(engine->url(), server.url("/real/file.bin"));
    EXPECT_EQ(server.request_count("/go"), 1); // the probe only
    // One request is the probe arriving here at the end of the redirects, the other is the
    // transfer, which goes straight to this address.
    EXPECT_EQ(server.request_count("/real/file.bin"), 2);
    // The parts directory was named from the URL as given.
    EXPECT_EQ(engine->parts_root().filename().string(),
              DownloadEngine::parts_dir_name(1, server.url("/go"), (dir / "file.bin").string()));
}

TEST_F(Engine, DestinationBelowARegularFileFails) {
    server.serve("/a.bin", 1000);
    write_bytes(dir / "plain", "not a folder");
    const auto done = run("/a.bin", dir / "plain" / "a.bin");
    EXPECT_EQ(done.name, "failed");
    EXPECT_FALSE(done.text.empty());
    // The text written above has 12 bytes, so this shows that the file standing in the way was
    // neither truncated nor replaced by a folder.
    EXPECT_EQ(size_of(dir / "plain"), 12);
}

TEST_F(Engine, ProbeFailureIsTheOnlyEvent) {
    const auto done = run("/missing", dir / "x.bin");
    EXPECT_EQ(done.name, "failed");
    EXPECT_NE(done.text.find("404"), std::string::npos) << done.text;
    // Not even path_changed or probed comes before the failure, so a listener must be able to
    // handle a terminal event as the very first one.
    EXPECT_EQ(recorder.events().size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST_F(Engine, ErrorStatusOnTheTransferLeavesNoFile) {
    Resource r;
    r.size = 5000;
    // The probe is left out of the fault, so it succeeds and the 503 is first met by the transfer,
    // when the destination is already settled.
    r.statuses.push_back({match::not_probe(), 503});
    server.set("/busy", r);
    const auto dest = dir / "busy.bin";
    const auto done = run("/busy", dest);
    EXPECT_EQ(done.name, "failed");
    EXPECT_NE(done.text.find("503"), std::string::npos) << done.text;
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dest.string() + ".zavri.part"));
}

TEST_F(Engine, ResumeAppendsAtTheRightOffset) {
    // 3,000,000 is not a multiple of a MiB, so a resume that rounded its offset to one would show
    // in the Range header and in the hash.
    const std::int64_t size = 5 * MiB + 77, have = 3'000'000;
    server.serve("/r.bin", size, 9);
    const auto dest = dir / "r.bin";
    // Seed 9 is the one the resource is served with. With other bytes here the joined file could
    // not match the hash at the end.
    plant_vouched("/r.bin", dest, GeneratedContent::bytes(9, 0, have), size);

    const auto done = run("/r.bin", dest);
    EXPECT_EQ(done.name, "completed") << done.text;
    const auto get = transfers("/r.bin");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0].header("Range"), "bytes=3000000-");
    const auto progress = recorder.named("progress");
    ASSERT_FALSE(progress.empty());
    // Progress counts the bytes already on disk: the first event lies above 3,000,000 and at most
    // one block beyond it, instead of starting again from 0.
    EXPECT_GT(progress[0].a, have);
    EXPECT_LE(progress[0].a, have + BUFFER_SIZE);
    EXPECT_EQ(Sha256::of_file(dest), TestServer::content_sha256(size, 9));
}

TEST_F(Engine, ResumeRestartsWhenTheServerSendsTheWholeFile) {
    struct Case {
        const char* name;
        bool honour;
        std::int64_t shift; // a 206 answer from offset 0 is a restart too
    };
    const std::int64_t size = 2 * MiB + 5, have = 1'000'000;
    // In the second case the server is asked for bytes from 1,000,000 and shifts the start by
    // -1,000,000, so its 206 answer begins at 0. In the first it ignores the range and sends a
    // plain 200.
    for (const Case c : {Case{"200", false, 0}, Case{"206 from 0", true, -have}}) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.size = size;
        r.honour_range = c.honour;
        r.range_start_shift = c.shift;
        // Keeps the probe's answer intact, so that the engine still learns of a server with ranges
        // and tries the resume.
        r.range_fault_when = match::not_probe();
        server.set("/s.bin", r);
        // Drops the requests of the case before, as at(0) below must be the transfer of this case.
        server.clear_requests();
        EngineRecorder local;
        // Each case has its own name, so the second does not meet the finished file of the first.
        const auto dest = dir / (std::string("s-") + (c.honour ? "206" : "200"));
        // Filler that differs from the served content: if the restart kept any stretch of it, the
        // hash of the finished file would not match.
        plant_vouched("/s.bin", dest, std::string(have, 'G'), size); // not the server's bytes
        DownloadEngine engine(1, server.url("/s.bin"), dest.string(), 1, local.callbacks(), options());
        engine.run();
        EXPECT_EQ(local.terminal().name, "completed") << local.terminal().text;
        EXPECT_EQ(transfers("/s.bin").at(0).header("Range"), "bytes=1000000-");
        const auto progress = local.named("progress");
        ASSERT_FALSE(progress.empty());
        EXPECT_LE(progress[0].a, BUFFER_SIZE); // counting starts at 0
        EXPECT_EQ(Sha256::of_file(dest), TestServer::content_sha256(size));
    }
}

TEST_F(Engine, BadResumeAnswersFailAndLeaveThePartialFileAlone) {
    const std::int64_t size = 4 * MiB, have = 1'500'000;
    struct Case {
        const char* name;
        std::function<void(Resource&)> fault;
        const char* words; // the message names what the server sent
    };
    const Case cases[] = {
        {"416", [](Resource& r) { r.statuses.push_back({match::range("bytes=1500000-"), 416}); }, "416"},
        {"another start",
         [](Resource& r) {
             // The request starts at 1,500,000 and the answer claims 1,500,000 + 4,096 =
             // 1,504,096, the number expected in the message.
             r.range_start_shift = 4096;
             r.range_fault_when = match::not_probe();
         },
         "1504096"},
        {"another total",
         [](Resource& r) {
             // The size is 4 MiB = 4,194,304, so the answer's total becomes 4,194,314 and
             // contradicts the probe.
             r.range_total_delta = 10;
             r.range_fault_when = match::not_probe();
         },
         "4194314"},
        {"no Content-Range",
         [](Resource& r) {
             r.omit_content_range = true;
             r.range_fault_when = match::not_probe();
         },
         ""},
    };
    const std::string partial = GeneratedContent::bytes(1, 0, have);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.size = size;
        c.fault(r);
        server.set("/p.bin", r);
        EngineRecorder local;
        const auto dest = dir / "p.bin";
        const auto part = fs::path(dest.string() + ".zavri.part");
        // Writes partial file and control file anew for each case, so every case starts from the
        // same state although all share one destination.
        plant_vouched("/p.bin", dest, partial, size);
        // Taken after planting. An equal time at the end shows that the partial file was not
        // rewritten, which the hash alone would miss if the same bytes were written again.
        const auto before = fs::last_write_time(part);
        DownloadEngine engine(1, server.url("/p.bin"), dest.string(), 1, local.callbacks(), options());
        engine.run();
        const auto end = local.terminal();
        EXPECT_EQ(end.name, "failed");
        EXPECT_NE(end.text.find(c.words), std::string::npos) << end.text;
        // The answer is judged before any of its body counts, so a refused resume reports no
        // progress.
        EXPECT_TRUE(local.named("progress").empty());
        EXPECT_EQ(Sha256::of_file(part), Sha256::of(partial));
        EXPECT_EQ(fs::last_write_time(part), before);
        EXPECT_FALSE(fs::exists(dest));
    }
}

TEST_F(Engine, UnknownTotalSendsNoRangeAndReportsEveryBlock) {
    const std::int64_t size = 8 * MiB + 3;
    Resource r;
    r.size = size;
    r.honour_range = false;
    r.length_mode = Resource::Length::Chunked; // no size anywhere
    server.set("/stream", r);
    const auto dest = dir / "stream.out";
    // No control file stands behind these 1,000 bytes. They must not become the start of the
    // result, and the hash below would reveal them.
    write_bytes(dest.string() + ".zavri.part", std::string(1000, 'x'));

    const auto done = run("/stream", dest, 0);
    EXPECT_EQ(done.name, "completed") << done.text;
    EXPECT_TRUE(recorder.named("status").empty()); // one connection is nothing to announce
    EXPECT_FALSE(transfers("/stream").at(0).has_header("Range"));
    EXPECT_EQ(Sha256::of_file(dest), TestServer::content_sha256(size));

    // Unthrottled: no event covers more than one block.
    const auto progress = recorder.named("progress");
    ASSERT_GE(progress.size(), 9u);
    std::int64_t last = 0;
    // Leaves out the last event, which only repeats the final amount and would fail the strictly
    // rising check.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
        // A total of 0 tells the listener that the size is unknown.
        EXPECT_EQ(progress[i].b, 0);
        EXPECT_GT(progress[i].a, last);
        EXPECT_LE(progress[i].a - last, BUFFER_SIZE);
        EXPECT_EQ(progress[i].y, 0.0);
        last = progress[i].a;
    }
    // The event before the closing one has already reached the full size, so the closing event
    // adds no bytes.
    EXPECT_EQ(last, size);
    EXPECT_EQ(progress.back().a, size);
}

TEST_F(Engine, NegativeContentLengthEndsCleanly) {
    // The probe reads it as an unknown size; the transfer may then take the
    // body as it comes or refuse the answer, but never half-writes the
    // destination or reports a wrong file as complete.
    Resource r;
    r.size = 3000;
    r.honour_range = false;
    r.length_mode = Resource::Length::CloseDelimited;
    r.extra_headers = {{"Content-Length", "-5"}};
    server.set("/neg", r);
    const auto done = run("/neg", dir / "neg.bin", 0);
    if (done.name == "completed") {
        EXPECT_EQ(recorder.named("probed").at(0).probe.total_size, -5); // as the server sent it
        EXPECT_EQ(recorder.named("status").at(0).text, "Auto selected 1 threads");
        // The negative size is passed on in the probe's result but not in progress, where the
        // total is 0 as for any unknown size.
        for (const auto& p : recorder.named("progress")) EXPECT_EQ(p.b, 0);
        EXPECT_EQ(Sha256::of_file(dir / "neg.bin"), TestServer::content_sha256(3000));
    } else {
        EXPECT_EQ(done.name, "failed");
        EXPECT_NE(done.text.find("Content-Length"), std::string::npos) << done.text;
        EXPECT_FALSE(fs::exists(dir / "neg.bin"));
    }
}

TEST_F(Engine, FinalSizeMustMatchTheProbe) {
    const std::int64_t size = 1 * MiB + 10;
    // One claim is too large and one too small. With 1,048,586 real bytes the messages read
    // "expected 1048686, got 1048586" and "expected 1048486, got 1048586".
    for (const std::int64_t claimed : {size + 100, size - 100}) {
        SCOPED_TRACE(claimed);
        Resource r;
        r.size = size;
        r.probe_total = claimed; // the file changed after the probe
        server.set("/changed", r);
        EngineRecorder local;
        const auto dest = dir / "changed.bin";
        DownloadEngine engine(1, server.url("/changed"), dest.string(), 1, local.callbacks(), options());
        engine.run();
        const auto end = local.terminal();
        EXPECT_EQ(end.name, "failed");
        EXPECT_EQ(end.text,
                  "Final size mismatch: expected " + std::to_string(claimed) + ", got " + std::to_string(size));
        // The destination is replaced only after the check; what was received stays partial.
        EXPECT_FALSE(fs::exists(dest));
        // Everything received is kept, even where the claim was smaller: the partial file is not
        // cut down to the expected size.
        EXPECT_EQ(size_of(dest.string() + ".zavri.part"), size);
        // Both cases share one destination, so the second would otherwise begin with the partial
        // file of the first.
        fs::remove(dest.string() + ".zavri.part");
    }
}

TEST_F(Engine, BrokenConnectionKeepsWhatWasWritten) {
    Resource r;
    r.size = 6 * MiB;
    // 3,145,728 + 500 = 3,146,228 bytes arrive before the break, so the next run has to ask for
    // "bytes=3146228-".
    r.close_after = 3 * MiB + 500;
    server.set("/drop", r);
    const auto dest = dir / "drop.bin";
    const auto done = run("/drop", dest);
    EXPECT_EQ(done.name, "failed");
    EXPECT_FALSE(done.text.empty());
    const auto part = fs::path(dest.string() + ".zavri.part");
    // Every byte that arrived before the break is kept, not only whole blocks.
    const auto kept = size_of(part);
    EXPECT_EQ(kept, 3 * MiB + 500);
    EXPECT_EQ(Sha256::of_file(part), Sha256::of(GeneratedContent::bytes(1, 0, static_cast<std::size_t>(kept))));
    EXPECT_FALSE(fs::exists(dest));

    // The next run continues from there.
    server.update("/drop", [](Resource& res) { res.close_after = -1; });
    EngineRecorder again;
    // Id, URL and destination are those of the first run. They lead to the same parts directory,
    // where the control file vouches for the partial file.
    DownloadEngine engine(1, server.url("/drop"), dest.string(), 1, again.callbacks(), options());
    engine.run();
    EXPECT_EQ(again.terminal().name, "completed");
    EXPECT_EQ(transfers("/drop").back().header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(Sha256::of_file(dest), TestServer::content_sha256(6 * MiB));
}

TEST_F(Engine, NameTooLongForItsPartialDataFailsBeforeTheTransfer) {
    // 250 bytes fit a file system, but not with ".zavri.part" added.
    const std::string name(250, 'n');
    Resource r;
    r.size = 17 * MiB;
    // The destination is a folder, so the name comes from this header and its length is known only
    // after the probe.
    r.content_disposition = "attachment; filename=\"" + name + "\"";
    server.set("/long", r);
    fs::create_directories(dir / "in");
    const auto done = run("/long", dir / "in", 2);
    EXPECT_EQ(done.name, "failed");
    EXPECT_NE(done.text.find("too long"), std::string::npos) << done.text;
    EXPECT_TRUE(transfers("/long").empty()) << "nothing is fetched for a name that cannot be finished";
    EXPECT_TRUE(fs::is_empty(dir / "in"));
}

TEST_F(Engine, ReadTimeoutEndsAStalledTransfer) {
    Resource r;
    r.size = 4 * MiB;
    r.stall_after = 2 * MiB;
    // Far longer than the 20 s allowed below, so a run that ends in time was ended by its own read
    // time-out and not by the server going on.
    r.stall_for = 60s;
    server.set("/stall", r);
    EngineOptions o = options();
    o.network.read_timeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    const auto done = run("/stall", dir / "stall.bin", 1, o);
    EXPECT_EQ(done.name, "failed");
    EXPECT_FALSE(done.text.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_LE(size_of(dir / "stall.bin.zavri.part"), 2 * MiB);
}

TEST_F(Engine, TlsDownloadWithTheTestCa) {
    // A second server beside the fixture's plain one. Its certificate is checked against the CA
    // file passed in the options below, so no change to the system's trust store is needed.
    TestServer tls(TestServer::Tls::Trusted);
    tls.serve("/secure.bin", 2 * MiB);
    EngineOptions o = options();
    o.network.ca_file = TestServer::ca_file();
    DownloadEngine engine(1, tls.url("/secure.bin"), (dir / "secure.bin").string(), 1, recorder.callbacks(), o);
    engine.run();
    EXPECT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dir / "secure.bin"), TestServer::content_sha256(2 * MiB));
}

TEST_F(Engine, PauseHoldsTheWritesUntilResume) {
    const std::int64_t size = 64 * MiB;
    server.serve("/big", size);
    const auto dest = dir / "big";
    auto engine = make("/big", dest);
    // Lets the handler pause once only. Without it the first progress after resume() would pause
    // the engine again, and join() would wait for ever.
    bool paused = false;
    recorder.on_event([&](const EngineEvent& e) {
        if (e.name == "progress" && !paused) {
            paused = true;
            engine->pause();
        }
    });
    std::thread runner([&] { engine->run(); });
    ASSERT_TRUE(recorder.wait_for("progress", 20s));
    std::this_thread::sleep_for(300ms); // the block in hand is written, the next one waits at the gate
    const auto part = fs::path(dest.string() + ".zavri.part");
    const auto held = size_of(part);
    const auto events_held = recorder.events().size();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(size_of(part), held);
    EXPECT_EQ(recorder.events().size(), events_held);
    // Shows that the pause took hold in the middle of the transfer. A finished file would also
    // have kept its size between the two looks.
    EXPECT_LT(held, size);
    engine->resume();
    // The terminal event and the finished file can be relied on only after run() has returned.
    runner.join();
    EXPECT_EQ(recorder.terminal().name, "completed");
    EXPECT_EQ(Sha256::of_file(dest), TestServer::content_sha256(size));
}

TEST_F(Engine, StopWhilePausedWakesAtOnce) {
    server.serve("/big", 256 * MiB);
    const auto dest = dir / "big";
    // The paused gate would look at the stop only after two minutes: an end
    // well before that was woken by the stop itself, however slow the machine.
    EngineOptions o;
    o.pause_look = std::chrono::minutes(2);
    auto engine = make("/big", dest, 1, std::move(o));
    bool paused = false;
    recorder.on_event([&](const EngineEvent& e) {
        if (e.name == "progress" && !paused) {
            paused = true;
            engine->pause();
        }
    });
    std::thread runner([&] { engine->run(); });
    ASSERT_TRUE(recorder.wait_for("progress", 20s));
    std::this_thread::sleep_for(600ms); // well into the gate's waiting
    const auto stopped_at = std::chrono::steady_clock::now();
    engine->cancel();
    ASSERT_TRUE(recorder.wait_for("cancelled", 60s));
    runner.join();
    const auto end = recorder.terminal();
    EXPECT_EQ(end.name, "cancelled");
    // Uses the time stored with the event, so a late wake-up of this test thread does not count
    // against the engine.
    EXPECT_LT(end.at - stopped_at, 60s);
    EXPECT_GT(size_of(dest.string() + ".zavri.part"), 0); // partial data stays
    EXPECT_FALSE(fs::exists(dest));
}

// A stop is seen while the server sends nothing, in every phase: the probe's
// and the transfer's wait for a head, and a stalled body over one connection
// or several. The read time-out is far longer than anything allowed here.
TEST_F(Engine, StopDuringASilentServerIsSeenAtOnce) {
    struct Case {
        const char* name;
        int threads;
        std::function<void(Resource&)> silence;
        // Polled by the test thread while the engine runs. Cancelling earlier could hit a phase
        // other than the one the case is named for.
        std::function<bool(const EngineRecorder&)> silent; // true once the engine waits on the silence
    };
    const std::int64_t size = 40 * MiB; // two segments
    // Needs both signs: the expected number of transfer requests, so that all segments are under
    // way, and one progress event, so that a body has started to arrive.
    const auto stalled_body = [&](int count) {
        return [this, count](const EngineRecorder& rec) {
            // The stall point is reached once the requests are in and a block arrived.
            return static_cast<int>(transfers("/quiet").size()) >= count && !rec.named("progress").empty();
        };
    };
    const Case cases[] = {
        {"probe waits for its head", 1,
         [](Resource& r) { r.head_delay = 60s; r.head_delay_when = match::probe(); },
         [this](const EngineRecorder&) { return server.request_count("/quiet") >= 1; }},
        {"transfer waits for its head", 1,
         [](Resource& r) { r.head_delay = 60s; r.head_delay_when = match::not_probe(); },
         [this](const EngineRecorder&) { return server.request_count("/quiet") >= 2; }},
        {"body stalls, one connection", 1,
         [](Resource& r) { r.stall_after = 1 * MiB + 1000; r.stall_for = 60s; r.stall_when = match::not_probe(); },
         stalled_body(1)},
        {"body stalls, two segments", 2,
         [](Resource& r) { r.stall_after = 1 * MiB + 1000; r.stall_for = 60s; r.stall_when = match::not_probe(); },
         stalled_body(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.size = size;
        c.silence(r);
        server.set("/quiet", r);
        server.clear_requests();
        EngineRecorder rec;
        EngineOptions o = options();
        // Longer than the 5 s wait for the cancelled event, so the read time-out cannot pass for a
        // stop that was noticed.
        o.network.read_timeout = 30s;
        auto engine = std::make_unique<DownloadEngine>(1, server.url("/quiet"), (dir / "quiet.bin").string(), c.threads,
                                                       rec.callbacks(), o);
        std::thread runner([&] { engine->run(); });
        // Bounds the wait, so a case that does not reach its silence still goes on to the cancel
        // and the join.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!c.silent(rec) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms); // well into the silence
        const auto stopped_at = std::chrono::steady_clock::now();
        engine->cancel();
        // Kept in a variable and asserted after the join: an assertion that returned from here
        // would destroy a joinable std::thread, which terminates the whole test program.
        const bool ended = rec.wait_for("cancelled", 5s);
        runner.join();
        ASSERT_TRUE(ended) << rec.terminal().name << ": " << rec.terminal().text;
        // Seen within a gate interval; the margin is for a loaded machine.
        EXPECT_LT(rec.terminal().at - stopped_at, 2s);
        // The engine goes before its parts directory is removed. Together with the partial file's
        // removal this makes the next case start from nothing instead of resuming.
        engine.reset();
        fs::remove_all(dir / "parts");
        fs::remove(dir / "quiet.bin.zavri.part");
    }
}

// While paused, a silent server is not silent for the read time-out: the
// pause is held inside the wait, and the server's silence counts only
// while running.
TEST_F(Engine, PauseDuringAStallIsNoSilence) {
    const std::int64_t size = 3 * MiB;
    Resource r;
    r.size = size;
    r.stall_after = 1 * MiB + 500000;
    // Of these 5 s about 4 s fall into the pause, leaving roughly 1 s of silence while running,
    // below the limit of 2.5 s. If the pause counted as silence, the run would fail.
    r.stall_for = 5s;
    r.stall_when = match::not_probe();
    server.set("/stall", r);
    EngineOptions o = options();
    o.network.read_timeout = 2500ms;
    auto engine = make("/stall", dir / "stall.bin", 1, o);
    std::thread runner([&] { engine->run(); });
    ASSERT_TRUE(recorder.wait_for("progress", 20s));
    std::this_thread::sleep_for(500ms); // the stall has begun
    engine->pause();
    std::this_thread::sleep_for(4s);    // past the read time-out, and 1 s before the server goes on
    engine->resume();
    runner.join();
    EXPECT_EQ(recorder.terminal().name, "completed") << recorder.terminal().text;
    EXPECT_EQ(Sha256::of_file(dir / "stall.bin"), TestServer::content_sha256(size));
}

TEST_F(Engine, StopAfterTheLastBlockStillEndsCancelled) {
    const std::int64_t size = 3 * MiB;
    server.serve("/c.bin", size);
    const auto dest = dir / "c.bin";
    auto engine = make("/c.bin", dest);
    recorder.on_event([&](const EngineEvent& e) {
        // The closing progress event carries the full size too, so cancel() may be called more
        // than once here and has to bear that.
        if (e.name == "progress" && e.a == size) engine->cancel(); // every byte is written by now
    });
    engine->run();
    EXPECT_EQ(recorder.terminal().name, "cancelled");
    // The file already has its final name and full content although the run ends as cancelled, so
    // that outcome does not mean the destination is absent.
    EXPECT_EQ(Sha256::of_file(dest), TestServer::content_sha256(size));
    EXPECT_TRUE(recorder.named("completed").empty());
}

TEST_F(Engine, CancelBeforeRunEndsCancelledWithoutWriting) {
    server.serve("/c.bin", 3 * MiB);
    const auto dest = dir / "c.bin";
    auto engine = make("/c.bin", dest);
    // The stop comes before run() and must be remembered: a run that cleared the flag at its start
    // would download the file.
    engine->cancel();
    engine->run();
    EXPECT_EQ(recorder.terminal().name, "cancelled");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_LE(size_of(dest.string() + ".zavri.part"), 0);
}

TEST(EngineRules, AutoThreadsAtTheBoundaries) {
    // Pairs on both sides of each step: 2 connections from 2 MiB, 4 from 20 MiB, 8 from 100 MiB
    // and 16 from 1 GiB, with no further rise at 1 TiB. Unknown sizes, given as 0 or a negative
    // number, get 1.
    const std::pair<std::int64_t, int> table[] = {
        {-5, 1},          {0, 1},          {1, 1},          {2 * MiB - 1, 1},      {2 * MiB, 2},
        {20971519, 2},    {20971520, 4},
        {104857599, 4},   {104857600, 8},  {1073741823, 8}, {1073741824, 16},      {std::int64_t(1) << 40, 16},
    };
    for (const auto& [size, threads] : table) EXPECT_EQ(DownloadEngineAccess::auto_threads(size), threads) << size;
}

TEST(EngineRules, PartsDirectoryName) {
    const std::string url = "https://example.org/f.iso?x=1";
    // Double slashes, "." parts and a closing slash are dropped, while ".." stays, because behind
    // a symbolic link it can lead somewhere else. Relative paths stay relative and the root keeps
    // its slash.
    const std::pair<const char*, const char*> paths[] = {
        {"/home/u/Downloads/f.iso", "/home/u/Downloads/f.iso"},
        {"/home/u//Downloads/./f.iso", "/home/u/Downloads/f.iso"},
        {"/home/u/Downloads/", "/home/u/Downloads"},
        {"/home/u/../u/f.iso", "/home/u/../u/f.iso"},
        {"rel/./a", "rel/a"},
        {"/", "/"},
    };
    for (const auto& [given, normal] : paths) {
        EXPECT_EQ(DownloadEngine::normal_path(given), normal) << given;
        // The name is the id, an underscore and the first 16 hex digits over URL, "|" and normal
        // path. The first two spellings in the table therefore share one directory, and a change
        // to this recipe would leave existing partial downloads unfound.
        EXPECT_EQ(DownloadEngine::parts_dir_name(42, url, given),
                  "42_" + sha1_hex(url + "|" + normal).substr(0, 16))
            << given;
    }
    // Same URL and path, so the hash part is equal and only the id in front keeps the two
    // downloads apart.
    EXPECT_NE(DownloadEngine::parts_dir_name(1, url, "/a"), DownloadEngine::parts_dir_name(2, url, "/a"));

    TempDir dir;
    EngineOptions o;
    // Neither level exists before the engine is built. As run() is not called in this test, the
    // check for the directory shows that the constructor creates it with its parents.
    o.parts_dir = dir / "nested" / "parts";
    DownloadEngine engine(7, url, "/tmp/x.bin", 0, {}, o);
    EXPECT_EQ(engine.parts_root(), o.parts_dir / DownloadEngine::parts_dir_name(7, url, "/tmp/x.bin"));
    EXPECT_TRUE(fs::is_directory(engine.parts_root()));
}
