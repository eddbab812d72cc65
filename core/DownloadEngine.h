#pragma once
// Moves the bytes of one download. Threads: run() once on the engine thread;
// transfer workers (a pool owned by run) call the gate, _add_progress and emit
// progress/segment (and once the status about per-answer ETags);
// pause/resume/cancel/cleanup_partial_files from any thread.
// `lock` guards downloaded and _last_emit; report_mutex_ keeps the workers'
// progress callbacks one at a time (never under `lock`); the two events are
// thread-safe; path_mutex_ guards output_path; the piece table is
// guarded by its phase's mutex; every other field is written by the engine
// thread before any worker starts and only read after.

#include "core/ConnectionPool.h"
#include "core/Destination.h"
#include "core/EngineCallbacks.h"
#include "core/ErrorKind.h"
#include "core/HostConnectionLimiter.h"
#include "core/NetworkOptions.h"
#include "core/RangeSet.h"
#include "core/SpeedMeter.h"
#include "core/WaitableEvent.h"
#include "core/config.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zavri {

class HttpClient;
class FileLock;
class ControlFile;
class PartialFile;
class RateLimiter;

struct EngineOptions {
    std::filesystem::path parts_dir = default_app_paths().PARTS_DIR;
    NetworkOptions network{};
    // Bytes per second for the whole download, across its connections; 0: no
    // limit. Changed live through set_rate_limit.
    std::int64_t max_bytes_per_sec = 0;
    // Shared by every engine of a process for one limit over all of them; its
    // rate may change while they run. Null: none.
    std::shared_ptr<RateLimiter> shared_rate_limiter{};
    // Shared by every engine of a process: its warm connections by origin and
    // its per-origin cap (the pool's limiter). Null: the engine keeps a pool of
    // its own for its run, capped by host_limiter.
    std::shared_ptr<ConnectionPool> connection_pool{};
    // The cap of an engine without a shared pool; null: no cap.
    std::shared_ptr<HostConnectionLimiter> host_limiter{};
    // Judges the finished partial file (the complete bytes, before they take
    // the destination's name); throws DownloadError(ErrorKind::Checksum, ...)
    // to refuse them. On that refusal the engine deletes the partial data, since
    // fetching it again would give the same wrong bytes. Runs on the engine
    // thread once the partial file has the probed size. Empty: no check.
    std::function<void(const std::filesystem::path& partial)> verify_before_replace{};
    // What happens to a file that already stands at the destination.
    ExistingFilePolicy existing = ExistingFilePolicy::Default;
    // Whether a destination that is a file path was typed by the user (an
    // existing file there is replaced) or chosen for them by the window or an
    // earlier run (an existing file there is never replaced). A folder
    // destination always takes the server's name under the rule for names the
    // user did not type.
    bool destination_typed = true;
    // While bytes arrive, the record that vouches for them is written at most
    // this often (and at once on a pause, a stop, a failure): each write puts
    // the partial file's bytes on disk first, which costs a sync.
    std::chrono::milliseconds record_interval{3000};
    // How often a paused transfer looks at the stop request. A stop wakes it
    // at once anyway; the look only bounds the wait should a wake-up be lost.
    std::chrono::milliseconds pause_look{250};
    // A range that fails is asked again: at most range_attempts requests in
    // all, the first included; after the n-th failure a wait of n times
    // range_backoff, never longer than range_backoff_cap. A stop ends the wait
    // at once; a pause lets it run out and holds the next request.
    int range_attempts = MAX_RETRIES;
    std::chrono::milliseconds range_backoff{RETRY_BACKOFF_MS};
    std::chrono::milliseconds range_backoff_cap{RETRY_BACKOFF_CAP_MS};
};

struct Segment {
    int index = 0;
    std::int64_t start = 0; // inclusive
    std::int64_t end = 0;   // inclusive
    bool operator==(const Segment&) const = default;
};

namespace test {
struct DownloadEngineAccess;
}

class DownloadEngine {
public:
    using Clock = std::chrono::steady_clock;

    // Creates the parts directory (with parents); throws std::system_error.
    DownloadEngine(std::int64_t download_id, std::string url, std::string output_path,
                   long long threads, EngineCallbacks callbacks, EngineOptions options = {});
    ~DownloadEngine();
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    // Blocks until completed, failed or cancelled; never throws.
    void run();
    void pause();
    void resume();
    void cancel();
    // True once the transfer is over and the engine is giving the file its
    // final name: it passes no pause gate any more and reports its final
    // event on its own. Any thread.
    bool past_transfer() const { return past_transfer_; }
    // This download's own limit, bytes per second (0: none), for the bytes
    // from now on; any thread, also while it runs.
    void set_rate_limit(std::int64_t bytes_per_sec);
    std::int64_t rate_limit() const;
    // Deletes the .zavri.part file (and a .zavri.merging file left by an
    // earlier version) of the current destination and the parts directory,
    // ignoring errors. Never deletes the destination. Called while run() is
    // still ending, it also makes run() delete them again once its last write
    // (the control record brought up to date on a stop) is done.
    void cleanup_partial_files();
    // Deletes the .zavri.part and .zavri.merging files beside a destination
    // when they are regular files, ignoring errors.
    static void delete_partial_files(const std::filesystem::path& destination);
    // Whether an engine of this download gave its file the final name and
    // ended with nothing left to fetch: a complete file of total_size bytes at
    // the destination, and neither partial file nor control record beside
    // it. For a run that ended before its completion was stored.
    static bool finished_on_disk(std::int64_t download_id, const std::string& url, const std::string& output_path,
                                 std::int64_t total_size, const std::filesystem::path& parts_dir);
    // The kind of the failure that ended the run; valid once run() has
    // reported failed (Cancelled after cancelled).
    ErrorKind failure_kind() const { return failure_kind_; }
    // The status of the answer behind that failure (0: none) and the wait
    // it asked for; read on the engine thread inside `failed`, or after run().
    long failure_http_status() const { return failure_status_; }
    std::optional<std::chrono::seconds> failure_retry_after() const { return failure_retry_after_; }

    std::int64_t download_id() const { return download_id_; }
    std::string url() const { return url_; }
    std::string output_path() const;
    int threads() const { return threads_; }
    std::int64_t total_size() const { return total_size_; }
    // The connections that transfer for this download now, and how many the
    // run means to use (both 0 before the transfer begins): fewer in use than
    // planned when a per-host cap holds the others back. Any thread.
    struct Connections {
        int in_use = 0;
        int planned = 0;
    };
    Connections connections() const { return {connections_in_use_.load(), connections_planned_.load()}; }
    const std::filesystem::path& parts_root() const { return parts_root_; }

    // Name of the parts directory for an id, the record's URL and destination.
    static std::string parts_dir_name(std::int64_t download_id, const std::string& url,
                                      const std::string& output_path);
    // The absolute, normal form of a destination, as control records name it.
    static std::string destination_key(const std::filesystem::path& dest);
    // The fixed 16 MiB slices of a total size, as the Details window shows
    // them: `segment` events report the bytes on disk within each.
    static std::vector<Segment> plan_segments(std::int64_t total_size);

    // The platform's normal form of a path: repeated separators, "." components
    // and a trailing separator removed; ".." kept.
    static std::string normal_path(const std::string& path);

    // How a run treats the partial data it finds; public for tests.
    static constexpr std::int64_t MIN_SPLIT = 1 << 20; // smallest range handed to another connection

private:
    struct Piece;
    struct Phase;

    // Tests check the automatic connection count as a table.
    friend struct test::DownloadEngineAccess;
    static int _auto_threads(std::int64_t total_size);
    std::vector<Segment> _segments() const { return plan_segments(total_size_); }

    void _wait_if_paused_or_cancelled();
    void _add_progress(std::int64_t bytes, Clock::time_point start);
    void _check_temporary_names() const;
    // Opens the partial file and decides what of it can be trusted; returns
    // the ranges on disk that the control file vouches for.
    RangeSet _prepare_partial();
    void _start_over(const std::string& why, bool had_data);
    bool _record_version_differs(const ControlFile& record) const;
    // The ETag answers are checked by; none once the server turned out to
    // give each answer its own.
    std::optional<std::string> _etag() const;
    enum class Version { Same, EtagVaries, Changed };
    // Whether an answer (a 206, or a 200 to a range request, of answer_total
    // bytes) is of the version the probe saw; the first answer that shows
    // per-answer ETags switches the download to checking by date and size.
    // Any thread.
    Version _judge_version(const std::optional<std::string>& etag, const std::optional<std::string>& date,
                           std::int64_t answer_total);
    void _open_partial();
    RangeSet _take_over_segment_files();
    // Moves a record that another parts directory holds for this URL and
    // destination (an earlier id, or the folder the destination was) into
    // this one, unless an engine runs it; when this one has none.
    void _adopt_record();
    void _remove_empty_parts_root() const;
    void _forget_other_records() const;
    void _write_control(const RangeSet& ranges);
    void _download_single();
    void _download_segmented();
    void _worker(const std::shared_ptr<Phase>& phase, ConnectionPool::Lease lease, Clock::time_point phase_start);
    int _next_piece(Phase& phase, ConnectionPool::Lease& lease);
    int _steal(Phase& phase);
    void _download_piece(Phase& phase, int id, Clock::time_point phase_start, HttpClient& client);
    // The gate of a connection of the phase; on the engine thread it also
    // keeps the record up to date, as it does while only waiting.
    void _piece_gate(Phase& phase);
    // Writes the record of the phase's bytes when it is due (or ended);
    // never called with the phase's mutex held.
    void _record_phase(Phase& phase, bool ended);
    void _report_slices(Phase& phase, std::int64_t from, std::int64_t to);
    void _finish();
    // The end of a successful run: a stop that came meanwhile, the last
    // progress event, the locks given up, `completed`.
    void _report_completed(Clock::time_point started);
    // Puts a partial file that its record vouches for in full in place,
    // without a request; false when there is none.
    bool _finish_from_record();
    // Throws DownloadError(LocalFile) when the partial file's name no longer
    // names the file this engine wrote (its record is dropped first).
    void _check_still_ours();
    // Throws DownloadError(LocalFile) when dest is another running download's
    // partial file.
    void _refuse_live_partial(const std::filesystem::path& dest) const;
    // Runs options_.verify_before_replace on a finished partial file.
    void _verify_partial(const std::filesystem::path& partial);
    // A connection to url's origin from the pool, waiting for the cap (with a
    // status line when announce); throws DownloadCancelled on a stop.
    ConnectionPool::Lease _acquire_lease(const std::string& url, bool announce);
    // Gives back every connection, buffer and helper of the run.
    void _release_run_resources();
    std::vector<std::string> _range_headers(const std::string& range) const;
    void _set_output_path(std::string path);
    // destination_key of dest, the last one kept; any thread.
    std::string _key_of(const std::filesystem::path& dest) const;
    std::filesystem::path _segment_file(int index) const;
    std::filesystem::path _partial_path() const;
    std::filesystem::path _control_path() const;
    // One engine per download across processes: run() holds a lock named after
    // the parts directory from its start, and one named after the resolved
    // destination (its .zavri.part and .zavri.merging files) once that is
    // known. Both live in the parts root beside the parts directories, never
    // inside one, and are given up before the terminal event.
    void _lock_parts();
    // Which file this run writes (Destination), reported through path_changed
    // when it is not the one given; a file to fetch is locked.
    DestinationChoice _choose_destination(const ProbeResult& probe);
    // Takes dest for this run unless another engine holds it or its partial
    // data is recorded for another URL.
    bool _claim_destination(const std::filesystem::path& dest);
    bool _take_destination_lock(const std::filesystem::path& dest);
    void _lock_destination();
    void _release_locks();
    void _delete_own_partial_data();

    std::int64_t download_id_;
    std::string url_;
    std::string output_path_;
    mutable std::mutex path_mutex_;
    mutable std::mutex key_mutex_; // guards the two below
    mutable std::string key_path_;
    mutable std::string key_;
    int threads_;
    EngineCallbacks callbacks_;
    EngineOptions options_;
    WaitableEvent cancel_event_{false};
    // Set by cleanup_partial_files: the partial data was thrown away, and what
    // the ending run still writes must go too.
    std::atomic<bool> discarded_{false};
    WaitableEvent pause_event_{true};
    std::mutex lock;
    std::mutex report_mutex_;
    std::atomic<bool> past_transfer_{false};
    std::int64_t session_start_downloaded_ = 0;
    std::int64_t downloaded_ = 0;
    SpeedMeter meter_; // under `lock`: the speed every progress event reports
    std::atomic<int> connections_in_use_{0};
    std::atomic<int> connections_planned_{0};
    std::int64_t total_size_ = 0;
    Clock::time_point _last_emit{};
    std::filesystem::path parts_root_;
    bool supports_ranges_ = false;
    std::optional<std::string> etag_;          // of the probe's answer
    std::optional<std::string> last_modified_; // of the probe's answer
    std::atomic<bool> etag_varies_{false};     // the server's ETags differ per answer: ignored
    std::string stored_url_;                   // the URL as constructed, before any redirect
    ErrorKind failure_kind_ = ErrorKind::Network;
    std::shared_ptr<ConnectionPool> pool_;
    // The first request's connection: the probe's, then the single transfer's
    // or the first range worker's.
    ConnectionPool::Lease first_lease_;
    long failure_status_ = 0;
    std::optional<std::chrono::seconds> failure_retry_after_;
    std::unique_ptr<PartialFile> partial_;
    // Made with the engine and never replaced, so set_rate_limit may reach it
    // from any thread at any time.
    const std::shared_ptr<RateLimiter> rate_;
    std::mutex slices_mutex_;                  // orders segment events per slice
    std::map<int, std::int64_t> slice_reported_;
    std::unique_ptr<FileLock> parts_lock_;
    std::unique_ptr<FileLock> dest_lock_;
};

} // namespace zavri
