// Crash and resume: zavri-get killed at random moments (also around the final
// replace) or interrupted, then run again. What the control file claims must
// be on disk, and the rerun must end with the right bytes and ask the server
// only for what was missing.
//
// ZAVRI_KILL_ITERATIONS sets the number of kills (bench/soak runs many),
// ZAVRI_KILL_SEED the random seed.

#include "faults/FaultSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

using namespace zavri;
using namespace zavri::test;

namespace {

int env_int(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

bool wait_for_bytes(const fs::path& root, const fs::path& dest, std::int64_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (claimed_ranges(root, dest, size).size() > 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Waits until every byte is claimed or the destination is in place: the
// moment of the final replace.
void wait_for_the_end(const fs::path& root, const fs::path& dest, std::int64_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(dest, ec) || claimed_ranges(root, dest, size).covers(size))
            return;
        std::this_thread::sleep_for(1ms);
    }
}

constexpr std::int64_t RATE = 24 * 1024 * 1024; // per request: a transfer lasts about a second

} // namespace

TEST(KillResume, RandomKillsThenResume)
{
    const int iterations = env_int("ZAVRI_KILL_ITERATIONS", 20);
    const unsigned seed = static_cast<unsigned>(env_int("ZAVRI_KILL_SEED", 20261220));
    std::mt19937 random(seed);
    TestServer server;
    int passed = 0, at_end = 0;

    for (int i = 0; i < iterations; ++i) {
        // Modes in turn: one connection, several, and a kill around the final replace.
        const int mode = i % 3;
        const int connections = mode == 0 ? 1 : 2 + static_cast<int>(random() % 3);
        const std::int64_t size = (mode == 2 ? 32 : 16) * 1024 * 1024 + 1 + static_cast<std::int64_t>(random() % 200000);
        const std::uint64_t content_seed = 1000 + static_cast<std::uint64_t>(i);
        const std::string path = "/k" + std::to_string(i) + ".bin";
        server.serve(path, size, content_seed);
        if (mode != 2)
            server.update(path, [](Resource& r) { r.rate = RATE; });
        Sandbox box;
        const std::string url = server.url(path);
        const fs::path dest = box.downloads / "k.bin";
        const fs::path root = box.parts_root(url, dest.string());
        const std::vector<std::string> args{"-c", std::to_string(connections), url, dest.string()};
        std::string where = "iteration " + std::to_string(i) + " (seed " + std::to_string(seed) + ", mode " +
                            std::to_string(mode) + ", connections " + std::to_string(connections) + ")";
        SCOPED_TRACE(where);

        int killed_exit = -1;
        {
            auto p = box.start(args);
            if (mode == 2) {
                wait_for_the_end(root, dest, size, 60s);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1300));
            }
            p->send_signal(SIGKILL);
            killed_exit = p->wait(30s).value_or(-1);
        }
        fs::path merging = dest;
        merging += ".zavri.merging";
        if (mode == 2 && killed_exit != 0)
            ++at_end;
        // A kill may come after the end; then there is nothing left to check.
        const bool finished_before_kill = killed_exit == 0;

        bool ok = true;
        if (!finished_before_kill) {
            const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
            expect_partial_data_sound(root, dest, size, content_seed);
            const auto expected = missing_ranges(root, dest, size, connections);
            // The killed run's answers may still be writing into their dead
            // sockets; their bytes must not count as the rerun's.
            const auto drained = std::chrono::steady_clock::now() + 10s;
            while (server.active_requests() > 0 && std::chrono::steady_clock::now() < drained)
                std::this_thread::sleep_for(10ms);
            server.clear_requests();
            server.update(path, [](Resource& r) { r.rate = 0; });
            const auto rerun = box.run({"-q", "-c", std::to_string(connections), url, dest.string()}, 120s);
            EXPECT_EQ(rerun.exit_code, 0) << describe(rerun);
            ok = ok && rerun.exit_code == 0;
            const auto asked = transfer_ranges(server, path);
            expect_asked_exactly(asked, expected, size);
            // And the server sent at least that, besides the probe's one byte.
            // (A connection whose rest was taken over by another may have been
            // sent a little past its new end before it hung up.)
            const std::int64_t sent = server.bytes_sent(path), wanted = expected.size();
            EXPECT_GE(sent, wanted);
            ok = ok && ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() ==
                           failures_before && sent >= wanted;
        }
        const bool right = sha_of(dest) == TestServer::content_sha256(size, content_seed);
        EXPECT_TRUE(right) << "the destination holds other bytes";
        ok = ok && right;
        std::error_code ec;
        EXPECT_FALSE(fs::exists(dest.string() + ".zavri.part", ec));
        EXPECT_FALSE(fs::exists(merging, ec));
        EXPECT_FALSE(fs::exists(root, ec)) << "the parts directory survived the completion";
        if (ok)
            ++passed;
        server.set(path, Resource{}); // drop the resource's state
    }
    std::printf("kill-and-resume: %d passed of %d (%d killed around the final replace, seed %u)\n", passed,
                iterations, at_end, seed);
    EXPECT_EQ(passed, iterations);
}

// SIGINT ends the run as interrupted (exit 130) with the partial data kept,
// and the next run continues from it.
TEST(KillResume, InterruptKeepsPartialDataAndTheRerunCompletes)
{
    TestServer server;
    const std::int64_t size = 16 * 1024 * 1024 + 300000;
    for (const int connections : {1, 3}) {
        SCOPED_TRACE("connections " + std::to_string(connections));
        const std::string path = "/i" + std::to_string(connections) + ".bin";
        server.serve(path, size, 77);
        // Slow enough that the record, written every few seconds, claims
        // bytes well before the end.
        server.update(path, [](Resource& r) { r.rate = 1024 * 1024; });
        Sandbox box;
        const std::string url = server.url(path);
        const fs::path dest = box.downloads / "i.bin";
        const fs::path root = box.parts_root(url, dest.string());
        auto p = box.start({"-c", std::to_string(connections), url, dest.string()});
        ASSERT_TRUE(wait_for_bytes(root, dest, size, 20s)) << p->err();
        p->send_signal(SIGINT);
        EXPECT_EQ(p->wait(15s), 130) << p->err();
        EXPECT_NE(p->err().find("interrupted"), std::string::npos) << p->err();
        EXPECT_FALSE(fs::exists(dest));
        expect_partial_data_sound(root, dest, size, 77);
        const auto expected = missing_ranges(root, dest, size, connections);
        EXPECT_GT(claimed_ranges(root, dest, size).size(), 0);

        server.clear_requests();
        server.update(path, [](Resource& r) { r.rate = 0; });
        const auto rerun = box.run({"-q", "-c", std::to_string(connections), url, dest.string()});
        EXPECT_EQ(rerun.exit_code, 0) << describe(rerun);
        expect_asked_exactly(transfer_ranges(server, path), expected, size);
        EXPECT_EQ(sha_of(dest), TestServer::content_sha256(size, 77));
    }
}

// SIGINT and SIGTERM act at once while the server sends nothing, over one
// connection or several, long before the read time-out would end the run.
TEST(KillResume, SignalDuringAStallEndsAtOnce)
{
    TestServer server;
    const std::int64_t size = 40 * 1024 * 1024;
    struct Case {
        int connections;
        int signal;
    };
    for (const Case c : {Case{1, SIGINT}, Case{3, SIGTERM}}) {
        SCOPED_TRACE("connections " + std::to_string(c.connections));
        const std::string path = "/q" + std::to_string(c.connections) + ".bin";
        server.serve(path, size, 78);
        server.update(path, [](Resource& r) {
            r.stall_after = 1024 * 1024 + 1000;
            r.stall_for = 60s;
            r.stall_when = match::not_probe();
        });
        Sandbox box;
        const std::string url = server.url(path);
        const fs::path dest = box.downloads / "q.bin";
        auto p = box.start({"-c", std::to_string(c.connections), "--read-timeout", "30", url, dest.string()});
        ASSERT_TRUE(wait_for_bytes(box.parts_root(url, dest.string()), dest, size, 20s)) << p->err();
        std::this_thread::sleep_for(300ms); // into the stall
        const auto sent = std::chrono::steady_clock::now();
        p->send_signal(c.signal);
        EXPECT_EQ(p->wait(15s), 130) << p->err();
        // Seen within half a second; the margin is for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
        EXPECT_NE(p->err().find("interrupted"), std::string::npos) << p->err();
    }
}

// A kill just after another connection took over part of a slow one's range:
// what the record claims is on disk, and the rerun asks for the rest only.
TEST(KillResume, KillDuringASplit)
{
    TestServer server;
    const std::int64_t size = 24 * 1024 * 1024 + 4321;
    const std::string path = "/split.bin";
    server.serve(path, size, 79);
    server.update(path, [](Resource& r) {
        r.rate = 6 * 1024 * 1024;
        r.slow_after = 512 * 1024; // the first transfer request slows to a trickle
        r.slow_rate = 64 * 1024;
        // The first of three equal pieces.
        r.slow_when = match::range("bytes=0-" + std::to_string((24 * 1024 * 1024 + 4321) / 3 - 1));
    });
    Sandbox box;
    const std::string url = server.url(path);
    const fs::path dest = box.downloads / "split.bin";
    const fs::path root = box.parts_root(url, dest.string());
    auto p = box.start({"-c", "3", url, dest.string()});
    // Wait for a request that starts inside the slow one's range: a split.
    const auto split_seen = [&] {
        for (const auto& r : transfer_ranges(server, path)) {
            const auto [s, e] = range_of_header(r, size);
            if (s > 0 && s < size / 3)
                return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!split_seen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(split_seen()) << p->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    p->send_signal(SIGKILL);
    p->wait(30s);

    expect_partial_data_sound(root, dest, size, 79);
    const auto expected = missing_ranges(root, dest, size, 3);
    const auto drained = std::chrono::steady_clock::now() + 10s;
    while (server.active_requests() > 0 && std::chrono::steady_clock::now() < drained)
        std::this_thread::sleep_for(10ms);
    server.clear_requests();
    server.update(path, [](Resource& r) {
        r.rate = 0;
        r.slow_after = -1;
    });
    const auto rerun = box.run({"-q", "-c", "3", url, dest.string()});
    EXPECT_EQ(rerun.exit_code, 0) << describe(rerun);
    expect_asked_exactly(transfer_ranges(server, path), expected, size);
    EXPECT_EQ(sha_of(dest), TestServer::content_sha256(size, 79));
}
