// What a run may trust of the partial data it finds, and the files it refuses
// to touch. Each case runs over one connection and over several, against the
// real test server, with the parts root in a temporary directory.

#include "core/ControlFile.h"
#include "core/DownloadEngine.h"
#include "core/HostConnectionLimiter.h"
#include "core/HttpClient.h"

#include "support/EngineRecorder.h"
#include "support/FileBytes.h"
#include "support/GeneratedContent.h"
#include "support/Sha256.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace zavri;
using namespace zavri::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs DownloadEngine against a local test server and checks which partial data a rerun keeps,
// which it fetches again and how a run ends when it cannot go on. The usual path is to serve a
// slow resource, cancel the run once enough bytes are counted, change the server or the disk, run
// again, and compare the status texts, the request log and the hash of the result. Runs within a
// test share the server, the partial file and the records, so the log is cleared before it is
// judged. Two tests at the end work without the fixture.
constexpr std::int64_t MiB = 1 << 20;
// 6291579 bytes. The odd 123 put the end of the file off any MiB boundary, so a rounded length or
// offset shows up as a wrong hash.
constexpr std::int64_t SIZE = 6 * MiB + 123;

// The parameter is the number of connections. GoogleTest builds a new fixture for every test, so
// server and directory start empty there, but the cases looped over inside one test share them and
// have to clean up after themselves.
class Resume : public ::testing::TestWithParam<int> {
protected:
    // Runs once before the first test of the suite. The tests outside the fixture have to make
    // this call themselves.
    static void SetUpTestSuite() { http_global_init(); }

    TestServer server;
    TempDir dir;

    int connections() const { return GetParam(); }
    fs::path dest() const { return dir / "out.bin"; }
    fs::path part() const { return dir / "out.bin.zavri.part"; }
    // The record's directory depends on the download id, the URL and the destination, while the
    // partial file's name follows from the destination alone. Two URLs with one destination
    // therefore meet in the same partial file but look for their records in different directories.
    // The id is 1 here and in every engine the fixture's tests build.
    fs::path root(const std::string& path) const {
        return dir / "parts" / DownloadEngine::parts_dir_name(1, server.url(path), dest().string());
    }
    // For tests that construct their own engine and so miss the parts_dir replacement that run()
    // makes.
    EngineOptions options() const {
        EngineOptions o;
        o.parts_dir = dir / "parts";
        return o;
    }
    // A run of path into dest; stops it once `stop_at` bytes are counted (-1: never).
    EngineEvent run(const std::string& path, EngineRecorder& rec, std::int64_t stop_at = -1,
                    EngineOptions o = {}, ErrorKind* kind = nullptr, int conns = 0) {
        // A default-constructed EngineOptions may name the application's own parts directory.
        // Replacing it keeps the tests inside the temporary directory, while a directory the
        // caller chose stays as it is.
        if (o.parts_dir.empty() || o.parts_dir == default_app_paths().PARTS_DIR) o.parts_dir = dir / "parts";
        // conns 0 means the suite's parameter; any other value overrides it, as the test of a
        // short answer does to resume over one connection.
        DownloadEngine engine(1, server.url(path), dest().string(), conns ? conns : connections(), rec.callbacks(), o);
        if (stop_at >= 0)
            rec.on_event([&](const EngineEvent& e) {
                // The handler refers to this call's engine and stop_at, so a recorder given a stop
                // must not serve another run after this one returns. With -1 no handler is
                // installed here, which leaves in place the one a test has set on the recorder
                // itself.
                if (e.name == "progress" && e.a >= stop_at) engine.cancel();
            });
        engine.run();
        // The kind has to be read before the engine goes out of scope; the terminal event carries
        // the name and the text.
        if (kind) *kind = engine.failure_kind();
        return rec.terminal();
    }
    // Status texts in the order they came, without those that begin with "Auto". Tests compare the
    // whole list, so an unexpected extra status fails them as surely as a missing one.
    std::vector<std::string> statuses(const EngineRecorder& rec) const {
        std::vector<std::string> out;
        for (const auto& e : rec.named("status"))
            if (e.text.rfind("Auto", 0) != 0) out.push_back(e.text);
        return out;
    }
    // Every transfer request of the rerun began at byte 0 or inside what it fetched anew.
    bool fetched_from_zero(const std::string& path) const {
        // One transfer request without a Range, or with one that begins at byte 0, is enough for
        // true. A log that holds nothing but probes gives false. The log covers everything since
        // the last clear_requests(), so it must be cleared between the first run and the rerun.
        for (const auto& r : server.requests(path)) {
            if (r.is_probe()) continue;
            // An absent header reads as an empty string. The dash belongs to the prefix:
            // "bytes=0-1048575" matches, "bytes=1048576-" does not.
            const std::string range = r.header("Range");
            if (range.empty() || range.rfind("bytes=0-", 0) == 0) return true;
        }
        return false;
    }
    // Writes a record as if an earlier run had left it, claiming the bytes [0, claimed) of a file
    // of total bytes. Nothing compares the claim with the partial file, so a test can plant one
    // that says too much.
    void plant_record(const std::string& path, std::int64_t total, std::int64_t claimed, bool with_destination = false) {
        ControlFile c;
        c.url = c.final_url = server.url(path);
        // The destination goes in as an absolute path with links resolved, so that one place has
        // one spelling even when the temporary directory is reached through a link.
        if (with_destination) c.destination = fs::weakly_canonical(fs::absolute(dest())).string();
        c.total = total;
        c.ranges.add(0, claimed);
        // No run may have made this directory yet, and the record is written straight into it.
        fs::create_directories(root(path));
        c.write(root(path) / ControlFile::NAME);
    }
};

// One way a resource can change between two runs, with the status text the rerun has to report for
// it.
struct Change {
    const char* name;
    std::function<void(Resource&)> change;
    const char* status;
};

} // namespace

TEST_P(Resume, ResourceChangedBetweenRunsStartsAgainFromZero) {
    // Each case alters a single property, so each kind of evidence must be enough by itself to
    // discard the partial data. The size case leaves both validators as they were.
    const Change changes[] = {
        {"ETag", [](Resource& r) { r.etag = "\"v2\""; }, "Starting again from zero: the file on the server changed"},
        {"Last-Modified", [](Resource& r) { r.last_modified = "Tue, 02 Jan 2029 00:00:00 GMT"; },
         "Starting again from zero: the file on the server changed"},
        {"size", [](Resource& r) { r.size += 1; }, "Starting again from zero: the file on the server has another size now"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.size = SIZE;
        r.seed = 1;
        r.rate = 2 * MiB; // slow enough to be stopped halfway
        r.etag = "\"v1\"";
        r.last_modified = "Mon, 01 Jan 2029 00:00:00 GMT";
        server.set("/c.bin", r);
        EngineRecorder first;
        ASSERT_EQ(run("/c.bin", first, 2 * MiB).name, "cancelled");
        // Without bytes on disk the rerun would have nothing to discard and the case would prove
        // nothing.
        ASSERT_GT(size_of(part()), 0);

        // A new version with other bytes.
        server.update("/c.bin", [&](Resource& res) {
            c.change(res);
            // Another seed gives other content, so a single byte kept from the first version
            // changes the final hash.
            res.seed = 2;
            res.rate = 0;
        });
        server.clear_requests();
        EngineRecorder again;
        const auto end = run("/c.bin", again);
        ASSERT_EQ(end.name, "completed") << end.text;
        // Exactly one status is expected, the reason for the restart.
        EXPECT_EQ(statuses(again), std::vector<std::string>{c.status});
        EXPECT_TRUE(fetched_from_zero("/c.bin"));
        std::int64_t size = 0;
        // update() serves to read the resource here: the size case made it SIZE + 1, and the
        // expected hash has to cover the size now served.
        server.update("/c.bin", [&](Resource& res) { size = res.size; });
        EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size, 2)) << "old and new bytes were spliced";
        // The next case runs into the same destination and must not meet this finished file.
        fs::remove(dest());
    }
}

TEST_P(Resume, AnotherUrlIntoTheSameDestinationNeverSplices) {
    // Same size but different seeds: the length cannot tell the two files apart, the hash can.
    for (const auto& [path, seed] : {std::pair<std::string, std::uint64_t>{"/a.bin", 1}, {"/b.bin", 2}}) {
        Resource r;
        r.size = SIZE;
        r.seed = seed;
        r.rate = 2 * MiB; // slow enough to be stopped halfway
        server.set(path, r);
    }
    // A is half done; B into the same file starts again; then A again.
    EngineRecorder a1, b1, a2;
    ASSERT_EQ(run("/a.bin", a1, 2 * MiB).name, "cancelled");
    // B is stopped as well, so the partial file that A finds again holds B's bytes.
    ASSERT_EQ(run("/b.bin", b1, 4 * MiB).name, "cancelled");
    EXPECT_EQ(statuses(b1), std::vector<std::string>{"Starting again from zero: no record vouches for the partial data"});
    server.update("/a.bin", [](Resource& res) { res.rate = 0; });
    const auto end = run("/a.bin", a2);
    ASSERT_EQ(end.name, "completed") << end.text;
    // A's first run did leave a record, but B has used the partial file since. Trusting that old
    // claim would join B's bytes to A's.
    EXPECT_EQ(statuses(a2), std::vector<std::string>{"Starting again from zero: no record vouches for the partial data"});
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(SIZE, 1));
}

TEST_P(Resume, APasswordInTheUrlStaysOutOfTheRecordWhichStillVouches) {
    Resource r;
    r.size = SIZE;
    r.seed = 4;
    r.rate = 2 * MiB; // slow enough to be stopped halfway
    r.etag = "\"v1\"";
    server.set("/p.bin", r);
    std::string url = server.url("/p.bin");
    // The three characters skipped are "://", so the user name and password land right before the
    // host.
    url.insert(url.find("://") + 3, "bob:s3cr3t@");
    // run() builds its URL from a path and cannot carry the credentials, so this repeats it with
    // the full URL. Both runs must pass the same URL to arrive at the same parts directory.
    const auto run_url = [&](EngineRecorder& rec, std::int64_t stop_at) {
        DownloadEngine engine(1, url, dest().string(), connections(), rec.callbacks(), options());
        if (stop_at >= 0)
            rec.on_event([&](const EngineEvent& e) {
                if (e.name == "progress" && e.a >= stop_at) engine.cancel();
            });
        engine.run();
        return rec.terminal();
    };
    EngineRecorder first;
    ASSERT_EQ(run_url(first, 2 * MiB).name, "cancelled");
    // The directory name is computed from the URL with its credentials, as the engine gets it;
    // root() would compute it from the plain one.
    const fs::path record = dir / "parts" / DownloadEngine::parts_dir_name(1, url, dest().string()) / ControlFile::NAME;
    const std::string text = read_bytes(record);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    // The user name stays readable and the password is masked, which also shows that the URL was
    // recorded at all and not simply left out.
    EXPECT_NE(text.find("bob:***@"), std::string::npos) << text;

    server.update("/p.bin", [](Resource& res) { res.rate = 0; });
    server.clear_requests();
    EngineRecorder again;
    const auto end = run_url(again, -1);
    ASSERT_EQ(end.name, "completed") << end.text;
    // No status and no request from byte 0 mean that the rerun accepted the record, although the
    // URL in it differs from the one given by the masked password.
    EXPECT_EQ(statuses(again), std::vector<std::string>{});
    EXPECT_FALSE(fetched_from_zero("/p.bin"));
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(SIZE, 4));
}

TEST_P(Resume, WhatTheRecordDoesNotVouchForIsFetchedAgain) {
    struct Case {
        const char* name;
        std::int64_t partial; // bytes of the resource in the partial file
        std::int64_t record;  // bytes its record claims; -1: no record
        const char* status;   // "" for none
        bool requests;        // whether anything is fetched
    };
    // The case without a record comes first, before any other case has planted one. In the last
    // case the record claims 3 MiB of a partial file that holds 1 MiB, so the rerun may keep 1 MiB
    // and has to fetch the rest.
    const Case cases[] = {
        {"no record", 3 * MiB, -1, "Starting again from zero: no record vouches for the partial data", true},
        {"longer than the file", SIZE + 10, SIZE, "Starting again from zero: the partial file is longer than the file", true},
        {"complete", SIZE, SIZE, "", false},
        {"claims past the end of the file", MiB, 3 * MiB, "", true},
    };
    server.serve("/v.bin", SIZE, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The content is right for seed 3 from byte 0 on, so the restarts expected below follow
        // from the record and the length, not from wrong bytes.
        write_bytes(part(), GeneratedContent::bytes(3, 0, static_cast<std::size_t>(c.partial)));
        if (c.record >= 0) plant_record("/v.bin", SIZE, c.record);
        server.clear_requests();
        EngineRecorder rec;
        const auto end = run("/v.bin", rec);
        ASSERT_EQ(end.name, "completed") << end.text;
        // An empty status in the table stands for an empty list, not for a list holding one empty
        // string.
        EXPECT_EQ(statuses(rec), *c.status ? std::vector<std::string>{c.status} : std::vector<std::string>{});
        // One request is left for the probe; a second one means that content was fetched.
        EXPECT_EQ(server.request_count("/v.bin") > 1, c.requests);
        if (std::string(c.name) == "claims past the end of the file") {
            // Only the bytes really on disk were kept.
            for (const auto& q : server.requests("/v.bin")) {
                if (q.is_probe()) continue;
                // substr(6) drops "bytes=" and stoll stops at the dash, so "bytes=1048576-" reads
                // as 1048576, the lowest start allowed. An earlier start would fetch bytes already
                // held, and a first start at 3 MiB would leave a gap that the hash below reveals.
                EXPECT_GE(std::stoll(q.header("Range").substr(6)), MiB) << q.header("Range");
            }
        }
        EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(SIZE, 3));
        fs::remove(dest());
    }
}

TEST_P(Resume, IfRangeNamesTheVersionOnDisk) {
    struct Case {
        std::optional<std::string> etag, last_modified;
        std::string expected; // the If-Range value; "" for none
    };
    // A strong ETag goes before the date. A weak one cannot be used, because If-Range needs a
    // strong comparison, so the date takes its place. With neither there is no If-Range, and the
    // run resumes all the same.
    const Case cases[] = {
        {"\"v1\"", "Mon, 01 Jan 2029 00:00:00 GMT", "\"v1\""},
        {std::nullopt, "Mon, 01 Jan 2029 00:00:00 GMT", "Mon, 01 Jan 2029 00:00:00 GMT"},
        {"W/\"weak\"", "Mon, 01 Jan 2029 00:00:00 GMT", "Mon, 01 Jan 2029 00:00:00 GMT"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Resource r;
        r.size = SIZE;
        r.rate = 2 * MiB; // slow enough to be stopped halfway
        r.etag = c.etag;
        r.last_modified = c.last_modified;
        server.set("/i.bin", r);
        EngineRecorder first, again;
        ASSERT_EQ(run("/i.bin", first, MiB).name, "cancelled");
        server.update("/i.bin", [](Resource& res) { res.rate = 0; });
        server.clear_requests();
        ASSERT_EQ(run("/i.bin", again).name, "completed");
        // No status: all four cases resume, also the one without a validator, since URL and size
        // are unchanged.
        EXPECT_TRUE(statuses(again).empty());
        for (const auto& q : server.requests("/i.bin")) {
            if (q.is_probe()) continue;
            EXPECT_EQ(q.header("If-Range"), c.expected);
            // rfind with position 0 tests the start alone: it returns 0 if the range begins at
            // byte 0 and npos otherwise.
            EXPECT_NE(q.header("Range").rfind("bytes=0-", 0), 0u) << "resumed nothing";
        }
        EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(SIZE));
        fs::remove(dest());
    }
}

TEST_P(Resume, ChangeBetweenProbeAndTransferIsNeverSpliced) {
    Resource r;
    r.size = SIZE;
    r.rate = 2 * MiB; // slow enough to be stopped halfway
    r.etag = "\"v1\"";
    server.set("/p.bin", r);
    EngineRecorder first;
    ASSERT_EQ(run("/p.bin", first, MiB).name, "cancelled");
    server.update("/p.bin", [](Resource& res) { res.rate = 0; });
    // The file changes right after the next probe, under the same size.
    EngineRecorder racing;
    // This handler survives the call of run() because that run has no stop point. The probe still
    // sees "v1", which agrees with the record, and the transfers that follow meet "v2".
    racing.on_event([&](const EngineEvent& e) {
        if (e.name == "probed")
            server.update("/p.bin", [](Resource& res) {
                res.etag = "\"v2\"";
                res.seed = 9;
            });
    });
    ErrorKind kind{};
    const auto end = run("/p.bin", racing, -1, {}, &kind);
    // The outcome depends on the connections. If-Range names "v1", so the server answers with the
    // whole new file: a single connection can write that from byte 0, but several that each asked
    // for their own part cannot use it.
    if (connections() == 1) {
        // One connection takes the whole new file it was sent.
        ASSERT_EQ(end.name, "completed") << end.text;
    } else {
        EXPECT_EQ(end.name, "failed");
        EXPECT_EQ(end.text, "The file on the server changed during the download; the next start fetches it from the beginning");
        EXPECT_EQ(kind, ErrorKind::Protocol);
        EngineRecorder next;
        // The failed run leaves the record of the old version behind. The next probe sees "v2"
        // from the start and discards the partial data.
        ASSERT_EQ(run("/p.bin", next).name, "completed");
        EXPECT_EQ(statuses(next), std::vector<std::string>{"Starting again from zero: the file on the server changed"});
    }
    // Both branches must end with the new content, seed 9, and nothing of the old.
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(SIZE, 9));
}

// The server ignores If-Range, and the file changes right after the probe:
// its answers are 206 of the new version. None of their bytes is written.
TEST_P(Resume, ARangeOfAnotherVersionIsNeverWritten) {
    struct Case {
        const char* name;
        // The validators before and after the change; nullopt leaves the header out in both
        // versions. The engine has to notice the change from whichever of the two it gets.
        std::optional<std::string> etag, date, new_etag, new_date;
    };
    const std::string d1 = "Mon, 01 Jan 2029 00:00:00 GMT", d2 = "Tue, 02 Jan 2029 00:00:00 GMT";
    const Case cases[] = {
        {"ETag and date", "\"v1\"", d1, "\"v2\"", d2},
        {"ETag only", "\"v1\"", std::nullopt, "\"v2\"", std::nullopt},
        {"date only", std::nullopt, d1, std::nullopt, d2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.size = SIZE;
        r.rate = 2 * MiB; // slow enough to be stopped halfway
        r.etag = c.etag;
        r.last_modified = c.date;
        // With If-Range ignored, a range request gets a 206 although the version has changed. The
        // status code gives no hint, so the validators of the answer itself have to be compared.
        r.ignore_if_range = true;
        server.set("/x.bin", r);
        EngineRecorder first;
        ASSERT_EQ(run("/x.bin", first, MiB).name, "cancelled");
        server.update("/x.bin", [](Resource& res) { res.rate = 0; });
        EngineRecorder racing;
        racing.on_event([&](const EngineEvent& e) {
            if (e.name == "probed")
                server.update("/x.bin", [&](Resource& res) {
                    res.etag = c.new_etag;
                    res.last_modified = c.new_date;
                    res.seed = 9;
                });
        });
        ErrorKind kind{};
        // Here one connection fails just as several do: a 206 holds a part of the new file, not
        // the whole that could replace the old bytes.
        const auto end = run("/x.bin", racing, -1, {}, &kind);
        EXPECT_EQ(end.name, "failed");
        EXPECT_EQ(end.text, "The file on the server changed during the download; the next start fetches it from the beginning");
        EXPECT_EQ(kind, ErrorKind::Protocol);
        EXPECT_FALSE(fs::exists(dest()));
        // What the record vouches for is still the first version's bytes.
        const auto record = ControlFile::read(root("/x.bin") / ControlFile::NAME);
        ASSERT_TRUE(record.has_value());
        const std::string held = read_bytes(part());
        // Ranges are half-open, so [s, e) holds e - s bytes. Each is compared with the content of
        // seed 1, the seed of the resource before the change. Bytes outside the ranges are not
        // judged, since the record claims nothing about them.
        for (const auto& [s, e] : record->ranges.ranges())
            EXPECT_TRUE(held.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)) ==
                        GeneratedContent::bytes(1, s, static_cast<std::size_t>(e - s)))
                << "bytes of the new version in [" << s << ", " << e << ")";

        EngineRecorder next;
        ASSERT_EQ(run("/x.bin", next).name, "completed");
        // The failed run must not have taken the new validators into the record. Had it done so,
        // this run would take the old bytes for the new version and resume.
        EXPECT_EQ(statuses(next), std::vector<std::string>{"Starting again from zero: the file on the server changed"});
        EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(SIZE, 9));
        fs::remove(dest());
    }
}

// Without a validator only the address tells versions apart: a redirect that
// now leads elsewhere (to a file of the same size) is another file.
TEST_P(Resume, ARedirectToAnotherAddressWithoutValidatorsStartsAgain) {
    for (const auto& [path, seed] : {std::pair<std::string, std::uint64_t>{"/a.bin", 1}, {"/b.bin", 2}}) {
        Resource r;
        r.size = SIZE;
        r.seed = seed;
        r.rate = 2 * MiB; // slow enough to be stopped halfway
        server.set(path, r);
    }
    Resource moved;
    moved.redirect_to = "/a.bin";
    // Both runs ask for /latest, so the second finds the first one's record. What differs is the
    // address the redirect ends at.
    server.set("/latest", moved);
    EngineRecorder first;
    ASSERT_EQ(run("/latest", first, 2 * MiB).name, "cancelled");
    server.update("/latest", [](Resource& res) { res.redirect_to = "/b.bin"; });
    // The rerun reads just /b.bin, so /a.bin can stay slow.
    server.update("/b.bin", [](Resource& res) { res.rate = 0; });
    EngineRecorder again;
    ASSERT_EQ(run("/latest", again).name, "completed");
    EXPECT_EQ(statuses(again), std::vector<std::string>{"Starting again from zero: the URL now leads to another "
                                                        "address, and the server names no version to compare"});
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(SIZE, 2));
}

// One connection resumes what the record vouches for, even when the partial
// file is longer (holes left by several connections), and an answer without a
// length that ends early is incomplete, never complete.
TEST_P(Resume, AShortAnswerToOneConnectionIsIncomplete) {
    Resource r;
    r.size = SIZE;
    r.rate = 2 * MiB; // slow enough to be stopped halfway
    r.etag = "\"v1\"";
    server.set("/s.bin", r);
    EngineRecorder first;
    ASSERT_EQ(run("/s.bin", first, 2 * MiB).name, "cancelled");
    // Growing the file fills the new part with zeros. The length now says complete while the
    // record still claims what was received, and the rerun has to go by the record.
    fs::resize_file(part(), SIZE); // full length, as a run of several connections may leave it
    server.update("/s.bin", [](Resource& res) {
        res.rate = 0;
        // The body ends when the connection closes, with no length announced, and 1 MiB early. To
        // the HTTP layer that looks like a normal end, so the engine itself has to compare the
        // bytes with the expected size.
        res.length_mode = Resource::Length::CloseDelimited;
        res.body_delta = -static_cast<std::int64_t>(MiB);
    });
    server.clear_requests();
    EngineRecorder shorted;
    // One connection under both parameters; with parameter 3 it resumes what several connections
    // left.
    const auto end = run("/s.bin", shorted, -1, {}, nullptr, 1);
    EXPECT_EQ(end.name, "failed");
    EXPECT_EQ(end.text.rfind("Final size mismatch: expected " + std::to_string(SIZE), 0), 0u) << end.text;
    EXPECT_FALSE(fs::exists(dest()));
    // At most 5243003 of the 6291579 bytes can have arrived. A higher count would mean that the
    // zeros of the grown file were taken for received bytes.
    for (const auto& e : shorted.named("progress")) EXPECT_LE(e.a, SIZE - MiB) << "counted bytes never received";

    server.update("/s.bin", [](Resource& res) {
        res.length_mode = Resource::Length::Normal;
        res.body_delta = 0;
    });
    EngineRecorder again;
    // The short answer must leave a state that can be completed once the server sends whole bodies
    // again.
    ASSERT_EQ(run("/s.bin", again, -1, {}, nullptr, 1).name, "completed");
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(SIZE));
}

// Nodes behind a balancer give the same bytes different ETags: the download
// notices, checks by date and size instead, completes, and resumes later.
TEST_P(Resume, PerAnswerETagsWithAStableDateStillComplete) {
    Resource r;
    r.size = SIZE;
    r.seed = 5;
    r.rate = 2 * MiB; // slow enough to be stopped halfway
    // Successive answers take the next ETag of the three, while date and content stay the same.
    // Comparing ETags alone would report a change that did not happen.
    r.etag_cycle = {"\"node-a\"", "\"node-b\"", "\"node-c\""};
    r.last_modified = "Mon, 01 Jan 2029 00:00:00 GMT";
    server.set("/n.bin", r);
    const std::string notice =
        "The server gives this file another ETag on every answer; checking it by its Last-Modified date and size from now on";
    EngineRecorder first;
    const auto stopped = run("/n.bin", first, 2 * MiB);
    ASSERT_EQ(stopped.name, "cancelled") << stopped.text;
    // The notice is demanded of several connections alone, whose many answers are sure to show
    // different ETags. For one connection the test asks just for the right end result.
    if (connections() > 1) {
        EXPECT_EQ(statuses(first), std::vector<std::string>{notice});
    }

    server.update("/n.bin", [](Resource& res) { res.rate = 0; });
    server.clear_requests();
    EngineRecorder again;
    const auto end = run("/n.bin", again);
    ASSERT_EQ(end.name, "completed") << end.text;
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(SIZE, 5));
    if (connections() > 1) {
        // Resumed, by the date.
        EXPECT_FALSE(fetched_from_zero("/n.bin"));
        // The rerun must send the date although the server still gives ETags: an ETag from the
        // cycle would match by chance at best, and a mismatch brings back the whole file.
        for (const auto& q : server.requests("/n.bin"))
            if (!q.is_probe()) {
                EXPECT_EQ(q.header("If-Range"), "Mon, 01 Jan 2029 00:00:00 GMT");
            }
    }
}

// A partial file its record vouches for in full is put in place without a
// request: the link may have expired meanwhile.
TEST_P(Resume, ACompletePartialFileNeedsNoServer) {
    // Every request would get this status, so any reliance on the server would show as a failure
    // or in the request count.
    for (const int status : {404, 503}) {
        SCOPED_TRACE(status);
        Resource r;
        r.size = SIZE;
        r.seed = 6;
        r.statuses = {StatusRule{match::all(), status}};
        server.set("/gone.bin", r);
        write_bytes(part(), GeneratedContent::bytes(6, 0, static_cast<std::size_t>(SIZE)));
        // This record also names its destination, which the records planted by the earlier test
        // leave out.
        plant_record("/gone.bin", SIZE, SIZE, true);
        server.clear_requests();
        EngineRecorder rec;
        const auto end = run("/gone.bin", rec);
        ASSERT_EQ(end.name, "completed") << end.text;
        EXPECT_EQ(server.request_count("/gone.bin"), 0);
        EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(SIZE, 6));
        // Completing without the server still has to clean up: neither the partial file nor the
        // record's directory may stay behind.
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(fs::exists(root("/gone.bin")));
        fs::remove(dest());
    }
}

// The record is written at most every record_interval while bytes arrive
// (each write syncs the partial file), and at once when the download is held.
TEST_P(Resume, TheRecordIsPacedAndWrittenAtAPause) {
    Resource r;
    r.size = SIZE;
    r.seed = 7;
    // At 512 KiB a second one connection needs about 2 s for the 1 MiB awaited below and about 12
    // s for the whole file, which leaves time to pause in between.
    r.rate = MiB / 2; // seconds long, over any number of connections
    server.set("/paced.bin", r);
    EngineOptions o = options();
    // An hour is far longer than the test, so a record that appears can come from the pause but
    // not from the interval.
    o.record_interval = std::chrono::hours(1);
    EngineRecorder rec;
    // Atomic because the engine's side writes it while the test thread polls it.
    std::atomic<std::int64_t> counted{0};
    rec.on_event([&](const EngineEvent& e) {
        if (e.name == "progress") counted = e.a;
    });
    DownloadEngine engine(1, server.url("/paced.bin"), dest().string(), connections(), rec.callbacks(), o);
    // run() returns when the download ends, so it needs a thread of its own while this one pauses
    // and cancels.
    std::thread runner([&] { engine.run(); });
    // The bytes claimed by the record on disk, or 0 while there is none that can be read.
    const auto claimed = [&]() -> std::int64_t {
        const auto record = ControlFile::read(root("/paced.bin") / ControlFile::NAME);
        return record ? record->ranges.size() : 0;
    };
    const auto wait_until = [](const std::function<bool()>& cond) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        // The condition is asked once more after the loop, so a success at the very deadline still
        // counts.
        return cond();
    };
    EXPECT_TRUE(wait_until([&] { return counted.load() >= MiB; }));
    EXPECT_EQ(claimed(), 0) << "a record was written before its interval";
    engine.pause();
    // Polled, because the record may appear some time after pause() returns.
    EXPECT_TRUE(wait_until([&] { return claimed() >= MiB; }));
    const auto record = ControlFile::read(root("/paced.bin") / ControlFile::NAME);
    ASSERT_TRUE(record.has_value());
    // The partial file is read after the record, so whatever the record claims must already be
    // there. A record written ahead of its bytes would fail the comparison below.
    const std::string held = read_bytes(part());
    for (const auto& [s, e] : record->ranges.ranges())
        EXPECT_TRUE(held.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)) ==
                    GeneratedContent::bytes(7, s, static_cast<std::size_t>(e - s)));
    // A paused run does not end by itself. Cancelling lets run() return, and the join has to come
    // before the engine is destroyed.
    engine.cancel();
    runner.join();
    EXPECT_EQ(rec.terminal().name, "cancelled");
}

#ifndef _WIN32
TEST_P(Resume, LinksAndOtherFilesAtThePartialNamesAreRefusedAndLeftAlone) {
    server.serve("/l.bin", SIZE);
    // Stands for a user's file that a planted link points to; writing through the link would
    // destroy its content.
    const fs::path victim = dir / "victim.txt";
    struct Case {
        const char* name;
        // A function and not a path, so that the place is worked out when the case runs.
        std::function<fs::path()> at;
        bool fifo;
    };
    const Case cases[] = {
        {"link at the partial file", [&] { return part(); }, false},
        {"link at the control file", [&] { return root("/l.bin") / ControlFile::NAME; }, false},
        {"FIFO at the partial file", [&] { return part(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(victim, "precious");
        // The case with a link at the control file needs the directory to exist before the first
        // run could make it.
        fs::create_directories(root("/l.bin"));
        const fs::path at = c.at();
        // Opening a FIFO can block until its other end is opened, so a run that opened it without
        // looking first could hang instead of failing.
        if (c.fifo)
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        else
            fs::create_symlink(victim, at);
        EngineRecorder rec;
        ErrorKind kind{};
        const auto end = run("/l.bin", rec, -1, {}, &kind);
        EXPECT_EQ(end.name, "failed");
        EXPECT_NE(end.text.find("Refusing to use " + at.string()), std::string::npos) << end.text;
        EXPECT_EQ(kind, ErrorKind::LocalFile);
        EXPECT_EQ(read_bytes(victim), "precious");
        // symlink_status looks at the entry itself. Plain status would follow the link and report
        // the victim's type, hiding whether the link is still there.
        EXPECT_EQ(fs::symlink_status(at).type(), c.fifo ? fs::file_type::fifo : fs::file_type::symlink);
        EXPECT_EQ(server.request_count("/l.bin"), 1) << "only the probe";
        EXPECT_FALSE(fs::exists(dest()));
        // Removes the link or the FIFO, not what the link points to, and frees the name for the
        // next case.
        fs::remove(at);
        // The next case again expects a count of exactly 1.
        server.clear_requests();
    }
}
#endif

TEST_P(Resume, RateCapHoldsForTheWholeDownload) {
    // A cap applied to each connection would let three of them reach 6 MiB a second and finish in
    // about 0.5 s, well under the limit checked below.
    const std::int64_t size = 3 * MiB;
    server.serve("/r.bin", size);
    EngineOptions o;
    o.max_bytes_per_sec = 2 * MiB;
    EngineRecorder rec;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run("/r.bin", rec, -1, o).name, "completed");
    // Across all its connections the download stays at the cap: 3 MiB take at
    // least 1.5 s, less a small burst.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1300ms);
    EXPECT_EQ(Sha256::of_file(dest()), TestServer::content_sha256(size));
}

INSTANTIATE_TEST_SUITE_P(Connections, Resume, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Every value other than 1 is called "Several". GoogleTest needs
                             // unique names within a suite, so a third value needs a name of its
                             // own here.
                             return info.param == 1 ? std::string("One") : std::string("Several");
                         });

TEST(HostCap, ConnectionsPerOriginNeverPassTheCapAndNothingFails) {
    http_global_init();
    TestServer server;
    TempDir dir;
    Resource r;
    r.size = 8 * MiB;
    r.rate = 2 * MiB; // slow enough to be stopped halfway
    server.set("/h.bin", r);
    // One limiter is shared by both engines. They ask for 4 connections each, 8 together, and may
    // hold 2 between them, so the others have to wait for a slot without counting that as a
    // failure.
    auto limiter = std::make_shared<HostConnectionLimiter>(2);
    EngineOptions o;
    o.parts_dir = dir / "parts";
    o.host_limiter = limiter;
    EngineRecorder a, b;
    DownloadEngine first(1, server.url("/h.bin"), (dir / "a.bin").string(), 4, a.callbacks(), o);
    DownloadEngine second(2, server.url("/h.bin"), (dir / "b.bin").string(), 4, b.callbacks(), o);
    // Each run() blocks until its download ends, so two threads are needed for the downloads to
    // compete for the slots.
    std::thread ta([&] { first.run(); });
    std::thread tb([&] { second.run(); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.terminal().name, "completed") << a.terminal().text;
    EXPECT_EQ(b.terminal().name, "completed") << b.terminal().text;
    // Counted on the server's side, so it does not depend on the limiter's own bookkeeping.
    EXPECT_LE(server.max_overlapping_requests(), 2);
    // Every slot taken must have been given back, or later downloads from this origin would find
    // fewer than 2.
    EXPECT_EQ(limiter->in_use(HostConnectionLimiter::origin_of(server.url("/h.bin"))), 0);
    EXPECT_EQ(Sha256::of_file(dir / "a.bin"), TestServer::content_sha256(8 * MiB));
    EXPECT_EQ(Sha256::of_file(dir / "b.bin"), TestServer::content_sha256(8 * MiB));
}

TEST(FailureKind, EachFailureCarriesItsKind) {
    http_global_init();
    TestServer server;
    TempDir dir;
    Resource bad;
    bad.size = 3 * MiB;
    // The probe promises 3145729 bytes and the body has 3145728.
    bad.probe_total = 3 * MiB + 1; // the body ends short of what the probe was told
    server.set("/shifted", bad);
    Resource stalled;
    stalled.size = 3 * MiB;
    stalled.stall_after = 1000;
    stalled.stall_for = 10s;
    // The probe gets through, so the stall hits the transfer, after 1000 bytes.
    stalled.stall_when = match::not_probe();
    server.set("/stall", stalled);
    struct Case {
        std::string url;
        std::string dest;
        ErrorKind kind;
    };
    // The last case asks for the same resource as the one before it but must fail locally first.
    // Its name of 250 characters fits the usual limit of 255, while the partial file's name,
    // longer by the 11 of ".zavri.part", comes to 261.
    const Case cases[] = {
        {server.url("/missing"), "m.bin", ErrorKind::HttpStatus},
        {"http://127.0.0.1:1/refused", "r.bin", ErrorKind::Network},
        {server.url("/stall"), "s.bin", ErrorKind::Network},
        {server.url("/shifted"), "p.bin", ErrorKind::Protocol},
        {server.url("/shifted"), std::string(250, 'n'), ErrorKind::LocalFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.dest.substr(0, 10));
        EngineRecorder rec;
        EngineOptions o;
        o.parts_dir = dir / "parts";
        // Far below the 10 s stall, so the run gives up on the silent connection instead of
        // waiting for the rest.
        o.network.read_timeout = 1s;
        DownloadEngine engine(1, c.url, (dir / c.dest).string(), 1, rec.callbacks(), o);
        engine.run();
        EXPECT_EQ(rec.terminal().name, "failed");
        EXPECT_EQ(engine.failure_kind(), c.kind) << rec.terminal().text;
    }
}
