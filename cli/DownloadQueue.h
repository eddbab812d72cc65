#pragma once
// Runs zavri-get's downloads, a few at once, each with an engine and a thread
// of its own, all drawing on one connection pool, and reports them through a
// Reporter. A download that has ended keeps only its result. Threads: run() on
// the main thread; the engines' callbacks on engine and segment threads;
// mutex_ guards every job's state between them.

#include "cli/checksum.h"
#include "core/DownloadEngine.h"
#include "core/ErrorKind.h"
#include "core/NetworkOptions.h"
#include "core/RetryPolicy.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zavri {
class ConnectionPool;
class HostConnectionLimiter;
}

namespace zavri::cli {

class Reporter;

struct QueueItem {
    std::string url;
    std::string dest;                 // a file path, or a folder the engine names the file in
    std::optional<Checksum> checksum; // checked before the file takes its name
    NetworkOptions network;           // headers, cookies and credentials for this URL
};

struct QueueSettings {
    int jobs = 3;
    int connections = 0;
    std::filesystem::path parts_dir;
    std::int64_t max_bytes_per_sec = 0;
    ExistingFilePolicy existing = ExistingFilePolicy::Default;
    std::shared_ptr<HostConnectionLimiter> host_limiter;
    // The run's warm connections; null: the queue makes one on host_limiter.
    std::shared_ptr<ConnectionPool> connection_pool;
    // With a list, a download without its own digest is checked against the
    // list's entry for its file name, if there is one.
    std::optional<std::vector<ListedChecksum>> checksum_list;
    bool json = false;
    bool json_ascii = false;
    std::size_t terminal_width = 80; // for the live line of several downloads
    // How many interrupts arrived; the queue stops once it is above 0.
    std::function<int()> interrupts = [] { return 0; };
    // Whether standard output is gone without a write having failed yet
    // (the reader of a pipe has left); the queue then stops as on a failed
    // write.
    std::function<bool()> output_closed = [] { return false; };
    // Which failed downloads run again and when: a new engine resumes from
    // the record the failed one left. retries 0: none.
    RetryPolicy retry = RetryPolicy{.retries = 0};
    // -v: each request's account on standard error.
    bool verbose = false;
};

class DownloadQueue {
public:
    DownloadQueue(std::vector<QueueItem> items, QueueSettings settings, Reporter& reporter);
    ~DownloadQueue();
    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;

    // Runs every download to its end and returns the exit status: 0 when all
    // completed, 130 after an interrupt, 23 once standard output cannot be
    // written (every download stopped, its data kept), else the code of the
    // first failed download in input order.
    int run();

private:
    struct Job;
    void start(Job& job);
    void finish(Job& job);
    // The job thread: runs the engine, and again after each failure the
    // retry policy lets pass, until it ends for good or the queue stops.
    void run_job(Job& job);
    // Makes the job's engine for its next attempt; false (the job failed)
    // when it cannot be made.
    bool make_engine(Job& job);
    void verify(Job& job, const std::filesystem::path& partial);
    void draw_progress();
    // Takes a destination for the job; throws DownloadError when an earlier
    // download of this run has it, whose file would otherwise be overwritten
    // (or whose partial data would be shared).
    void claim(Job& job, const std::string& destination);
    EngineCallbacks callbacks(Job& job);

    std::vector<std::unique_ptr<Job>> jobs_;
    QueueSettings settings_;
    Reporter& reporter_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_result_ = 0; // the first job whose result line is not out yet
    // The downloads whose engine has ended and that finish() has not taken yet.
    std::vector<Job*> finished_;
    // Every destination of the run, as a 64-bit digest of its absolute path
    // -> the number of the download holding it: a long list keeps 16 bytes a
    // file, not the path. Two paths with one digest (about 1 in 10^9 over
    // 100,000 files) make the later download refused, never overwritten.
    std::unordered_map<std::uint64_t, int> claimed_;
    bool stopping_ = false; // an interrupt or a closed standard output: no new attempt starts
};

} // namespace zavri::cli
