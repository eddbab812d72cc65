// zavri-get: fetch one URL with the download engine, from a terminal or a script.
//
// Exit status: 0 done, 1 failed, 2 bad usage, 130 interrupted (partial data kept).

#include "core/DownloadEngine.h"
#include "core/HttpClient.h"
#include "core/ThreadPool.h"
#include "core/text_format.h"
#include "core/config.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <io.h>
#define ZAVRI_ISATTY _isatty
#define ZAVRI_FILENO _fileno
#else
#include <unistd.h>
#define ZAVRI_ISATTY isatty
#define ZAVRI_FILENO fileno
#endif

namespace {

std::atomic<int> g_signals{0};

extern "C" void on_signal(int)
{
    if (g_signals.fetch_add(1) >= 1)
        std::_Exit(130); // a second signal: leave at once
}

const char* USAGE =
    "Usage: zavri-get [-c N | --connections N] [-q | --quiet]\n"
    "                 [--connect-timeout S] [--read-timeout S] [--ca-file PEM] URL [DEST]\n"
    "\n"
    "Fetches URL into DEST (a file path or an existing folder; default: the current\n"
    "folder), over N parallel connections when the server allows it (0 = Auto, the\n"
    "default; at most 64). Running the same URL and DEST again continues from the\n"
    "partial data. Prints the final file path on success.\n";

std::optional<double> parse_seconds(const char* text)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!end || *end || !(v > 0) || !std::isfinite(v))
        return std::nullopt;
    return v;
}

struct Progress {
    std::mutex mutex;
    std::int64_t done = 0, total = 0;
    double speed = 0, eta = 0;
    bool fresh = false;
};

} // namespace

int main(int argc, char** argv)
{
    int connections = 0;
    bool quiet = false;
    zavri::NetworkOptions network;
    std::string url, dest;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zavri-get: %s needs a value\n%s", a.c_str(), USAGE);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "-c" || a == "--connections") {
            const char* v = value();
            char* end = nullptr;
            const long n = std::strtol(v, &end, 10);
            if (!*v || *end || n < 0 || n > 64) {
                std::fprintf(stderr, "zavri-get: connections must be 0 (Auto) to 64\n%s", USAGE);
                return 2;
            }
            connections = static_cast<int>(n);
        } else if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else if (a == "--connect-timeout" || a == "--read-timeout") {
            const auto s = parse_seconds(value());
            if (!s) {
                std::fprintf(stderr, "zavri-get: %s takes a number of seconds\n%s", a.c_str(), USAGE);
                return 2;
            }
            const auto ms = std::chrono::milliseconds(static_cast<long long>(*s * 1000));
            (a == "--connect-timeout" ? network.connect_timeout : network.read_timeout) = ms;
        } else if (a == "--ca-file") {
            network.ca_file = value();
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "zavri-get: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else if (positional == 0) {
            url = a;
            ++positional;
        } else if (positional == 1) {
            dest = a;
            ++positional;
        } else {
            std::fprintf(stderr, "zavri-get: too many arguments\n%s", USAGE);
            return 2;
        }
    }
    if (url.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (dest.empty())
        dest = std::filesystem::current_path().string();

    zavri::AppPaths paths;
    try {
        paths = zavri::prepare_app_paths();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zavri-get: %s\n", e.what());
        return 1;
    }
    zavri::http_global_init();

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    const bool tty = !quiet && ZAVRI_ISATTY(ZAVRI_FILENO(stderr));
    Progress progress;
    std::mutex out_mutex;
    std::string final_path, failure;
    enum class End { None, Completed, Failed, Cancelled };
    std::atomic<End> end{End::None};
    bool line_shown = false;

    const auto clear_line = [&] {
        if (line_shown) {
            std::fputs("\r\033[K", stderr);
            line_shown = false;
        }
    };

    zavri::EngineCallbacks cb;
    cb.status = [&](const std::string& text) {
        if (quiet)
            return;
        std::lock_guard<std::mutex> guard(out_mutex);
        clear_line();
        std::fprintf(stderr, "%s\n", text.c_str());
    };
    cb.progress = [&](std::int64_t done, std::int64_t total, double speed, double eta) {
        std::lock_guard<std::mutex> guard(progress.mutex);
        progress.done = done;
        progress.total = total;
        progress.speed = speed;
        progress.eta = eta;
        progress.fresh = true;
    };
    cb.completed = [&](const std::string& path, double) {
        final_path = path;
        end = End::Completed;
    };
    cb.failed = [&](const std::string& message) {
        failure = message;
        end = End::Failed;
    };
    cb.cancelled = [&] { end = End::Cancelled; };

    // Id 0 is never a history id, so these parts directories never meet the window's.
    std::shared_ptr<zavri::DownloadEngine> engine;
    try {
        engine = std::make_shared<zavri::DownloadEngine>(0, url, dest, connections, cb,
                                                        zavri::EngineOptions{.parts_dir = paths.PARTS_DIR, .network = network});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zavri-get: %s\n", e.what());
        return 1;
    }

    // The end of the run wakes the loop at once; the 50 ms steps only pace the
    // signal check and the progress line.
    std::mutex finished_mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::thread worker([&] {
        zavri::set_current_thread_name("zavri-0");
        engine->run();
        std::lock_guard<std::mutex> guard(finished_mutex);
        finished = true;
        finished_cv.notify_all();
    });

    bool cancel_sent = false;
    auto last_draw = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(finished_mutex);
            if (finished_cv.wait_for(guard, std::chrono::milliseconds(50), [&] { return finished; }))
                break;
        }
        if (g_signals.load() && !cancel_sent) {
            engine->cancel();
            cancel_sent = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (tty && now - last_draw >= std::chrono::milliseconds(200)) {
            last_draw = now;
            std::int64_t done, total;
            double speed, eta;
            {
                std::lock_guard<std::mutex> guard(progress.mutex);
                if (!progress.fresh)
                    continue;
                done = progress.done;
                total = progress.total;
                speed = progress.speed;
                eta = progress.eta;
            }
            std::lock_guard<std::mutex> guard(out_mutex);
            if (total > 0)
                std::fprintf(stderr, "\r\033[K%s / %s  %5.1f%%  %s/s  %s", zavri::size_text(double(done)).c_str(),
                             zavri::size_text(double(total)).c_str(), 100.0 * double(done) / double(total),
                             zavri::size_text(speed).c_str(), zavri::eta_text(eta).c_str());
            else
                std::fprintf(stderr, "\r\033[K%s  %s/s", zavri::size_text(double(done)).c_str(), zavri::size_text(speed).c_str());
            std::fflush(stderr);
            line_shown = true;
        }
    }
    worker.join();
    {
        std::lock_guard<std::mutex> guard(out_mutex);
        clear_line();
    }

    int rc = 1;
    switch (end.load()) {
    case End::Completed:
        std::fprintf(stdout, "%s\n", final_path.c_str());
        rc = 0;
        break;
    case End::Failed:
        std::fprintf(stderr, "zavri-get: %s\n", failure.c_str());
        rc = 1;
        break;
    case End::Cancelled:
        if (!quiet)
            std::fprintf(stderr, "zavri-get: interrupted; partial data kept, run again to continue\n");
        rc = 130;
        break;
    case End::None:
        std::fprintf(stderr, "zavri-get: the download ended without a result\n");
        rc = 1;
        break;
    }
    std::fflush(nullptr);
    // Segment workers are detached; do not run static destructors beneath them.
    std::_Exit(rc);
}
