/*
 * Runs a list of downloads, a limited number at a time, each on a thread of its own that also
 * waits out and repeats failed attempts. The engines' callbacks store progress and outcome in the
 * download's Job under mutex_, and a thread that is done puts its Job on finished_ and signals
 * changed_. The loop in run() starts downloads, collects the ended ones, joins and reports them,
 * and draws the progress line in between. An interrupt or a closed output stops further starts and
 * cancels the engines, after which the loop waits for the running threads. Calls to the reporter
 * are made without mutex_ held.
 */
#include "cli/DownloadQueue.h"

#include "cli/Reporter.h"
#include "cli/exit_codes.h"
#include "cli/json_events.h"
#include "cli/progress_line.h"
#include "cli/proxy_option.h"
#include "cli/verbose_trace.h"
#include "core/SpeedMeter.h"
#include "core/DownloadCancelled.h"
#include "core/ConnectionPool.h"
#include "core/DownloadError.h"
#include "core/DownloadStatus.h"
#include "core/ThreadPool.h"
#include "core/utf8_path.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace fs = std::filesystem;

namespace zavri::cli {

namespace {

using Clock = std::chrono::steady_clock;

// --json segment lines: at most one per segment in this interval, and always
// the one that completes it. The engine already paces progress events.
constexpr auto SEGMENT_JSON_INTERVAL = std::chrono::milliseconds(150);

} // namespace

// One item of the list and what became of it. Callbacks and threads hold references to a Job, so
// it lives behind a unique_ptr in jobs_ and keeps its address.
struct DownloadQueue::Job {
    // Waiting until start(), then Running; Finished once the Job is on finished_, and Reported
    // after finish() has joined its thread. Only Reported downloads count as finished in the
    // progress line and release final paths.
    enum class State { Waiting, Running, Finished, Reported };
    enum class End { None, Completed, Failed, Cancelled };

    int number = 0;
    QueueItem item;
    std::shared_ptr<DownloadEngine> engine;
    std::thread thread;
    // Guarded by the queue's mutex_:
    State state = State::Waiting;
    // The outcome of the latest attempt: make_engine() sets it back to None, so a failure that is
    // retried leaves no trace in the final result.
    End end = End::None;
    std::string final_path;
    std::string failure;
    std::optional<ErrorKind> kind;
    TransferProgress progress;
    // The speed drawn is measured here, between the engine's events too, so
    // that a stalled download's line falls to 0.
    SpeedMeter meter;
    bool has_progress = false;
    // When the last --json line of each segment went out, by segment index.
    std::map<int, Clock::time_point> segment_json_at;
};

DownloadQueue::DownloadQueue(std::vector<QueueItem> items, QueueSettings settings, Reporter& reporter)
    : settings_(std::move(settings)), reporter_(reporter)
{
    if (!settings_.connection_pool) {
        // Enough waiting connections for every running download's, so that
        // the next ones start warm; a bound, so that a long list to many
        // servers keeps few descriptors open.
        const int per_job = std::max(1, settings_.connections);
        // 3 jobs with 8 connections give 24; 1 job with 1 connection is raised to 4, and 50 jobs
        // with 16 connections, 800, are cut to 256.
        const int idle = std::clamp(settings_.jobs * per_job, 4, 256);
        settings_.connection_pool = std::make_shared<ConnectionPool>(settings_.host_limiter, idle);
    }
    int number = 0;
    for (auto& item : items) {
        auto job = std::make_unique<Job>();
        // Numbers start at 1 and follow the input order; they name the download in every message.
        job->number = ++number;
        job->item = std::move(item);
        job->progress.number = job->number;
        jobs_.push_back(std::move(job));
    }
}

// Joins whatever run() did not, since destroying a joinable std::thread ends the process. Nothing
// is cancelled here, so this waits until such a download ends by itself.
DownloadQueue::~DownloadQueue()
{
    for (auto& job : jobs_)
        if (job->thread.joinable())
            job->thread.join();
}

// Builds the engine's callbacks for one attempt. They run while the engine works and refer to the
// queue and the Job, both of which must outlive the engine's run; finish() therefore joins the
// thread before it clears anything.
EngineCallbacks DownloadQueue::callbacks(Job& job)
{
    const JsonEvents json{settings_.json_ascii};
    const int n = job.number;
    EngineCallbacks cb;
    cb.path_changed = [this, json, n, &job](const std::string& path) {
        // Claimed before the path is announced: if another download has it, claim() throws out of
        // the callback and no path line is written.
        claim(job, path);
        if (settings_.json)
            reporter_.json(json.path(n, path));
    };
    cb.probed = [this, json, n, url = job.item.url](const ProbeResult& probe) {
        if (settings_.json)
            reporter_.json(json.probed(n, url, probe));
    };
    cb.status = [this, json, n](const std::string& text) {
        if (settings_.json)
            reporter_.json(json.status(n, text));
        reporter_.status(n, text);
    };
    cb.progress = [this, json, &job](std::int64_t done, std::int64_t total, double speed, double eta) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            job.progress.done = done;
            job.progress.total = total;
            job.progress.speed = speed;
            job.progress.eta = eta;
            // The meter gets the byte count with its arrival time, from which draw_progress()
            // works out a current speed even when no further events come.
            job.meter.add(Clock::now(), done);
            job.has_progress = true;
        }
        if (settings_.json)
            reporter_.json(json.progress(job.number, done, total, speed, eta));
    };
    if (settings_.json) {
        cb.segment = [this, json, &job](int index, std::int64_t done, std::int64_t expected) {
            const auto now = Clock::now();
            {
                std::lock_guard<std::mutex> guard(mutex_);
                auto [it, fresh] = job.segment_json_at.try_emplace(index, now);
                // A segment's first event and the one that completes it always pass. A dropped
                // event leaves the stored time alone, so the interval runs from the last line
                // written: after a line at 0 ms, an event at 100 ms is dropped and one at 160 ms
                // is written.
                if (!fresh && done < expected && now - it->second < SEGMENT_JSON_INTERVAL)
                    return;
                it->second = now;
            }
            reporter_.json(json.segment(job.number, index, done, expected));
        };
    }
    cb.completed = [this, json, &job](const std::string& path, double seconds) {
        if (settings_.json)
            reporter_.json(json.completed(job.number, path, seconds));
        std::lock_guard<std::mutex> guard(mutex_);
        job.end = Job::End::Completed;
        job.final_path = path;
    };
    // No --json line here, unlike completed and cancelled: run_job() may still retry, and finish()
    // writes the failure once it is final.
    cb.failed = [this, &job](ErrorKind kind, const std::string& message) {
        std::lock_guard<std::mutex> guard(mutex_);
        job.end = Job::End::Failed;
        job.failure = name_proxy_option(message);
        job.kind = kind;
    };
    cb.cancelled = [this, json, &job] {
        if (settings_.json)
            reporter_.json(json.cancelled(job.number));
        std::lock_guard<std::mutex> guard(mutex_);
        job.end = Job::End::Cancelled;
    };
    return cb;
}

// Called by the engine with the complete partial file before it replaces the destination; a throw
// from here makes the attempt fail. The item's own checksum goes before the list, and a name the
// list lacks is reported but accepted.
void DownloadQueue::verify(Job& job, const fs::path& partial)
{
    std::optional<Checksum> expected = job.item.checksum;
    if (!expected && settings_.checksum_list) {
        // The list is searched by the final file name, not by that of the partial file.
        const std::string name = path_utf8(utf8_path(job.engine->output_path()).filename());
        expected = find_listed(*settings_.checksum_list, name);
        if (!expected) {
            reporter_.status(job.number, name + " is not in the checksum list; not checked");
            return;
        }
    }
    if (!expected)
        return;
    const std::string label = algorithm_label(expected->algorithm);
    // The callback lets an interrupt break off the hashing of a large file; it ends as a
    // cancellation, not as a checksum failure.
    const std::string got = file_digest(partial, expected->algorithm, [this] {
        if (settings_.interrupts() > 0)
            throw DownloadCancelled();
    });
    if (got != expected->hex)
        throw DownloadError(ErrorKind::Checksum,
                            label + " mismatch: expected " + expected->hex + ", got " + got);
    reporter_.status(job.number, label + " checksum matches");
}

// Reserves a destination for one download and throws if another has it. Claims are kept after a
// download ends, so a later item cannot overwrite the file of an earlier one.
void DownloadQueue::claim(Job& job, const std::string& destination)
{
    std::error_code ec;
    // Made absolute and normalized as text, so that a.bin and sub/../a.bin meet; symbolic links
    // are not resolved.
    const std::string key = path_utf8(fs::absolute(utf8_path(destination), ec).lexically_normal());
    const std::uint64_t digest = std::hash<std::string>{}(key);
    std::lock_guard<std::mutex> guard(mutex_);
    const auto [it, fresh] = claimed_.try_emplace(digest, job.number);
    // The same download may claim its path again, as it does when start() and then path_changed
    // name it, or on a retry.
    if (!fresh && it->second != job.number) {
        job.kind = ErrorKind::LocalFile;
        throw DownloadError(ErrorKind::LocalFile, destination + " is the destination of download " +
                                                      std::to_string(it->second) + " as well");
    }
}

// Makes the engine for the first attempt and for every retry, as each attempt gets a new one.
// Returns false with the failure stored in the Job when that throws; the caller then has to put
// the Job on finished_.
bool DownloadQueue::make_engine(Job& job)
{
    EngineOptions options;
    options.parts_dir = settings_.parts_dir;
    options.network = job.item.network;
    if (settings_.verbose) {
        const std::string proxy = job.item.network.proxy;
        // The proxy is captured by value, so the trace does not depend on job.item, which finish()
        // clears.
        options.network.trace = [this, n = job.number, proxy](char kind, std::string_view line) {
            reporter_.trace(n, trace_line(kind, line, proxy));
        };
    }
    options.max_bytes_per_sec = settings_.max_bytes_per_sec;
    options.host_limiter = settings_.host_limiter;
    options.connection_pool = settings_.connection_pool;
    // DEST, dest= and -d's folder are all the user's own words: a file path
    // among them is typed, a folder takes the server's name.
    options.existing = settings_.existing;
    // Set only when there is something to check against, so that other downloads skip the step.
    if (job.item.checksum || settings_.checksum_list)
        options.verify_before_replace = [this, &job](const fs::path& partial) { verify(job, partial); };
    try {
        // Id 0 is never a history id, so these parts directories never meet the window's.
        auto engine = std::make_shared<DownloadEngine>(0, job.item.url, job.item.dest, settings_.connections,
                                                       callbacks(job), std::move(options));
        std::lock_guard<std::mutex> guard(mutex_);
        // The previous attempt's outcome is wiped together with the change of engine, under one
        // lock.
        job.end = Job::End::None;
        job.failure.clear();
        job.kind.reset();
        job.engine = std::move(engine);
        return true;
    } catch (const std::exception& e) {
        // The parts directory cannot be made.
        std::lock_guard<std::mutex> guard(mutex_);
        job.end = Job::End::Failed;
        job.failure = e.what();
        job.kind = ErrorKind::LocalFile;
        return false;
    }
}

// The body of a download's thread: run the engine, and while the retry policy grants a delay, wait
// and run a new one. Every way out of the loop leads to the end of the function, where the Job is
// handed to run().
void DownloadQueue::run_job(Job& job)
{
    set_current_thread_name("zavri-0");
    for (int retry = 1;; ++retry) {
        job.engine->run();
        std::optional<RetryPolicy::Delay> delay;
        std::string reason;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // A taken destination (LocalFile, as every local failure) never passes.
            if (job.end == Job::End::Failed && job.kind && !stopping_)
                delay = settings_.retry.delay_before(retry, *job.kind, job.engine->failure_http_status(),
                                                     job.engine->failure_retry_after());
            reason = job.failure;
        }
        if (!delay)
            break;
        // Milliseconds rounded up to whole seconds for the message: 1500 becomes 2, 2000 stays 2,
        // and 1 shows as 1 rather than 0. The wait itself uses the exact delay.
        const auto seconds = (delay->count() + 999) / 1000;
        const std::string text = retrying_text(seconds, retry, settings_.retry.retries, reason);
        if (settings_.json)
            reporter_.json(JsonEvents{settings_.json_ascii}.status(job.number, text));
        reporter_.status(job.number, text);
        const auto until = Clock::now() + *delay;
        bool stopped = false;
        {
            std::unique_lock<std::mutex> guard(mutex_);
            // Sleeps until the delay is over or run() sets stopping_ and signals; the predicate
            // keeps other signals on changed_, such as another download's end, from cutting the
            // delay short.
            stopped = changed_.wait_until(guard, until, [this] { return stopping_; });
        }
        if (stopped) {
            // No engine is running during the wait, so the cancelled callback cannot come and its
            // line is written here.
            if (settings_.json)
                reporter_.json(JsonEvents{settings_.json_ascii}.cancelled(job.number));
            std::lock_guard<std::mutex> guard(mutex_);
            job.end = Job::End::Cancelled;
            break;
        }
        if (!make_engine(job))
            break;
    }
    // State and list entry change under one lock, and the thread does not touch the Job
    // afterwards, so the join in finish() is short.
    std::lock_guard<std::mutex> guard(mutex_);
    job.state = Job::State::Finished;
    finished_.push_back(&job);
    changed_.notify_all();
}

// Called by run() on the main thread. Whether or not the download gets going, its Job reaches
// finished_ exactly once, which run() relies on to count down the running ones.
void DownloadQueue::start(Job& job)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        job.state = Job::State::Running;
    }
    bool made = false;
    try {
        // A folder is claimed once the engine has named the file in it.
        std::error_code ec;
        // A file path is claimed before any request is made, so that a duplicate fails at once.
        if (!fs::is_directory(utf8_path(job.item.dest), ec))
            claim(job, job.item.dest);
        made = make_engine(job);
    } catch (const std::exception& e) {
        // The destination is taken.
        std::lock_guard<std::mutex> guard(mutex_);
        job.end = Job::End::Failed;
        job.failure = e.what();
        job.kind = ErrorKind::LocalFile;
    }
    if (!made) {
        std::lock_guard<std::mutex> guard(mutex_);
        job.state = Job::State::Finished;
        // No signal is needed: run() is the caller and tests finished_ before it next waits.
        finished_.push_back(&job);
        return;
    }
    job.thread = std::thread([this, &job] { run_job(job); });
}

// Called by run() for each ended download, without mutex_ held: the thread may still need it to
// leave run_job(), and joining under it would deadlock.
void DownloadQueue::finish(Job& job)
{
    if (job.thread.joinable())
        job.thread.join();
    Job::End end;
    std::optional<ErrorKind> kind;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        job.state = Job::State::Reported;
        end = job.end;
        // Set by the queue itself (a taken destination) or by the engine's failed.
        kind = job.kind;
        // Nothing of an ended download is kept but its result: a long list
        // must not grow with the downloads behind it.
        job.engine.reset();
        job.segment_json_at.clear();
        job.item = QueueItem{};
    }
    const bool several = jobs_.size() > 1;
    switch (end) {
    case Job::End::Completed:
        // With a single download the final path alone says enough.
        if (several)
            reporter_.status(job.number, "Completed: " + job.final_path);
        break;
    case Job::End::Failed:
        if (settings_.json)
            reporter_.json(JsonEvents{settings_.json_ascii}.failed(job.number, job.failure, kind));
        reporter_.error(job.number, job.failure);
        break;
    case Job::End::Cancelled:
        break;
    case Job::End::None:
        reporter_.error(job.number, "the download ended without a result");
        break;
    }
    // Final paths go out in input order, each as soon as every earlier
    // download has ended.
    std::vector<std::string> results;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // If download 2 ends before 1, next_result_ stays at 1 and nothing is printed; once 1 is
        // reported, both paths go out in order. A failed download is stepped over and holds nobody
        // up.
        while (next_result_ < jobs_.size() && jobs_[next_result_]->state == Job::State::Reported) {
            Job& done = *jobs_[next_result_++];
            if (done.end == Job::End::Completed)
                results.push_back(std::move(done.final_path));
            // Only the outcome stays, for the exit status.
            std::string().swap(done.final_path);
            // Swapping with an empty string gives the memory back, which clear() need not do.
            std::string().swap(done.failure);
        }
    }
    // With --json the completed line has already carried the path.
    if (!settings_.json)
        for (const auto& path : results)
            reporter_.result(path);
}

void DownloadQueue::draw_progress()
{
    std::vector<TransferProgress> running;
    int finished = 0;
    {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& job : jobs_) {
            if (job->state == Job::State::Reported) {
                ++finished;
            } else if (job->state == Job::State::Running && job->has_progress) {
                TransferProgress p = job->progress;
                // The engine's last speed and time left are replaced by the meter's figures for
                // this moment; with an unknown total (0 or less) the time left is 0.
                p.speed = job->meter.rate(now);
                p.eta = p.total > 0 ? job->meter.eta(now, p.total - p.done) : 0.0;
                running.push_back(p);
            }
        }
    }
    if (jobs_.size() == 1) {
        if (!running.empty())
            reporter_.progress(single_progress_line(running.front()));
    } else {
        reporter_.progress(queue_progress_line(running, finished, static_cast<int>(jobs_.size()), settings_.terminal_width));
    }
}

// The main loop and the exit status. running counts the downloads started but not yet passed to
// finish().
int DownloadQueue::run()
{
    std::size_t next_start = 0;
    int running = 0;
    bool cancel_sent = false;
    // One second back, so that the first pass already draws.
    auto last_draw = Clock::now() - std::chrono::seconds(1);
    for (;;) {
        if (!reporter_.output_failed() && settings_.output_closed())
            reporter_.set_output_failed();
        // A closed output is treated like an interrupt: nobody could read the results of further
        // downloads.
        const bool interrupted = settings_.interrupts() > 0 || reporter_.output_failed();
        while (!interrupted && running < settings_.jobs && next_start < jobs_.size()) {
            start(*jobs_[next_start++]);
            ++running;
        }
        if (interrupted && !cancel_sent) {
            // An engine made after this sees stopping_ and never runs; one
            // made before is in the list.
            std::vector<std::shared_ptr<DownloadEngine>> engines;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                stopping_ = true;
                for (auto& job : jobs_)
                    if (job->engine)
                        engines.push_back(job->engine);
            }
            changed_.notify_all();
            for (auto& engine : engines)
                engine->cancel();
            cancel_sent = true;
        }
        std::vector<Job*> ended;
        {
            std::unique_lock<std::mutex> guard(mutex_);
            // The end of a download wakes the loop at once; the 50 ms steps
            // only pace the interrupt check and the progress line.
            changed_.wait_for(guard, std::chrono::milliseconds(50), [&] { return !finished_.empty(); });
            // Taken over in one swap, so that finish() can work without the lock while other
            // threads add to finished_.
            ended.swap(finished_);
        }
        for (Job* job : ended) {
            finish(*job);
            --running;
        }
        // After an interrupt the downloads not yet started are given up, but the running ones are
        // still waited for.
        if (running == 0 && (next_start == jobs_.size() || interrupted))
            break;
        const auto now = Clock::now();
        if (now - last_draw >= std::chrono::milliseconds(200)) {
            last_draw = now;
            draw_progress();
        }
    }
    reporter_.clear_progress();

    // An interrupt goes before a write error when both have happened.
    if (settings_.interrupts() > 0) {
        reporter_.notice("interrupted; partial data kept, run again to continue");
        return EXIT_INTERRUPTED;
    }
    if (reporter_.output_failed()) {
        reporter_.notice("write error: standard output is closed; every download was stopped with its "
                         "partial data kept, run again to continue");
        return EXIT_WRITE_ERROR;
    }
    // The first download in input order that did not complete decides the exit status, not the
    // first to fail in time. No lock is needed, as every started thread has been joined.
    for (const auto& job : jobs_) {
        if (job->end == Job::End::Completed)
            continue;
        return job->end == Job::End::Cancelled ? EXIT_INTERRUPTED : exit_code_for(job->kind);
    }
    return EXIT_OK;
}

} // namespace zavri::cli
