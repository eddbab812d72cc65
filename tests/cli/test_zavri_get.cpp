// zavri-get run as a process against the shared test server: several
// downloads at once, input lists, digests, what the server receives, --json
// events, exit statuses and what reaches the terminal.

#include "cli/exit_codes.h"
#include "faults/FaultSupport.h"

#include "support/FileBytes.h"
#include "support/LocalProxy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zavri;
using namespace zavri::test;
using namespace std::chrono_literals;
namespace cli = zavri::cli;

namespace {

constexpr std::int64_t MiB = 1 << 20;

class ZavriGet : public ::testing::Test {
protected:
    TestServer server;
    Sandbox box;
    fs::path dl(const std::string& name) const { return box.downloads.path() / name; }
    std::string sha256(std::int64_t size, std::uint64_t seed) const { return TestServer::content_sha256(size, seed); }
    // Runs with standard input read from a file holding text.
    Process::Result run_with_input(std::vector<std::string> args, const std::string& text)
    {
        const fs::path input = box.home.path() / "stdin.txt";
        write_bytes(input, text);
        Process p(ZAVRI_GET_EXE, std::move(args), box.env(), std::string(), {}, input.string());
        return Sandbox::result_of(p, 120s);
    }
};

} // namespace

TEST_F(ZavriGet, ManyUrlsAtMostJobsAtOncePathsInInputOrder) {
    std::vector<std::string> args{"-j", "2", "-c", "1", "-d", dl("many").string()};
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i) {
        Resource r;
        r.size = 200000 + i;
        r.seed = static_cast<std::uint64_t>(i);
        r.rate = 400000; // about half a second each, so that they overlap
        // The first is the slowest: its path must still come out first.
        if (i == 1) r.rate = 150000;
        server.set("/f" + std::to_string(i) + ".bin", r);
        args.push_back(server.url("/f" + std::to_string(i) + ".bin"));
        expected.push_back(dl("many/f" + std::to_string(i) + ".bin").string());
    }
    const auto r = box.run(args);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(lines_of(r.out), expected);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(sha_of(expected[static_cast<std::size_t>(i - 1)]), sha256(200000 + i, static_cast<std::uint64_t>(i)));
        EXPECT_TRUE(contains(r.err, "[" + std::to_string(i) + "] Completed: " + expected[static_cast<std::size_t>(i - 1)]))
            << r.err;
    }
    EXPECT_EQ(server.max_overlapping_requests(), 2);
}

TEST_F(ZavriGet, InputListFromStandardInputWithItsOwnOptions) {
    server.serve("/a.bin", 300000, 1);
    server.serve("/b.bin", 17 * MiB + 5, 2); // segmented
    server.serve("/c.bin", 1000, 3);
    server.serve("/d.bin", 2000, 4);
    const std::string wrong(64, '0');
    const std::string list = "# nightly set\n" + server.url("/a.bin") + "\n  dest=renamed/a-copy.bin\n" +
                             server.url("/b.bin") + "\n\tchecksum=sha-256=" + sha256(17 * MiB + 5, 2) + "\n" +
                             server.url("/c.bin") + "\n  checksum=SHA-256=" + wrong + "\n  dest=c.bin\n" +
                             server.url("/d.bin") + "\n";
    const auto r = run_with_input({"-i", "-", "-c", "2", "-d", dl("set").string()}, list);

    // The third failed on its digest; the others completed.
    EXPECT_EQ(r.exit_code, cli::EXIT_CHECKSUM) << describe(r);
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{dl("set/renamed/a-copy.bin").string(),
                                                          dl("set/b.bin").string(), dl("set/d.bin").string()}));
    EXPECT_EQ(sha_of(dl("set/renamed/a-copy.bin")), sha256(300000, 1));
    EXPECT_EQ(sha_of(dl("set/b.bin")), sha256(17 * MiB + 5, 2));
    EXPECT_TRUE(contains(r.err, "[2] SHA-256 checksum matches")) << r.err;
    EXPECT_TRUE(contains(r.err, "[3] SHA-256 mismatch: expected " + wrong + ", got " + sha256(1000, 3))) << r.err;
    // Nothing of the wrong bytes is left: no file, no partial data.
    EXPECT_EQ(tree(dl("set")).count("c.bin"), 0u);
    EXPECT_EQ(tree(dl("set")).count("c.bin.zavri.part"), 0u);
}

TEST_F(ZavriGet, ChecksumOfOneDownloadMatchOrMismatch) {
    server.serve("/one.bin", 17 * MiB + 1, 9);
    const std::string right = "sha-256=" + sha256(17 * MiB + 1, 9);
    auto r = box.run({"-c", "2", "--checksum", right, server.url("/one.bin"), dl("ok.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(sha_of(dl("ok.bin")), sha256(17 * MiB + 1, 9));

    // A mismatch over segments: the merged file is refused, its segments go too.
    write_bytes(dl("bad.bin"), "kept as it was");
    const std::string md5(32, 'a');
    r = box.run({"-c", "2", "--checksum", "md5=" + md5, server.url("/one.bin"), dl("bad.bin").string()});
    EXPECT_EQ(r.exit_code, cli::EXIT_CHECKSUM) << describe(r);
    EXPECT_TRUE(contains(r.err, "zavri-get: MD5 mismatch: expected " + md5 + ", got ")) << r.err;
    EXPECT_EQ(read_bytes(dl("bad.bin")), "kept as it was");
    EXPECT_EQ(tree(box.downloads.path()).count("bad.bin.zavri.merging"), 0u);
    EXPECT_TRUE(tree(box.parts_root(server.url("/one.bin"), dl("bad.bin").string())).empty());
    EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_F(ZavriGet, ChecksumListFromAServerAndFromAFile) {
    server.serve("/x.bin", 4000, 5);
    server.serve("/y.bin", 5000, 6);
    server.serve("/z.bin", 6000, 7);
    const std::string list = sha256(4000, 5) + "  x.bin\n" + std::string(128, 'f') + " *dist/y.bin\n";
    server.serve_text("/SHA256SUMS", list);
    write_bytes(box.home.path() / "SHA256SUMS", list);
    for (const std::string& source : {server.url("/SHA256SUMS"), (box.home.path() / "SHA256SUMS").string()}) {
        const fs::path dir = dl(std::to_string(std::hash<std::string>{}(source)));
        const auto r = box.run({"-d", dir.string(), "--checksum-file", source, server.url("/x.bin"),
                                server.url("/y.bin"), server.url("/z.bin")});
        EXPECT_EQ(r.exit_code, cli::EXIT_CHECKSUM) << describe(r);
        EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{(dir / "x.bin").string(), (dir / "z.bin").string()}));
        EXPECT_TRUE(contains(r.err, "[2] SHA-512 mismatch")) << r.err;
        EXPECT_TRUE(contains(r.err, "[3] z.bin is not in the checksum list; not checked")) << r.err;
    }
    const auto missing = box.run({"--checksum-file", server.url("/nope"), server.url("/x.bin")});
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_TRUE(contains(missing.err, "--checksum-file " + server.url("/nope") + ": HTTP error 404")) << missing.err;
}

TEST_F(ZavriGet, HeadersCookiesAndCredentialsReachTheServer) {
    server.serve("/app/file.bin", 17 * MiB + 3, 1); // segmented: every connection carries them
    const fs::path jar = box.home.path() / "cookies.txt";
    write_bytes(jar, "# Netscape HTTP Cookie File\n"
                     "127.0.0.1\tFALSE\t/app\tFALSE\t0\tsession\tabc123\n"
                     "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\ttoken\txyz\n"
                     "127.0.0.1\tFALSE\t/other\tFALSE\t0\tnot_here\t1\n"
                     "127.0.0.1\tFALSE\t/\tTRUE\t0\tsecure_only\t1\n"
                     "example.org\tTRUE\t/\tFALSE\t0\tforeign\t1\n"
                     "127.0.0.1\tFALSE\t/\tFALSE\t1000\texpired\t1\n");
    const auto r = box.run({"-c", "2", "-H", "X-Trace: 42", "-A", "ScriptBot/1.0", "-e", "https://ref.example/",
                            "-b", "lang=en; theme=dark", "--cookie-jar", jar.string(), "-u", "ann:s3cr3t!",
                            server.url("/app/file.bin"), dl("f.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto requests = server.requests("/app/file.bin");
    ASSERT_GE(requests.size(), 3u); // the probe and two segments
    for (const auto& q : requests) {
        EXPECT_EQ(q.header("X-Trace"), "42");
        EXPECT_EQ(q.header("User-Agent"), "ScriptBot/1.0");
        EXPECT_EQ(q.header("Referer"), "https://ref.example/");
        EXPECT_EQ(q.header("Cookie"), "lang=en; theme=dark; session=abc123; token=xyz");
        EXPECT_EQ(q.header("Authorization"), "Basic YW5uOnMzY3IzdCE=");
    }
    EXPECT_FALSE(contains(r.err + r.out, "s3cr3t")) << describe(r);
}

TEST_F(ZavriGet, AskedPasswordNeedsATerminal) {
    server.serve("/f.bin", 100);
    const auto r = box.run({"-u", "ann", server.url("/f.bin"), dl("f.bin").string()});
    EXPECT_EQ(r.exit_code, cli::EXIT_USAGE) << describe(r);
    EXPECT_TRUE(contains(r.err, "--user ann: no password given, and no terminal to ask for it")) << r.err;
    EXPECT_EQ(server.request_count("/f.bin"), 0);
}

TEST_F(ZavriGet, JsonEventsParseBack) {
    server.serve("/big.bin", 17 * MiB + 9, 3);
    Resource gone_resource;
    gone_resource.size = 10;
    gone_resource.statuses = {{match::all(), 410}};
    server.set("/gone.bin", gone_resource);
    const auto r = box.run({"--json", "-c", "2", "-d", dl("j").string(), server.url("/big.bin"), server.url("/gone.bin")});
    EXPECT_NE(r.exit_code, 0) << describe(r);

    std::map<int, std::vector<nlohmann::json>> by_download;
    for (const auto& line : lines_of(r.out)) {
        const auto j = nlohmann::json::parse(line); // every line is one object
        ASSERT_TRUE(j.is_object()) << line;
        by_download[j.at("download").get<int>()].push_back(j);
    }
    ASSERT_EQ(by_download.size(), 2u) << r.out;

    const auto& big = by_download[1];
    std::vector<std::string> names;
    for (const auto& e : big)
        if (names.empty() || names.back() != e["event"]) names.push_back(e["event"]);
    EXPECT_EQ(names.front(), "path");
    EXPECT_EQ(big[1]["event"], "probed");
    EXPECT_EQ(big[1]["url"], server.url("/big.bin"));
    EXPECT_EQ(big[1]["final_url"], server.url("/big.bin"));
    EXPECT_EQ(big[1]["filename"], "big.bin");
    EXPECT_EQ(big[1]["total_size"], 17 * MiB + 9);
    EXPECT_EQ(big[1]["supports_ranges"], true);
    EXPECT_TRUE(big[1]["etag"].is_null());
    EXPECT_EQ(names.back(), "completed");
    EXPECT_EQ(big.back()["path"], dl("j/big.bin").string());
    EXPECT_TRUE(big.back()["seconds"].is_number());
    bool segment_end[2] = {false, false};
    std::int64_t last_progress = -1;
    for (const auto& e : big) {
        EXPECT_NE(e["event"], "status") << e; // no merge any more, and the count was given
        if (e["event"] == "segment") {
            const int index = e["index"];
            ASSERT_TRUE(index == 0 || index == 1) << e;
            if (e["done"] == e["expected"]) segment_end[index] = true;
        }
        if (e["event"] == "progress") {
            EXPECT_EQ(e["total"], 17 * MiB + 9);
            EXPECT_TRUE(e["speed"].is_number() && e["eta"].is_number());
            last_progress = e["downloaded"];
        }
    }
    EXPECT_TRUE(segment_end[0] && segment_end[1]);
    EXPECT_EQ(last_progress, 17 * MiB + 9);

    const auto& gone = by_download[2];
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(gone.back()["event"], "failed");
    EXPECT_TRUE(contains(gone.back()["message"], "410")) << gone.back();
    EXPECT_EQ(gone.back()["kind"], "http_status");
    EXPECT_EQ(gone.back()["exit_code"], cli::EXIT_HTTP_STATUS);
    EXPECT_EQ(r.exit_code, cli::EXIT_HTTP_STATUS);
}

TEST_F(ZavriGet, TerminalSeesEscapesTheDiskKeepsTheName) {
    server.serve("/evil%1B%5B2J%E2%80%AEgpj.exe", 100, 1);
    server.serve("/plain.bin", 100, 2);
    const auto r = box.run({"-d", dl("e").string(), server.url("/evil%1B%5B2J%E2%80%AEgpj.exe"),
                            server.url("/plain.bin")});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // The server's control character became "_" on disk; the bidirectional
    // control is a name character there, escaped only on the terminal.
    const std::string raw = "evil_[2J\xE2\x80\xAEgpj.exe";
    EXPECT_TRUE(fs::exists(dl("e") / raw)); // stored as decided
    EXPECT_EQ(lines_of(r.out).at(0), (dl("e") / raw).string()); // a pipe gets it exactly
    EXPECT_TRUE(contains(r.err, "evil_[2J\\u{202E}gpj.exe")) << r.err;
    EXPECT_FALSE(contains(r.err, "\x1b")) << r.err;
    EXPECT_FALSE(contains(r.err, "\xE2\x80\xAE")) << r.err;
}

TEST_F(ZavriGet, UsageErrorsFetchNothing) {
    server.serve("/f.bin", 100);
    const std::vector<std::vector<std::string>> cases{
        {"--read-timeout", "0.0004", server.url("/f.bin")},
        {"--connect-timeout", "1e12", server.url("/f.bin")},
        {"-x", "ftp://proxy:21", server.url("/f.bin")},
        {"--checksum", "md5=" + std::string(32, '0'), server.url("/f.bin"), server.url("/f.bin")},
        {"-i", (box.home.path() / "no-such-list").string()},
    };
    for (const auto& args : cases) {
        const auto r = box.run(args);
        EXPECT_EQ(r.exit_code, cli::EXIT_USAGE) << describe(r);
        EXPECT_TRUE(contains(r.err, "zavri-get: ")) << r.err;
    }
    const auto bad_list = run_with_input({"-i", "-"}, server.url("/f.bin") + "\n  out=x\n");
    EXPECT_EQ(bad_list.exit_code, cli::EXIT_USAGE) << describe(bad_list);
    EXPECT_TRUE(contains(bad_list.err, "zavri-get: standard input: line 2: unknown option 'out'")) << bad_list.err;
    EXPECT_EQ(server.request_count("/f.bin"), 0);
}

TEST_F(ZavriGet, RateLimitHoldsOverThreeSeconds) {
    // 18 MiB at 6 MiB/s over two connections: the cap is the whole download's.
    server.serve("/slow.bin", 18 * MiB, 4);
    const auto start = std::chrono::steady_clock::now();
    const auto r = box.run({"-c", "2", "--limit-rate", "6M", server.url("/slow.bin"), dl("slow.bin").string()});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(sha_of(dl("slow.bin")), sha256(18 * MiB, 4));
    EXPECT_GE(seconds, 3.0 * 0.8);
    EXPECT_LE(seconds, 3.0 * 2); // a cap that holds back far more than asked is wrong too; the margin is for a loaded machine
}

TEST_F(ZavriGet, CredentialsAndCookiesStayWithTheirServer) {
    TestServer elsewhere;
    elsewhere.serve("/f.bin", 17 * MiB + 7, 2); // segmented: the engine's own requests go there too
    Resource moved;
    moved.redirect_to = elsewhere.url("/f.bin");
    server.set("/f.bin", moved);
    const auto r = box.run({"-c", "2", "-u", "ann:pw", "-b", "s=1", "-H", "X-Keep: yes", server.url("/f.bin"),
                            dl("f.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(sha_of(dl("f.bin")), sha256(17 * MiB + 7, 2));
    ASSERT_FALSE(server.requests("/f.bin").empty());
    for (const auto& q : server.requests("/f.bin")) {
        EXPECT_EQ(q.header("Authorization"), "Basic YW5uOnB3");
        EXPECT_EQ(q.header("Cookie"), "s=1");
    }
    ASSERT_GE(elsewhere.requests("/f.bin").size(), 3u);
    for (const auto& q : elsewhere.requests("/f.bin")) {
        EXPECT_FALSE(q.has_header("Authorization")) << q.target;
        EXPECT_FALSE(q.has_header("Cookie")) << q.target;
        EXPECT_EQ(q.header("X-Keep"), "yes");
    }
}

TEST_F(ZavriGet, TwoDownloadsNeverShareADestination) {
    server.serve("/a/same.bin", 3000, 1);
    server.serve("/b/same.bin", 4000, 2);
    server.serve("/c.bin", 5000, 3);
    const std::string list = server.url("/a/same.bin") + "\n" + server.url("/b/same.bin") + "\n" +
                             server.url("/c.bin") + "\n  dest=same.bin\n";
    const auto r = run_with_input({"-j", "1", "-d", dl("d").string(), "-i", "-"}, list);
    // The second server name finds the first's file and takes a free name; the
    // typed dest= is refused, since the first download of this run wrote it.
    EXPECT_EQ(r.exit_code, cli::EXIT_LOCAL_FILE) << describe(r);
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{dl("d/same.bin").string(), dl("d/same (1).bin").string()}));
    EXPECT_EQ(sha_of(dl("d/same.bin")), sha256(3000, 1)); // the first one's file stays
    EXPECT_EQ(sha_of(dl("d/same (1).bin")), sha256(4000, 2));
    EXPECT_TRUE(contains(r.err, "[2] same.bin exists; saving as same (1).bin")) << r.err;
    EXPECT_TRUE(contains(r.err, "[3] " + dl("d/same.bin").string() + " is the destination of download 1 as well"))
        << r.err;
}

// The password prompt runs on the controlling terminal: a pseudo-terminal
// stands in for the user's, with standard input and output elsewhere.
TEST_F(ZavriGet, PasswordIsAskedOnTheTerminalWithoutEcho) {
    server.serve("/private.bin", 2000, 5);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const std::string out = (box.home.path() / "out.txt").string();
    const std::string exe = ZAVRI_GET_EXE, url = server.url("/private.bin"), dest = dl("p.bin").string();
    const std::string home = "HOME=" + box.home.str();
    std::vector<std::string> args{exe, "-u", "ann", url, dest};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{home, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid(); // a new session: the terminal opened next becomes its controlling one
        const int tty = open(slave.c_str(), O_RDWR);
        const int null = open("/dev/null", O_RDONLY);
        const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (tty < 0 || null < 0 || file < 0) _exit(125);
        dup2(null, STDIN_FILENO);
        dup2(file, STDOUT_FILENO);
        dup2(file, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    std::string screen;
    const auto read_until = [&](const std::string& needle, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!contains(screen, needle) && std::chrono::steady_clock::now() < until) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[256];
                const auto n = read(master, buf, sizeof buf);
                if (n <= 0) break;
                screen.append(buf, static_cast<std::size_t>(n));
            }
        }
        return contains(screen, needle);
    };
    EXPECT_TRUE(read_until("Password for ann: ", 20s)) << screen;
    EXPECT_EQ(write(master, "s3cret\n", 7), 7);
    read_until("\n", 5s);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
        read_until("never", 50ms);
    }
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string output = read_bytes(out);
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_FALSE(contains(screen + output, "s3cret")) << screen << output; // no echo, never printed
    EXPECT_EQ(server.requests("/private.bin").at(0).header("Authorization"), "Basic YW5uOnMzY3JldA==");
    EXPECT_EQ(sha_of(dl("p.bin")), sha256(2000, 5));
}

TEST_F(ZavriGet, InterruptStopsEveryDownloadAndKeepsTheirData) {
    for (const char* path : {"/s1.bin", "/s2.bin", "/s3.bin"}) {
        Resource r;
        r.size = 4 * MiB;
        r.rate = 200000;
        server.set(path, r);
    }
    auto p = box.start({"-j", "2", "-c", "1", "-d", dl("i").string(), server.url("/s1.bin"), server.url("/s2.bin"),
                        server.url("/s3.bin")});
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!(size_or_zero(dl("i/s1.bin.zavri.part")) > 0 && size_or_zero(dl("i/s2.bin.zavri.part")) > 0) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(size_or_zero(dl("i/s2.bin.zavri.part")), 0) << p->err();
    p->send_signal(SIGINT);
    EXPECT_EQ(p->wait(15s), cli::EXIT_INTERRUPTED) << p->err();
    EXPECT_TRUE(contains(p->err(), "zavri-get: interrupted; partial data kept, run again to continue")) << p->err();
    EXPECT_TRUE(p->out().empty()) << p->out();
    EXPECT_EQ(server.request_count("/s3.bin"), 0); // never started
    EXPECT_GT(size_or_zero(dl("i/s1.bin.zavri.part")), 0);
    EXPECT_GT(size_or_zero(dl("i/s2.bin.zavri.part")), 0);
}

TEST_F(ZavriGet, ConnectionsPerServerCappedBySettingOrOption) {
    for (const char* path : {"/h1.bin", "/h2.bin", "/h3.bin"}) {
        Resource r;
        r.size = 17 * MiB + 1; // two segments each
        r.rate = 24 * MiB;     // so that the downloads overlap
        server.set(path, r);
    }
    fs::create_directories(box.home.path() / ".zavri");
    write_bytes(box.home.path() / ".zavri" / "settings.json", "{\"max_threads_per_host\": 2}");
    const std::pair<std::vector<std::string>, int> runs[] = {
        {{}, 2},                      // the window's setting
        {{"--max-per-host", "1"}, 1}, // the option wins
    };
    int round = 0;
    for (const auto& [extra, cap] : runs) {
        server.clear_requests();
        server.reset_max_active_requests();
        server.reset_max_open_connections();
        const fs::path dir = dl("cap" + std::to_string(++round));
        std::vector<std::string> args{"-j", "3", "-c", "4", "-d", dir.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const char* path : {"/h1.bin", "/h2.bin", "/h3.bin"})
            args.push_back(server.url(path));
        const auto r = box.run(args);
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_LE(server.max_active_requests(), cap);
        EXPECT_LE(server.max_open_connections(), cap);
        EXPECT_EQ(sha_of(dir / "h3.bin"), sha256(17 * MiB + 1, 1));
    }
}

// One pool for the whole run: sixteen downloads at once against a cap of four
// never hold a fifth connection open (idle kept-alive ones count), later
// files go over connections already open, and a list far longer than the
// descriptor limit runs to its end because an ended download keeps nothing.
TEST_F(ZavriGet, BatchKeepsToTheCapReusesConnectionsAndKeepsNothingPerFile) {
    constexpr int FILES = 300;
    std::string list;
    for (int i = 0; i < FILES; ++i) {
        const std::string path = "/batch/f" + std::to_string(i) + ".bin";
        // Every tenth is large enough to be split over two connections.
        server.serve(path, i % 10 == 0 ? 3 * MiB + i : 3000 + i, static_cast<std::uint64_t>(i + 1));
        list += server.url(path) + "\n";
    }
    Process::Limits limits;
    limits.max_open_files = 96; // what 300 downloads leaking one connection each would pass
    const fs::path input = box.home.path() / "list.txt";
    write_bytes(input, list);
    const auto r = box.run({"-j", "16", "--max-per-host", "4", "-d", dl("batch").string(), "-i", input.string()},
                           240s, limits);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    for (int i = 0; i < FILES; ++i)
        ASSERT_EQ(sha_of(dl("batch/f" + std::to_string(i) + ".bin")),
                  sha256(i % 10 == 0 ? 3 * MiB + i : 3000 + i, static_cast<std::uint64_t>(i + 1)))
            << i;
    EXPECT_LE(server.max_open_connections(), 4);
    std::set<int> ports;
    for (const auto& request : server.requests())
        ports.insert(request.remote_port);
    EXPECT_LT(static_cast<int>(ports.size()), FILES / 4) << "connections were not reused across downloads";
}

// A batch stopped by Ctrl-C and run again continues: each unfinished file
// asks only for what its record does not vouch for, and the one never
// started is fetched whole.
TEST_F(ZavriGet, InterruptedBatchRunAgainContinuesFromTheRecords) {
    const std::vector<std::string> paths{"/r1.bin", "/r2.bin", "/r3.bin"};
    for (const auto& path : paths) {
        Resource r;
        r.size = 4 * MiB;
        r.seed = static_cast<std::uint64_t>(path[2]);
        r.rate = 300000;
        server.set(path, r);
    }
    std::vector<std::string> args{"-j", "2", "-c", "1", "-d", dl("again").string()};
    for (const auto& path : paths)
        args.push_back(server.url(path));
    auto p = box.start(args);
    // Past the first record written (twice a second) for both running ones.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!(size_or_zero(dl("again/r1.bin.zavri.part")) > MiB / 2 &&
             size_or_zero(dl("again/r2.bin.zavri.part")) > MiB / 2) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    p->send_signal(SIGINT);
    ASSERT_EQ(p->wait(15s), cli::EXIT_INTERRUPTED) << p->err();
    const std::int64_t had[] = {size_or_zero(dl("again/r1.bin.zavri.part")), size_or_zero(dl("again/r2.bin.zavri.part"))};
    ASSERT_GT(had[0], 0);
    ASSERT_GT(had[1], 0);
    for (const auto& path : paths)
        server.update(path, [](Resource& r) { r.rate = 0; });
    server.clear_requests();

    const auto r = box.run(args);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(sha_of(dl("again" + paths[i])), sha256(4 * MiB, static_cast<std::uint64_t>(paths[i][2])));
        std::int64_t asked_from = -1;
        for (const auto& request : server.requests(paths[i]))
            if (!request.is_probe())
                asked_from = request.header("Range").empty()
                                 ? 0
                                 : std::stoll(request.header("Range").substr(std::string("bytes=").size()));
        if (i < 2) {
            // From where its record left off: never before, and not much
            // behind what was on disk (the record lags it by half a second).
            EXPECT_GT(asked_from, 0) << paths[i];
            EXPECT_LE(asked_from, had[i]) << paths[i];
        } else {
            EXPECT_EQ(asked_from, 0) << paths[i];
        }
    }
}

// The exit status is that of the first download in input order that failed,
// not of the first to fail: a script can tell which of its lines broke.
TEST_F(ZavriGet, FirstFailureInInputOrderDecidesTheStatus) {
    Resource stalls;
    stalls.size = 100000;
    stalls.stall_after = 1000;
    stalls.stall_for = 10s;
    server.set("/stalls.bin", stalls);
    Resource missing;
    missing.size = 10;
    missing.statuses = {{match::all(), 404}};
    server.set("/missing.bin", missing);
    server.serve("/fine.bin", 1000);
    const auto r = box.run({"--read-timeout", "1", "-c", "1", "-d", dl("o").string(), server.url("/fine.bin"),
                            server.url("/stalls.bin"), server.url("/missing.bin")});
    EXPECT_EQ(r.exit_code, cli::EXIT_NETWORK) << describe(r);
    EXPECT_TRUE(contains(r.err, "zavri-get: [3] HTTP error 404")) << r.err;
    EXPECT_TRUE(contains(r.err, "zavri-get: [2] Read timed out")) << r.err;
    EXPECT_LT(r.err.find("[3] HTTP error 404"), r.err.find("[2] Read timed out")) << r.err; // 404 came first
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{dl("o/fine.bin").string()});
}

TEST_F(ZavriGet, ProxyCarriesEveryRequestAndKeepsItsPassword) {
    server.serve("/p.bin", 17 * MiB + 11, 8);
    LocalProxy http(LocalProxy::Kind::Http, "me", "pr0xy-pw");
    LocalProxy socks(LocalProxy::Kind::Socks5);
    const std::pair<std::string, std::string> proxies[] = {
        {"me:pr0xy-pw@" + http.address(), "http.bin"},
        {"socks5h://" + socks.address(), "socks.bin"},
    };
    for (const auto& [proxy, name] : proxies) {
        server.clear_requests();
        const auto r = box.run({"-c", "2", "-x", proxy, server.url("/p.bin"), dl(name).string()});
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(sha_of(dl(name)), sha256(17 * MiB + 11, 8));
        ASSERT_GE(server.requests("/p.bin").size(), 3u);
        for (const auto& q : server.requests("/p.bin"))
            EXPECT_EQ(q.remote_addr, LocalProxy::OUTGOING_ADDR) << proxy;
    }
    const auto refused = box.run({"-x", "me:Wr0ng-pw@" + http.address(), server.url("/p.bin"), dl("no.bin").string()});
    EXPECT_EQ(refused.exit_code, cli::EXIT_HTTP_STATUS) << describe(refused);
    EXPECT_FALSE(contains(refused.err + refused.out, "Wr0ng-pw")) << describe(refused);
}

// A password written into the URL goes to the server, never to what is printed.
TEST_F(ZavriGet, APasswordInTheUrlIsPrintedAsStars) {
    server.serve("/u.bin", 300000, 5);
    std::string url = server.url("/u.bin");
    url.insert(url.find("://") + 3, "bob:s3cr3t@");
    const auto r = box.run({"--json", url, dl("u.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_FALSE(contains(r.out + r.err, "s3cr3t")) << describe(r);
    bool probed = false;
    for (const auto& line : lines_of(r.out)) {
        const auto j = nlohmann::json::parse(line);
        if (j["event"] != "probed") continue;
        probed = true;
        std::string shown = server.url("/u.bin");
        shown.insert(shown.find("://") + 3, "bob:***@");
        EXPECT_EQ(j["url"], shown);
        EXPECT_EQ(j["final_url"], shown);
    }
    EXPECT_TRUE(probed) << r.out;
    EXPECT_EQ(server.requests("/u.bin").at(0).header("Authorization"), "Basic Ym9iOnMzY3IzdA==");
}

#ifdef __linux__
// Other local users can read a process's arguments; once the options are
// read, the password there is stars.
TEST_F(ZavriGet, PasswordLeavesTheProcessList) {
    Resource slow;
    slow.size = 400000;
    slow.rate = 200000;
    server.set("/slow.bin", slow);
    auto p = box.start({"-c", "1", "--user", "ann:hunter22", server.url("/slow.bin"), dl("s.bin").string()});
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (server.request_count("/slow.bin") < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    std::string cmdline = read_bytes("/proc/" + std::to_string(p->pid()) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_TRUE(contains(cmdline, "--user ann:******** ")) << cmdline;
    EXPECT_EQ(p->wait(60s), 0) << p->err();
    EXPECT_EQ(server.requests("/slow.bin").at(0).header("Authorization"), "Basic YW5uOmh1bnRlcjIy");
}
#endif

// The installed bash completion loads and offers the options.
TEST(Completion, BashOffersOptionsAndDigestNames) {
    const std::string script = std::string(ZAVRI_SOURCE_DIR) + "/packaging/completions/zavri-get.bash";
    const auto complete = [&](const std::string& words, int cword) {
        return Process::run("/bin/bash", {"-c", "source '" + script + "' && COMP_WORDS=(" + words +
                                                    ") && COMP_CWORD=" + std::to_string(cword) +
                                                    "; _zavri_get; echo \"${COMPREPLY[*]}\""})
            .out;
    };
    EXPECT_EQ(complete("zavri-get --js", 1), "--json\n");
    EXPECT_EQ(complete("zavri-get --limit", 1), "--limit-rate\n");
    EXPECT_EQ(complete("zavri-get --checksum sha-5", 2), "sha-512=\n");
}
