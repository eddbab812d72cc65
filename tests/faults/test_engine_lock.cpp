// One engine per download: a second engine for a download that is running, in
// another process or beside the window's engine, must fail at once and touch
// nothing, or both would append to the same partial files.

#include "faults/FaultSupport.h"

#include "core/DownloadEngine.h"
#include "core/HttpClient.h"

#include <atomic>
#include <csignal>
#include <thread>

using namespace zavri;
using namespace zavri::test;

namespace {

constexpr std::int64_t SIZE = 16 * 1024 * 1024 + 64 * 1024;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::string> lock_files(const fs::path& parts_dir)
{
    std::vector<std::string> out;
    for (const auto& [name, size] : tree(parts_dir))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0)
            out.push_back(name);
    return out;
}

} // namespace

TEST(EngineLock, SecondProcessForTheSameDownloadFailsAndTouchesNothing)
{
    TestServer server;
    server.serve("/f.bin", SIZE, 11);
    server.update("/f.bin", [](Resource& r) { r.rate = 4 * 1024 * 1024; });
    Sandbox box;
    const std::string url = server.url("/f.bin");
    const std::string dest = (box.downloads / "f.bin").string();
    const fs::path root = box.parts_root(url, dest);

    auto first = box.start({"-q", "-c", "2", url, dest});
    // Bytes in the partial file: the record that claims them comes later.
    ASSERT_TRUE(wait_until([&] { return size_or_zero(dest + ".zavri.part") > 0; }, 20s)) << first->err();
    // Hold the first one still so that the files can be compared around the second.
    first->send_signal(SIGSTOP);
    std::this_thread::sleep_for(200ms);
    const auto parts_before = tree(root);
    const auto downloads_before = tree(box.downloads.path());
    const int requests_before = server.request_count("/f.bin");

    const auto started = std::chrono::steady_clock::now();
    const auto second = box.run({"-q", "-c", "2", url, dest}, 30s);
    EXPECT_EQ(second.exit_code, EXIT_LOCAL_FILE) << describe(second);
    EXPECT_NE(second.err.find("This download is already running in another ZAVRI process"), std::string::npos)
        << second.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(server.request_count("/f.bin"), requests_before) << "the second run sent requests";
    EXPECT_EQ(tree(root), parts_before);
    EXPECT_EQ(tree(box.downloads.path()), downloads_before);

    first->send_signal(SIGCONT);
    ASSERT_EQ(first->wait(60s), 0) << first->err();
    EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, 11));
    EXPECT_TRUE(lock_files(box.parts_dir()).empty());

    // The download is free again once the first one has ended.
    const auto again = box.run({"-q", "-c", "2", url, dest}, 60s);
    EXPECT_EQ(again.exit_code, 0) << describe(again);
}

// The window names its parts directory after the history id and may have been
// given the folder while zavri-get was given the file path: different parts
// directories, the same temporary files beside the destination.
TEST(EngineLock, WindowEngineAndProcessForTheSameDestinationExcludeEachOther)
{
    http_global_init();
    TestServer server;
    server.serve("/g.bin", SIZE, 12);
    server.update("/g.bin", [](Resource& r) { r.rate = 4 * 1024 * 1024; });
    Sandbox box;
    fs::create_directories(box.parts_dir());
    const std::string url = server.url("/g.bin");
    const fs::path dest = box.downloads / "g.bin";

    for (const int connections : {1, 2}) {
        SCOPED_TRACE("connections " + std::to_string(connections));
        std::error_code ec;
        fs::remove(dest, ec);
        server.clear_requests();

        std::atomic<bool> bytes{false}, done{false};
        std::string outcome;
        EngineCallbacks cb;
        cb.progress = [&](std::int64_t n, std::int64_t, double, double) {
            if (n > 0)
                bytes = true;
        };
        cb.completed = [&](const std::string&, double) { outcome = "completed"; done = true; };
        cb.failed = [&](ErrorKind, const std::string& m) { outcome = "failed: " + m; done = true; };
        cb.cancelled = [&] { outcome = "cancelled"; done = true; };
        DownloadEngine engine(7, url, box.downloads.str(), connections, cb,
                              EngineOptions{.parts_dir = box.parts_dir()});
        std::thread runner([&] { engine.run(); });
        ASSERT_TRUE(wait_until([&] { return bytes.load() || done.load(); }, 20s));
        engine.pause();
        std::this_thread::sleep_for(400ms); // the block in hand is written, then the gate holds
        // zavri-get's own parts directory (id 0) may be created, empty.
        const std::string cli_parts = DownloadEngine::parts_dir_name(0, url, dest.string());
        auto parts_before = tree(box.parts_dir());
        parts_before.erase(cli_parts);
        const auto downloads_before = tree(box.downloads.path());
        const auto transfers_before = transfer_ranges(server, "/g.bin").size();

        const auto second = box.run({"-q", "-c", std::to_string(connections), url, dest.string()}, 30s);
        EXPECT_EQ(second.exit_code, EXIT_LOCAL_FILE) << describe(second);
        EXPECT_NE(second.err.find("is already being downloaded by another ZAVRI process"), std::string::npos)
            << second.err;
        // The second run probes (it needs the file name) and then stops.
        EXPECT_EQ(transfer_ranges(server, "/g.bin").size(), transfers_before);
        auto parts_after = tree(box.parts_dir());
        parts_after.erase(cli_parts);
        EXPECT_EQ(parts_after, parts_before);
        EXPECT_EQ(tree(box.downloads.path()), downloads_before);

        engine.resume();
        runner.join();
        EXPECT_EQ(outcome, "completed");
        EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, 12));
        EXPECT_TRUE(lock_files(box.parts_dir()).empty());
    }
}
