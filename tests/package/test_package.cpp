// The Debian package as users get it: scripts/package builds it from this
// build tree (its quality gates included), dpkg-deb unpacks it into a
// temporary root, and the programs in that root run: zavri-get fetches a file
// from the test server, zavri says its version, and every browser's
// system-wide manifest names the host where the package puts it.
// Skipped where dpkg-deb is missing.

#include "core/browser_hosts.h"
#include "support/FileBytes.h"
#include "support/Process.h"
#include "support/Sha256.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <sstream>

using namespace zavri;
using namespace zavri::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Building the package is slow, so the suite does it once and keeps the outcome in one static
// object that the tests share. A build failure or a missing tool is stored there as text, and
// SetUp turns it into a failure or a skip before a test body can touch the paths. The tests then
// inspect the archive through dpkg-deb, run programs from the unpacked tree or parse its
// manifests. The last test leaves the package alone and installs from the build tree into a prefix
// of its own.
const std::string VERSION = ZAVRI_APP_VERSION;

// Runs a program found on PATH.
Process::Result run_tool(std::vector<std::string> args, std::chrono::milliseconds timeout = 120s)
{
    // env does the PATH lookup, so args[0] is a bare program name. A program that is not found
    // shows up as a nonzero exit code from env.
    return Process::run("/usr/bin/env", args, {}, timeout);
}

// A final newline adds no empty entry, but blank lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class Package : public ::testing::Test {
protected:
    // Built and unpacked once for every check.
    struct Built {
        TempDir dir{"zavri-package"};
        fs::path deb;
        fs::path root;
        std::string error; // why it could not be built
        std::string skip;  // why it is not tried here
    };
    // Static because GoogleTest makes a new fixture object for each test. The pointer delays
    // creating the temporary directory until the suite starts.
    static inline std::unique_ptr<Built> built;

    static void SetUpTestSuite()
    {
        built = std::make_unique<Built>();
        // command is a shell builtin, hence the sh -c.
        if (run_tool({"sh", "-c", "command -v dpkg-deb"}).exit_code != 0) {
            built->skip = "dpkg-deb is not installed";
            return;
        }
        const fs::path out = built->dir / "dist";
        const auto r = Process::run(std::string(ZAVRI_SOURCE_DIR) + "/scripts/package",
                                    {"--no-build", "--out", out.string(), ZAVRI_BUILD_DIR}, {}, 600s);
        if (r.exit_code != 0) {
            built->error = "scripts/package exited " + std::to_string(r.exit_code) + ":\n" + r.out + r.err;
            return;
        }
        std::cout << r.out;
        // The name must match what scripts/package writes, for example zavri_1.2.3_amd64.deb for
        // version 1.2.3; otherwise the unpacking below fails and its error is reported.
        built->deb = out / ("zavri_" + VERSION + "_amd64.deb");
        built->root = built->dir / "root";
        // -x unpacks only the file tree: no maintainer script runs and nothing is registered with
        // dpkg. The control files are extracted separately, in the manifest test.
        const auto x = run_tool({"dpkg-deb", "-x", built->deb.string(), built->root.string()});
        if (x.exit_code != 0)
            built->error = "dpkg-deb -x: " + x.err;
    }
    static void TearDownTestSuite() { built.reset(); }

    void SetUp() override
    {
        // Checked before the error. Either exit from SetUp keeps the test body from running, which
        // matters because root is still empty after an early return.
        if (!built->skip.empty())
            GTEST_SKIP() << built->skip;
        ASSERT_TRUE(built->error.empty()) << built->error;
    }

    const fs::path& root() const { return built->root; }
    std::string bin(const std::string& name) const { return (root() / "usr" / "bin" / name).string(); }
};

} // namespace

TEST_F(Package, HoldsWhatAnInstalledSystemExpectsAndComputedDepends)
{
    const auto listing = run_tool({"dpkg-deb", "-c", built->deb.string()});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    std::set<std::string> files;
    for (const std::string& line : lines(listing.out)) {
        // Each listing line ends in a path such as " ./usr/bin/zavri". Skipping two characters,
        // the space and the dot, leaves "/usr/bin/zavri".
        const auto at = line.find(" ./");
        if (at != std::string::npos)
            files.insert(line.substr(at + 2));
    }
    std::vector<std::string> expected = {
        "/usr/bin/zavri",
        "/usr/bin/zavri-get",
        "/usr/bin/zavri-host",
        "/usr/share/zavri/assets/quelvane_logo.png",
        "/usr/share/zavri/browser-extension/manifest.json",
        "/usr/share/applications/zavri.desktop",
        "/usr/share/metainfo/com.quelvane.zavri.metainfo.xml",
        "/usr/share/man/man1/zavri.1.gz",
        "/usr/share/man/man1/zavri-get.1.gz",
        "/usr/share/man/man1/zavri-host.1.gz",
        "/usr/share/bash-completion/completions/zavri-get",
        "/usr/share/zsh/site-functions/_zavri-get",
        "/usr/share/doc/zavri/copyright",
        "/usr/share/doc/zavri/changelog.gz",
    };
    for (const char* side : {"16", "22", "24", "32", "48", "64", "128", "256"})
        expected.push_back(std::string("/usr/share/icons/hicolor/") + side + "x" + side + "/apps/zavri.png");
    // A one-way check: files in the package that are not expected here do not fail it.
    for (const std::string& path : expected)
        EXPECT_TRUE(files.count(path)) << path << " is not in the package";

    // dpkg-shlibdeps' answer, not a list kept by hand: the libraries the
    // programs link, with the versions their symbols need.
    const auto depends = run_tool({"dpkg-deb", "--field", built->deb.string(), "Depends"});
    ASSERT_EQ(depends.exit_code, 0) << depends.err;
    // The " (>=" is part of the match, so a dependency without a minimum version fails: "libc6 (>=
    // 2.34)" passes, a bare "libc6" does not.
    for (const char* lib : {"libqt6widgets6 (>=", "libcurl4 (>=", "libsqlite3-0 (>=", "libc6 (>="})
        EXPECT_NE(depends.out.find(lib), std::string::npos) << depends.out;
    std::cout << "Depends: " << depends.out;
}

TEST_F(Package, ZavriGetFromThePackageDownloadsAFile)
{
    const auto version = Process::run(bin("zavri-get"), {"--version"});
    ASSERT_EQ(version.exit_code, 0) << version.err;
    // Only the first line is compared, so more output may follow it.
    EXPECT_EQ(lines(version.out).at(0), "zavri-get " + VERSION);

    TestServer server;
    // 3 << 20 is 3,145,728 bytes. The size and the 7 must be the same in the content_sha256 call
    // below, or the digests differ.
    server.serve("/file.bin", 3 << 20, 7);
    TempDir home{"zavri-package-home"};
    const fs::path dest = home / "file.bin";
    const auto r = Process::run(bin("zavri-get"), {server.url("/file.bin"), dest.string()}, {{"HOME", home.str()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Sha256::of_file(dest), TestServer::content_sha256(3 << 20, 7));
}

TEST_F(Package, ZavriFromThePackageSaysItsVersion)
{
    TempDir home{"zavri-package-home"};
    // Qt's offscreen platform lets the program start on a machine without a display.
    const auto r = Process::run(bin("zavri"), {"--version"}, {{"HOME", home.str()}, {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "zavri " + VERSION + "\n");
}

TEST_F(Package, EveryBrowserFindsAManifestNamingTheInstalledHost)
{
    const std::vector<BrowserHostTarget> targets = system_browser_host_targets(root() / "etc", root() / "usr" / "lib");
    // Only the size of the per-user list is used, so the home path is arbitrary. A browser added
    // to one list but not the other stops the test here.
    ASSERT_EQ(targets.size(), browser_host_targets("/home/someone").size()) << "a browser without a system manifest";
    std::set<std::string> etc_files;
    for (const BrowserHostTarget& t : targets) {
        SCOPED_TRACE(t.browser);
        // symlink_status does not follow links, so a symlink in place of the manifest fails even
        // if its target exists.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(t.manifest))) << t.manifest;
        const auto m = nlohmann::json::parse(read_bytes(t.manifest));
        EXPECT_EQ(m["name"], NATIVE_HOST_NAME);
        // This is the path after installation, not the one in the temporary root, so the host's
        // presence in the package is checked separately after the loop.
        EXPECT_EQ(m["path"], "/usr/bin/zavri-host");
        EXPECT_EQ(m["type"], "stdio");
        // Firefox manifests name their callers in allowed_extensions, the others in
        // allowed_origins. Each manifest must have its own key and lack the other.
        EXPECT_EQ(m.contains("allowed_extensions"), t.firefox);
        EXPECT_EQ(m.contains("allowed_origins"), !t.firefox);
        // Browsers run as ordinary users, so a manifest readable only by its owner would be
        // useless to them.
        EXPECT_EQ(fs::status(t.manifest).permissions() & fs::perms::others_read, fs::perms::others_read);
        // fs::relative gives "etc/..." without a leading slash; adding one gives the absolute form
        // that conffiles uses. Manifests under /usr/lib are left out of the set.
        const std::string rel = "/" + fs::relative(t.manifest, root()).string();
        if (rel.rfind("/etc/", 0) == 0)
            etc_files.insert(rel);
    }
    EXPECT_TRUE(fs::is_regular_file(root() / "usr" / "bin" / "zavri-host"));

    // dpkg keeps an admin's edits to files under /etc only when they are
    // listed as conffiles.
    const fs::path control = built->dir / "control";
    ASSERT_EQ(run_tool({"dpkg-deb", "-e", built->deb.string(), control.string()}).exit_code, 0);
    const std::vector<std::string> conffiles = lines(read_bytes(control / "conffiles"));
    // Equality works both ways: a manifest under /etc that is not listed fails, and so does a
    // listed file that is not one of these manifests. Order does not matter.
    EXPECT_EQ(std::set<std::string>(conffiles.begin(), conffiles.end()), etc_files);
}

TEST_F(Package, InstallWritesNothingIntoTheInstallingUsersHome)
{
    // Installed straight into a prefix (no DESTDIR), as `sudo cmake --install`
    // would: the host's manifests go under the prefix, none into the home.
    TempDir home{"zavri-package-home"};
    TempDir prefix{"zavri-package-prefix"};
    // CMake puts DESTDIR in front of install paths, so it is emptied here in case the calling
    // environment sets it.
    const auto r = Process::run("/usr/bin/env", {"cmake", "--install", ZAVRI_BUILD_DIR, "--prefix", prefix.str()},
                                {{"HOME", home.str()}, {"DESTDIR", ""}}, 300s);
    // Must come before the home check, since an install that failed early would leave the home
    // empty too.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(home.path()));
    for (const BrowserHostTarget& t : system_browser_host_targets(prefix / "etc", prefix / "lib")) {
        ASSERT_TRUE(fs::is_regular_file(t.manifest)) << t.manifest;
        // The manifest has to follow the chosen prefix; one with /usr/bin fixed in it would pass
        // the package test but fail here.
        EXPECT_EQ(nlohmann::json::parse(read_bytes(t.manifest))["path"], (prefix / "bin" / "zavri-host").string());
    }
}
