// Speed limits measured: the engine against the local test server with a
// limit, the achieved rate over a window after a short start. Driven by
// bench/rate; prints one line of key=value figures per scenario.
//
//   rate_probe own RATE CONNECTIONS SECONDS      one download, its own limit
//   rate_probe shared RATE DOWNLOADS SECONDS     several, one limit over all
//   rate_probe change RATE1 RATE2 SECONDS        one download, its limit changed
//                                                halfway: each half measured
#include "core/DownloadEngine.h"
#include "core/HttpClient.h"
#include "core/RateLimiter.h"
#include "core/config.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zavri;
using Clock = std::chrono::steady_clock;

namespace {

// Slept through once the last download is started, so that the measured window leaves out
// connection setup and the first reads.
constexpr auto WARM_UP = std::chrono::seconds(2);

// One download under measurement. The counter is shared with the engine's progress callback, which
// stores to it outside the main thread while main reads it, hence an atomic behind a shared_ptr.
// The thread has to be joined through finish() before a Run is destroyed, since destroying a
// joinable std::thread ends the process.
struct Run {
    std::shared_ptr<DownloadEngine> engine;
    std::shared_ptr<std::atomic<std::int64_t>> done = std::make_shared<std::atomic<std::int64_t>>(0);
    std::thread thread;
};

// The counters are read one after another while the downloads go on, so the sum is no exact
// snapshot; over a window of seconds that matters little.
std::int64_t total_done(const std::vector<Run>& runs)
{
    std::int64_t sum = 0;
    for (const Run& r : runs)
        sum += r.done->load();
    return sum;
}

// Bytes per second over `seconds`, sampled from the engines' progress.
double rate_over(const std::vector<Run>& runs, double seconds)
{
    const auto t0 = Clock::now();
    const std::int64_t d0 = total_done(runs);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::int64_t d1 = total_done(runs);
    // Divided by the time that really passed, as the sleep may overrun: 10,500,000 bytes in 1.05 s
    // are 10,000,000 bytes/s.
    return double(d1 - d0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<Run> start(test::TestServer& server, const test::TempDir& dir, int downloads, int connections,
                       std::int64_t own_rate, const std::shared_ptr<RateLimiter>& shared)
{
    std::vector<Run> runs(static_cast<std::size_t>(downloads));
    for (int i = 0; i < downloads; ++i) {
        const std::string name = "/f" + std::to_string(i) + ".bin";
        // Each file is 4 GiB, which lasts about 43 s at 100 MB/s; a window reaching past its end
        // would count idle time.
        server.serve(name, 4LL << 30, static_cast<std::uint64_t>(i + 1));
        EngineOptions options;
        options.parts_dir = dir.path() / "parts";
        options.max_bytes_per_sec = own_rate;
        options.shared_rate_limiter = shared;
        EngineCallbacks cb;
        auto done = runs[static_cast<std::size_t>(i)].done;
        cb.progress = [done](std::int64_t downloaded, std::int64_t, double, double) { done->store(downloaded); };
        Run& r = runs[static_cast<std::size_t>(i)];
        r.engine = std::make_shared<DownloadEngine>(i + 1, server.url(name), (dir.path() / name.substr(1)).string(),
                                                    connections, cb, options);
        // The thread holds its own shared_ptr to the engine, not a reference into runs.
        r.thread = std::thread([e = r.engine] { e->run(); });
    }
    std::this_thread::sleep_for(WARM_UP);
    return runs;
}

void finish(std::vector<Run>& runs)
{
    // All engines are cancelled before the first join, so that they wind down side by side;
    // otherwise the later ones would go on downloading during the earlier joins.
    for (Run& r : runs)
        r.engine->cancel();
    for (Run& r : runs)
        r.thread.join();
}

void report(const char* scenario, double limit, double achieved, double seconds)
{
    // A limit of 1,000,000 with 1,020,000 achieved prints error_pct=+2.00; a negative figure is a
    // rate below the limit.
    std::printf("scenario=%s limit_bps=%.0f achieved_bps=%.0f seconds=%.1f error_pct=%+.2f\n", scenario, limit,
                achieved, seconds, (achieved / limit - 1.0) * 100.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: rate_probe own|shared|change A B SECONDS\n");
        return 2;
    }
    http_global_init();
    const std::string mode = argv[1];
    const double a = std::atof(argv[2]);
    const double b = std::atof(argv[3]);
    const double seconds = std::atof(argv[4]);
    test::TestServer server;
    const test::TempDir dir{"zavri-rate"};
    if (mode == "own") {
        auto runs = start(server, dir, 1, static_cast<int>(b), static_cast<std::int64_t>(a), nullptr);
        report("own", a, rate_over(runs, seconds), seconds);
        finish(runs);
    } else if (mode == "shared") {
        auto shared = std::make_shared<RateLimiter>(static_cast<std::int64_t>(a));
        // B is the number of downloads here, each with 4 connections; their summed rate is held
        // against A.
        auto runs = start(server, dir, static_cast<int>(b), 4, 0, shared);
        report("shared", a, rate_over(runs, seconds), seconds);
        finish(runs);
    } else if (mode == "change") {
        auto runs = start(server, dir, 1, 4, static_cast<std::int64_t>(a), nullptr);
        // With SECONDS 20 each half is measured for 10 s; the settling second belongs to neither.
        report("change-before", a, rate_over(runs, seconds / 2), seconds / 2);
        runs[0].engine->set_rate_limit(static_cast<std::int64_t>(b));
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the change settles
        report("change-after", b, rate_over(runs, seconds / 2), seconds / 2);
        finish(runs);
    } else {
        return 2;
    }
    return 0;
}
