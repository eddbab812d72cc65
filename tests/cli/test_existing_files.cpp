// What zavri-get does with a file that already stands where a download would
// write: a name the server chose never replaces one, a typed path is replaced
// (through a link, never the link itself), devices, FIFOs and links under the
// server's name are refused and left alone, and a file that already is the
// server's is not fetched again.

#include "cli/exit_codes.h"
#include "faults/FaultSupport.h"

#include "support/FileBytes.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <sys/stat.h>

using namespace zavri;
using namespace zavri::test;
using namespace std::chrono_literals;
namespace cli = zavri::cli;

namespace {

constexpr std::int64_t SIZE = 30000;
// What a server sends as Last-Modified, and the same moment in seconds.
const std::string LAST_MODIFIED = "Tue, 15 Nov 1994 12:45:26 GMT";
constexpr std::int64_t LAST_MODIFIED_SECONDS = 784903526;

std::int64_t mtime_of(const fs::path& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

// Names in a folder, links and all, without following any.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

class ExistingFiles : public ::testing::Test {
protected:
    TestServer server;
    Sandbox box;

    fs::path folder(const std::string& name) const
    {
        const fs::path p = box.downloads.path() / name;
        fs::create_directories(p);
        return p;
    }
    // Runs zavri-get with dir as its current folder.
    Process::Result run_in(const fs::path& dir, std::vector<std::string> args) const
    {
        Process p(ZAVRI_GET_EXE, std::move(args), box.env(), dir.string());
        Process::Result r;
        r.exit_code = p.wait(60s).value_or(-1);
        r.out = p.out();
        r.err = p.err();
        return r;
    }
    int bodies(const std::string& path) const
    {
        int n = 0;
        for (const auto& r : server.requests(path))
            n += r.is_probe() ? 0 : 1;
        return n;
    }
    void serve(const std::string& path, std::uint64_t seed, std::optional<std::string> disposition = {},
               std::optional<std::string> last_modified = {})
    {
        Resource r;
        r.size = SIZE;
        r.seed = seed;
        r.content_disposition = std::move(disposition);
        r.last_modified = std::move(last_modified);
        server.set(path, r);
    }
    std::string sha(std::uint64_t seed) const { return TestServer::content_sha256(SIZE, seed); }
};

} // namespace

// "cd ~; zavri-get URL": whatever name the server gives, the user's files stay.
TEST_F(ExistingFiles, ServerNamesNeverReplaceAFile) {
    struct Case {
        const char* what;
        std::optional<std::string> disposition;
        std::string path;                 // what the URL names (after any redirect)
        std::vector<std::string> present; // files the user has there already
        std::string saved_as;
        std::string status;               // part of a status line; empty: none
    };
    const std::vector<Case> cases = {
        {".bashrc by Content-Disposition", "attachment; filename=.bashrc", "/x", {".bashrc"}, "_bashrc", ""},
        {"notes.txt by Content-Disposition", "attachment; filename=\"notes.txt\"", "/x", {"notes.txt"},
         "notes (1).txt", "notes.txt exists; saving as notes (1).txt"},
        {"redirect to .profile", std::nullopt, "/home/u/.profile", {".profile"}, "_profile", ""},
        {"the next free number", std::nullopt, "/notes.txt", {"notes.txt", "notes (1).txt"}, "notes (2).txt",
         "notes.txt exists; saving as notes (2).txt"},
        {"a compressed archive", std::nullopt, "/a.tar.gz", {"a.tar.gz"}, "a (1).tar.gz", "saving as a (1).tar.gz"},
        {"a name without suffix", std::nullopt, "/README", {"README"}, "README (1)", "saving as README (1)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = folder("s" + std::to_string(++n));
        for (const auto& name : c.present)
            write_bytes(dir / name, "mine: " + name);
        serve(c.path, 7, c.disposition);
        Resource go;
        go.redirect_to = c.path;
        server.set("/go" + std::to_string(n), go);

        const auto r = run_in(dir, {server.url("/go" + std::to_string(n) + "?id=1")});
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(lines_of(r.out), std::vector<std::string>{(dir / c.saved_as).string()});
        EXPECT_EQ(sha_of(dir / c.saved_as), sha(7));
        for (const auto& name : c.present)
            EXPECT_EQ(read_bytes(dir / name), "mine: " + name) << name;
        if (!c.status.empty()) {
            EXPECT_TRUE(contains(r.err, c.status)) << r.err;
        }
        std::set<std::string> expected(c.present.begin(), c.present.end());
        expected.insert(c.saved_as);
        EXPECT_EQ(names_in(dir), expected);
    }
}

// The default rule, --no-clobber and --overwrite, for a name from the server
// and for a DEST typed as a file.
TEST_F(ExistingFiles, PolicyForServerNamesAndTypedPaths) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool typed;
        bool replaced; // else kept, and nothing fetched
    };
    const std::vector<Case> cases = {
        {"typed, default: replaced", {}, true, true},
        {"typed, --no-clobber", {"--no-clobber"}, true, false},
        {"typed, -nc", {"-nc"}, true, false},
        {"typed, --overwrite", {"--overwrite"}, true, true},
        {"server name, --no-clobber", {"-nc"}, false, false},
        {"server name, --overwrite", {"--overwrite"}, false, true},
    };
    serve("/f.bin", 9);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = folder("p" + std::to_string(++n));
        const fs::path file = dir / "f.bin";
        write_bytes(file, "mine");
        server.clear_requests();
        std::vector<std::string> args = c.options;
        args.push_back(server.url("/f.bin"));
        args.push_back(c.typed ? file.string() : dir.string());
        const auto r = box.run(args);
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(lines_of(r.out), std::vector<std::string>{file.string()}); // listed either way
        EXPECT_EQ(names_in(dir), std::set<std::string>{"f.bin"});
        if (c.replaced) {
            EXPECT_EQ(sha_of(file), sha(9));
        } else {
            EXPECT_EQ(read_bytes(file), "mine");
            EXPECT_EQ(bodies("/f.bin"), 0);
            EXPECT_TRUE(contains(r.err, file.string() + " exists; it was kept and nothing was downloaded")) << r.err;
        }
    }
    const auto both = box.run({"-nc", "--overwrite", server.url("/f.bin")});
    EXPECT_EQ(both.exit_code, cli::EXIT_USAGE) << describe(both);
    EXPECT_TRUE(contains(both.err, "give either --no-clobber or --overwrite, not both")) << both.err;
}

// A finished file carries the server's date; a run of the same list again
// finds every file it finished, under the numbered name too, and fetches none.
TEST_F(ExistingFiles, AlreadyDownloadedIsNotFetchedAgain) {
    serve("/a.bin", 1, std::nullopt, LAST_MODIFIED);
    serve("/b.bin", 2, std::nullopt, LAST_MODIFIED);
    const fs::path dir = folder("again");
    write_bytes(dir / "a.bin", "an older a.bin of the user's");
    const std::vector<std::string> args{"-d", dir.string(), server.url("/a.bin"), server.url("/b.bin")};
    const std::vector<std::string> paths{(dir / "a (1).bin").string(), (dir / "b.bin").string()};

    const auto first = box.run(args);
    ASSERT_EQ(first.exit_code, 0) << describe(first);
    EXPECT_EQ(lines_of(first.out), paths);
    EXPECT_EQ(mtime_of(dir / "a (1).bin"), LAST_MODIFIED_SECONDS);
    EXPECT_EQ(mtime_of(dir / "b.bin"), LAST_MODIFIED_SECONDS);

    server.clear_requests();
    const auto again = box.run(args);
    ASSERT_EQ(again.exit_code, 0) << describe(again);
    EXPECT_EQ(lines_of(again.out), paths);
    EXPECT_TRUE(contains(again.err, "Already downloaded: " + paths[0] + " has the server's size and date")) << again.err;
    EXPECT_EQ(bodies("/a.bin") + bodies("/b.bin"), 0);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.bin", "a (1).bin", "b.bin"}));
    EXPECT_EQ(read_bytes(dir / "a.bin"), "an older a.bin of the user's");

    // A typed DEST that already is the server's file is not fetched either,
    // unless --overwrite asks for it.
    const auto typed = box.run({server.url("/b.bin"), paths[1]});
    ASSERT_EQ(typed.exit_code, 0) << describe(typed);
    EXPECT_EQ(bodies("/b.bin"), 0);
    const auto forced = box.run({"--overwrite", server.url("/b.bin"), paths[1]});
    ASSERT_EQ(forced.exit_code, 0) << describe(forced);
    EXPECT_EQ(bodies("/b.bin"), 1);
    EXPECT_EQ(sha_of(dir / "b.bin"), sha(2));

    // The same size with another date is another file.
    fs::last_write_time(dir / "b.bin", fs::last_write_time(dir / "b.bin") + 1h);
    const auto changed = box.run({"-d", dir.string(), server.url("/b.bin")});
    ASSERT_EQ(changed.exit_code, 0) << describe(changed);
    EXPECT_EQ(lines_of(changed.out), std::vector<std::string>{(dir / "b (1).bin").string()});
}

// A destination that is not a regular file is refused and left exactly as it
// was, with nothing fetched; a FIFO does not hang the run.
TEST_F(ExistingFiles, NonRegularDestinationsAreRefused) {
    serve("/f.bin", 4);
    serve("/named", 4, "attachment; filename=\"x.bin\"");
    const fs::path dir = folder("odd");
    const fs::path fifo = dir / "fifo", target = dir / "target.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_bytes(target, "mine");
    fs::create_directories(dir / "server");
    fs::create_symlink(target, dir / "server" / "x.bin");
    fs::create_symlink("/dev/null", dir / "to-device");
    fs::create_symlink(fifo, dir / "to-fifo");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // What /dev/stdout leads to in a process whose output is a pipe.
    fs::create_symlink("/proc/self/fd/1", dir / "to-stdout");
    struct Case {
        const char* what;
        std::string url;
        fs::path dest;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a link to a device, as /dev/stdout is", server.url("/f.bin"), dir / "to-device", "which is not a regular file"},
        {"a FIFO", server.url("/f.bin"), fifo, "it is not a regular file"},
        {"a link to a FIFO", server.url("/f.bin"), dir / "to-fifo", "which is not a regular file"},
        {"a link to nothing", server.url("/f.bin"), dir / "dangling", "a symbolic link to nothing"},
        {"a link to standard output, a pipe here", server.url("/f.bin"), dir / "to-stdout",
         "a symbolic link to something that is not a regular file"},
        {"a link under the server's name", server.url("/named"), dir / "server", "a symbolic link stands under a name"},
    };
    const auto before = names_in(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.clear_requests();
        const auto r = box.run({c.url, c.dest.string()}, 30s);
        EXPECT_EQ(r.exit_code, cli::EXIT_LOCAL_FILE) << describe(r);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(bodies("/f.bin") + bodies("/named"), 0);
    }
    EXPECT_EQ(names_in(dir), before);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(fs::read_symlink(dir / "to-device"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(dir / "to-stdout"), "/proc/self/fd/1");
    EXPECT_EQ(fs::read_symlink(dir / "server" / "x.bin"), target);
    EXPECT_EQ(read_bytes(target), "mine");
}

// A link typed as DEST is written through: its target takes the bytes, the
// link stays a link, and the target's path is the one listed.
TEST_F(ExistingFiles, TypedLinkReplacesItsTarget) {
    serve("/f.bin", 5);
    const fs::path dir = folder("link");
    fs::create_directories(dir / "real");
    write_bytes(dir / "real" / "data.bin", "old");
    fs::create_symlink(dir / "real" / "data.bin", dir / "data.bin");
    const auto r = box.run({server.url("/f.bin"), (dir / "data.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{(dir / "real" / "data.bin").string()});
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "data.bin")));
    EXPECT_EQ(fs::read_symlink(dir / "data.bin"), dir / "real" / "data.bin");
    EXPECT_EQ(sha_of(dir / "real" / "data.bin"), sha(5));
    EXPECT_TRUE(contains(r.err, "is a link; writing to its target")) << r.err;
}

// Partial data of this download is resumed under its own name; a name whose
// partial data a running download holds is not free.
TEST_F(ExistingFiles, ResumeKeepsItsNameAndALiveDownloadKeepsItsOwn) {
    Resource slow;
    slow.size = 2 << 20;
    slow.seed = 6;
    slow.rate = 300000;
    server.set("/r.bin", slow);
    const fs::path dir = folder("resume");
    const fs::path part = dir / "r.bin.zavri.part";
    {
        auto p = box.start({"-c", "1", "-d", dir.string(), server.url("/r.bin")});
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (size_or_zero(part) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ASSERT_GT(size_or_zero(part), 0) << p->err();

        // Meanwhile another download whose server names it the same.
        serve("/other/r.bin", 8);
        const auto second = box.run({"-c", "1", "-d", dir.string(), server.url("/other/r.bin")});
        ASSERT_EQ(second.exit_code, 0) << describe(second);
        EXPECT_EQ(lines_of(second.out), std::vector<std::string>{(dir / "r (1).bin").string()});
        EXPECT_GT(size_or_zero(part), 0);

        EXPECT_EQ(sha_of(dir / "r (1).bin"), sha(8));
        p->send_signal(SIGINT);
        ASSERT_EQ(p->wait(20s), cli::EXIT_INTERRUPTED) << p->err();
    }
    slow.rate = 0;
    server.set("/r.bin", slow);
    server.clear_requests();
    const auto resumed = box.run({"-c", "1", "-d", dir.string(), server.url("/r.bin")});
    ASSERT_EQ(resumed.exit_code, 0) << describe(resumed);
    EXPECT_EQ(lines_of(resumed.out), std::vector<std::string>{(dir / "r.bin").string()});
    EXPECT_EQ(sha_of(dir / "r.bin"), TestServer::content_sha256(2 << 20, 6));
    bool from_the_middle = false;
    for (const auto& q : server.requests("/r.bin"))
        from_the_middle = from_the_middle || (!q.is_probe() && q.header("Range").rfind("bytes=0-", 0) != 0 &&
                                              !q.header("Range").empty());
    EXPECT_TRUE(from_the_middle);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"r.bin", "r (1).bin"}));
}
