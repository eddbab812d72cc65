// zavri-get as a script author who knows other download tools runs it: -o -,
// cookie files in and out, retries of the first request, a closed pipe on
// standard output, -v, -k, and usage errors that fetch nothing.

#include "cli/cookie_jar.h"
#include "cli/exit_codes.h"
#include "faults/FaultSupport.h"

#include "support/FileBytes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zavri;
using namespace zavri::test;
using namespace std::chrono_literals;
namespace cli = zavri::cli;

namespace {

constexpr std::int64_t MiB = 1 << 20;

class ScriptHabits : public ::testing::Test {
protected:
    TestServer server;
    Sandbox box;
    fs::path dl(const std::string& name) const { return box.downloads.path() / name; }
    // Runs in the downloads folder, so that a file left in the current folder shows.
    Process::Result run_in_downloads(std::vector<std::string> args) { return box.run_in(box.downloads.path(), std::move(args)); }
    // A shell pipeline, with zavri-get's own exit status on the last line of
    // standard error ("status=N").
    Process::Result pipeline(const std::string& zavri_args, const std::string& consumer)
    {
        const std::string script = "'" + std::string(ZAVRI_GET_EXE) + "' " + zavri_args + " | " + consumer +
                                   "; echo status=${PIPESTATUS[0]} >&2";
        Process p("/bin/bash", {"-c", script}, box.env());
        return Sandbox::result_of(p, 120s);
    }
};

} // namespace

// The body in order on standard output, a broken connection continued by a
// range request of the same version, and nothing written to disk.
TEST_F(ScriptHabits, StandardOutputGetsTheBodyAndTheDiskNothing) {
    Resource r;
    r.size = 5 * MiB + 3;
    r.seed = 4;
    r.etag = "\"v1\"";
    r.close_after = 1 * MiB;
    r.close_when = match::first(1);
    server.set("/s.bin", r);
    const auto result = run_in_downloads({"-o", "-", server.url("/s.bin")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out == TestServer::content(5 * MiB + 3, 4)) << result.out.size() << " bytes out";
    EXPECT_TRUE(contains(result.err, "Retrying in 1 s (1 of 3)")) << result.err;
    const auto requests = server.requests("/s.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), ""); // the first request is the transfer
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(MiB) + "-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
    EXPECT_TRUE(tree(box.downloads.path()).empty());
    EXPECT_TRUE(tree(box.parts_dir()).empty());

    // DEST "-" is the same; a changed version after a break is refused, not spliced.
    server.update("/s.bin", [](Resource& x) {
        x.etag_cycle = {"\"v1\"", "\"v2\""};
        x.close_when = match::first(3);
    });
    const auto changed = run_in_downloads({server.url("/s.bin"), "-"});
    EXPECT_EQ(changed.exit_code, cli::EXIT_PROTOCOL) << changed.err;
    EXPECT_EQ(changed.out.size(), static_cast<std::size_t>(MiB));
    EXPECT_TRUE(contains(changed.err, "did not send the rest of the file from byte 1048576")) << changed.err;
}

// -b FILE reads a cookie file (not a header "Cookie: FILE"); --cookie-jar is
// read first and written at the end with what the server set.
TEST_F(ScriptHabits, CookieFileSentAndJarWrittenAtTheEnd) {
    Resource r;
    r.size = 1000;
    r.required_cookie = "sid=abc";
    r.extra_headers = {{"Set-Cookie", "fresh=1; Path=/; Max-Age=3600"}};
    server.set("/c.bin", r);
    const fs::path file = box.home.path() / "cookies.txt";
    const fs::path jar = box.home.path() / "jar.txt";
    write_bytes(file, "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc\n");
    write_bytes(jar, "127.0.0.1\tFALSE\t/\tFALSE\t0\told\tkept\n");
    const auto result = box.run({"-b", file.string(), "--cookie-jar", jar.string(), server.url("/c.bin"),
                                 dl("c.bin").string()});
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(read_bytes(dl("c.bin")), TestServer::content(1000));
    for (const auto& q : server.requests("/c.bin"))
        EXPECT_EQ(q.header("Cookie"), "sid=abc; old=kept");
    std::vector<std::string> names;
    for (const auto& c : cli::parse_cookie_jar(read_bytes(jar)))
        names.push_back(c.name + "=" + c.value);
    EXPECT_EQ(names, (std::vector<std::string>{"sid=abc", "old=kept", "fresh=1"}));
#ifndef _WIN32
    // Session cookies are secrets: the jar is its user's alone.
    const auto others = fs::perms::group_all | fs::perms::others_all;
    EXPECT_EQ(fs::status(jar).permissions() & others, fs::perms::none);
#endif
    // A file that is not there is a usage error before any request.
    server.clear_requests();
    const auto missing = box.run({"-b", (box.home.path() / "nope.txt").string(), server.url("/c.bin")});
    EXPECT_EQ(missing.exit_code, cli::EXIT_USAGE) << describe(missing);
    EXPECT_EQ(server.request_count("/c.bin"), 0);
}

// A server that drops the first two connections: the default retries carry
// the download; --retry 0 fails as before; what never passes is not retried.
TEST_F(ScriptHabits, RetriesCoverTheFirstRequest) {
    Resource r;
    r.size = 300000;
    r.seed = 7;
    r.drop_when = match::first(2);
    server.set("/r.bin", r);
    server.set("/r0.bin", r);
    const auto result = box.run({"--retry-delay", "0.05", server.url("/r.bin"), dl("r.bin").string()});
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(sha_of(dl("r.bin")), TestServer::content_sha256(300000, 7));
    EXPECT_TRUE(contains(result.err, "Retrying in 1 s (1 of 3)")) << result.err;
    EXPECT_TRUE(contains(result.err, "Retrying in 1 s (2 of 3)")) << result.err;
    EXPECT_FALSE(contains(result.err, "(3 of 3)")) << result.err;

    const auto once = box.run({"--retry", "0", server.url("/r0.bin"), dl("r0.bin").string()});
    EXPECT_EQ(once.exit_code, cli::EXIT_NETWORK) << describe(once);
    EXPECT_EQ(server.request_count("/r0.bin"), 1);

    const auto missing = box.run({server.url("/none.bin"), dl("none.bin").string()});
    EXPECT_EQ(missing.exit_code, cli::EXIT_HTTP_STATUS) << describe(missing);
    EXPECT_EQ(server.request_count("/none.bin"), 1);
}

// "| head -c 10": no death by SIGPIPE; every download stops with its data
// kept, the status is 23, and the same command completes them afterwards.
TEST_F(ScriptHabits, ClosedStandardOutputStopsWithDataKept) {
    // The first one ends after about a second, while the others run.
    Resource first;
    first.size = 200000;
    first.rate = 200000;
    server.set("/p1.bin", first);
    Resource slow;
    slow.size = 2 * MiB;
    slow.seed = 2;
    slow.rate = 400000;
    server.set("/p2.bin", slow);
    slow.seed = 3;
    server.set("/p3.bin", slow);
    const std::string dir = dl("p").string();
    const std::string args = "-c 1 -j 3 -d '" + dir + "' " + server.url("/p1.bin") + " " + server.url("/p2.bin") +
                             " " + server.url("/p3.bin");
    const auto piped = pipeline(args, "head -c 10");
    EXPECT_EQ(piped.out, dir.substr(0, 10));
    EXPECT_TRUE(contains(piped.err, "status=23")) << piped.err;
    EXPECT_TRUE(contains(piped.err, "zavri-get: write error: standard output is closed")) << piped.err;
    for (const char* name : {"p2.bin", "p3.bin"}) {
        const std::string url = server.url(std::string("/") + name);
        const fs::path dest = dl(std::string("p/") + name);
        EXPECT_FALSE(fs::exists(dest)) << name;
        EXPECT_GT(size_or_zero(dest.string() + ".zavri.part"), 0) << name;
        expect_partial_data_sound(box.parts_root(url, dir), dest, 2 * MiB, name[1] == '2' ? 2 : 3);
    }
    server.clear_requests();
    const auto again = box.run({"-c", "1", "-j", "3", "-d", dir, server.url("/p1.bin"), server.url("/p2.bin"),
                                server.url("/p3.bin")});
    ASSERT_EQ(again.exit_code, 0) << describe(again);
    const auto resumed = transfer_ranges(server, "/p2.bin");
    ASSERT_FALSE(resumed.empty());
    EXPECT_FALSE(resumed.front().empty() || resumed.front().starts_with("bytes=0-")) << resumed.front();
    EXPECT_EQ(sha_of(dl("p/p2.bin")), TestServer::content_sha256(2 * MiB, 2));
    EXPECT_EQ(sha_of(dl("p/p3.bin")), TestServer::content_sha256(2 * MiB, 3));
}

// -v shows each request and answer, a reused connection too, and no secret.
TEST_F(ScriptHabits, VerboseShowsTheHeadsAndMasksSecrets) {
    server.serve("/v.bin", 3 * MiB, 5);
    const auto result = box.run({"-v", "-c", "1", "-u", "ann:hunter22", "-b", "sid=abc", server.url("/v.bin"),
                                 dl("v.bin").string()});
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_TRUE(contains(result.err, "> GET /v.bin HTTP/1.1")) << result.err;
    EXPECT_TRUE(contains(result.err, "> Authorization: Basic ***")) << result.err;
    EXPECT_TRUE(contains(result.err, "> Cookie: sid=***")) << result.err;
    EXPECT_TRUE(contains(result.err, "< HTTP/1.1 206")) << result.err;
    EXPECT_TRUE(contains(result.err, "existing connection")) << result.err; // the probe's, reused
    for (const char* secret : {"hunter22", "YW5uOmh1bnRlcjIy", "sid=abc"})
        EXPECT_FALSE(contains(result.err, secret)) << secret;

    const std::string with_password = "http://bob:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/v.bin";
    const auto url_password = box.run({"--verbose", "-o", "-", with_password});
    EXPECT_EQ(url_password.exit_code, 0) << url_password.err;
    EXPECT_TRUE(contains(url_password.err, "> Authorization: Basic ***")) << url_password.err;
    EXPECT_FALSE(contains(url_password.err, "s3cret")) << url_password.err;
}

// What is printed means what it says: absolute paths, "Auto selected" only
// for connections that will be used, -x named in its failures.
TEST_F(ScriptHabits, OutputIsConsistent) {
    server.serve("/tiny.bin", 6, 8);
    const auto tiny = run_in_downloads({"-d", "sub", server.url("/tiny.bin")});
    ASSERT_EQ(tiny.exit_code, 0) << describe(tiny);
    EXPECT_EQ(tiny.out, dl("sub/tiny.bin").string() + "\n");
    EXPECT_FALSE(contains(tiny.err, "Auto selected")) << tiny.err;

    const auto proxy = box.run({"--retry", "0", "-x", "127.0.0.1:1", server.url("/tiny.bin"), dl("x.bin").string()});
    EXPECT_EQ(proxy.exit_code, cli::EXIT_NETWORK) << describe(proxy);
    EXPECT_TRUE(contains(proxy.err, "zavri-get: -x/--proxy (http://127.0.0.1:1): ")) << proxy.err;
}

// -k fetches from a server whose certificate nobody vouches for, and says so.
TEST_F(ScriptHabits, InsecureWarnsAndSkipsTheCheck) {
    TestServer tls(TestServer::Tls::SelfSigned);
    tls.serve("/t.bin", 5000, 9);
    const auto refused = box.run({"--retry", "0", tls.url("/t.bin"), dl("t.bin").string()});
    EXPECT_EQ(refused.exit_code, cli::EXIT_NETWORK) << describe(refused);
    const auto insecure = box.run({"-k", tls.url("/t.bin"), dl("t.bin").string()});
    ASSERT_EQ(insecure.exit_code, 0) << describe(insecure);
    EXPECT_TRUE(contains(insecure.err, "zavri-get: warning: -k/--insecure: certificates are not checked")) << insecure.err;
    EXPECT_EQ(sha_of(dl("t.bin")), TestServer::content_sha256(5000, 9));
}

// Refused at once, before any request, and nothing made on disk.
TEST_F(ScriptHabits, BadUrlsAndDestinationsFetchNothing) {
    server.serve("/f.bin", 100);
    const std::string port = std::to_string(server.port());
    const std::string list = (box.home.path() / "list.txt").string();
    write_bytes(list, server.url("/f.bin") + "\n  dest=../escaped.bin\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-d", dl("d").string(), "-i", list}, "line 2: dest=../escaped.bin: \"..\" would lead out of the folder"},
        {{server.url("/f.bin"), "127.0.0.1:" + port + "/f.bin"}, "did you mean http://127.0.0.1:" + port + "/f.bin?"},
        {{server.url("/f .bin")}, "holds a space"},
        {{"ftp://127.0.0.1:" + port + "/f.bin"}, "only http:// and https://"},
        {{server.url("/" + std::string(70000, 'a'))}, "longer than 64 KiB"},
        {{"--ca-file", (box.home.path() / "no-such.pem").string(), server.url("/f.bin")}, "--ca-file "},
        {{"-qj"}, "-j needs a value"},
    };
    for (const auto& [args, message] : cases) {
        const auto r = run_in_downloads(args);
        EXPECT_EQ(r.exit_code, cli::EXIT_USAGE) << describe(r);
        EXPECT_TRUE(contains(r.err, message)) << r.err;
    }
    EXPECT_EQ(server.request_count("/f.bin"), 0);
    EXPECT_TRUE(tree(box.downloads.path()).empty());
    EXPECT_FALSE(fs::exists(box.home.path() / "escaped.bin"));
}
