#pragma once
// Adds, starts, pauses, resumes, stops and removes downloads by id. Commands run
// on the GUI thread; the _handlers run on the engine or worker thread that
// reported the event. maps_mutex_ guards both `engines` and `threads`; engines
// are shared so one handed out outlives its removal from the map. order_mutex_
// puts the commands and the final handlers in one order, so a command never
// lands between a final status write and the id leaving the maps. Every
// history write goes to `db`'s memory and never waits on the disk.
// The queue: at most max_running() downloads transfer at once; the others
// wait "Queued" in the line's order (queue_order) and start, on the GUI
// thread, as running ones end or pause. held_ (under maps_mutex_) names the
// live engines held by a pause: they do not count as running.
// A failure that may pass (RetryPolicy) is not final: the download stays
// "Downloading" without an engine until retry_timer_ (GUI thread) starts the
// next attempt; order_mutex_ guards the waits, their series and the policy.

#include "core/Database.h"
#include "core/DownloadEngine.h"
#include "core/DownloadSignals.h"
#include "core/HandoffMarks.h"
#include "core/HostConnectionLimiter.h"
#include "core/ProbeResult.h"
#include "core/RetryPolicy.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QTimer;

namespace zavri {

class DownloadController : public QObject {
    Q_OBJECT
public:
    // db_path and engine options default to the user's data directory.
    explicit DownloadController(std::filesystem::path db_path = default_app_paths().DB_PATH,
                                EngineOptions engine_options = {}, QObject* parent = nullptr,
                                int db_busy_timeout_ms = 5000);
    // Cuts the live engines' callbacks off from this object (later events are
    // dropped); waits for handlers already running, never for an engine thread.
    ~DownloadController() override;
    DownloadController(const DownloadController&) = delete;
    DownloadController& operator=(const DownloadController&) = delete;

    std::int64_t add_download(const std::string& url, const std::string& path, std::int64_t threads,
                              const std::string& status = std::string(status_text(DownloadStatus::Queued)),
                              const std::string& scheduled_at = "");
    // Starts the download when the queue is started, fewer than max_running()
    // transfer and no other download waits; otherwise it waits "Queued"
    // (keeping its place if it waits already, else behind the others). A
    // download that transfers already is resumed in place, never queued.
    void start(std::int64_t id);
    // Starts at once whatever the queue says: a new engine, or the paused one
    // resumed in place. Over the limit it counts as running all the same.
    void start_now(std::int64_t id);
    void pause(std::int64_t id);
    void resume(std::int64_t id); // as start
    void stop(std::int64_t id);
    // keep_destination: delete partial data but leave a file at the destination
    // path (the Stop command's "delete partial download data").
    void remove(std::int64_t id, bool delete_data = false, bool keep_destination = false);
    // The Stop command's "delete partial download data", once the stop has
    // been reported: the download's partial data goes (the .zavri.part and
    // .zavri.merging files beside its destination, its parts directory) and
    // `downloaded` becomes 0; the record, its status and any file at the
    // destination stay. An engine still ending deletes its files again after
    // its last write. Throws DatabaseError when the count cannot be stored.
    void discard_partial(std::int64_t id);
    // Takes every "Completed" download off the history in one step; their
    // files stay. Returns their ids, ascending.
    std::vector<std::int64_t> clear_completed();

    // ---- The queue (GUI thread) ----
    // At most limit downloads transfer at once (0: no limit, as constructed).
    // A lower limit lets the running ones finish; a higher one starts waiting
    // ones on the next turn of the event loop.
    void set_max_running(int limit);
    int max_running() const { return max_running_; }
    // Live engines that are not held by a pause.
    int running_count() const;
    // The waiting downloads' ids, in the order they will start.
    std::vector<std::int64_t> queued() const;
    // The queue_position that puts a download behind every waiting one, for
    // a caller that records "Queued" itself (Redownload).
    std::int64_t position_behind_line() const;
    // A due scheduled download: as start, but when it has to wait it waits
    // ahead of every other.
    void start_due(std::int64_t id);
    // Moves a waiting download step places (negative: towards the front); no
    // effect for one that does not wait.
    void move_in_queue(std::int64_t id, int step);
    // A stopped queue starts no waiting download (start then only queues);
    // running downloads go on. Started at construction; not kept on disk.
    void start_queue();
    void stop_queue();
    bool queue_started() const { return queue_started_; }

    // Moving a download that no engine runs to another URL (a refreshed link).
    // address_differences: why new_url's probe answer is not shown to be the
    // file the download's partial data came from, one reason each; empty when
    // it is, or when there is no partial data. change_address: the record's
    // url becomes new_url; with keep_partial the partial data moves with it
    // and the next start continues from it (throws DownloadError when the
    // answer is not the same file), without it the partial data is deleted
    // and `downloaded` set to 0. Status and every other column stay; nothing
    // is started or emitted. Both throw DownloadError(LocalFile) while an
    // engine runs the download, and do nothing for an id without a record.
    std::vector<std::string> address_differences(std::int64_t id, const ProbeResult& probe) const;
    void change_address(std::int64_t id, const std::string& new_url, const ProbeResult& probe, bool keep_partial);

    // The proxy text (as curl_proxy reads it) for engines started from now on;
    // one already running keeps its own. Empty: the environment's. GUI thread,
    // like the commands.
    void set_proxy(const std::string& proxy);
    // Caps the connections open at once per origin across every engine this
    // controller starts (the limiter of the controller's connection pool,
    // shared with each engine through EngineOptions::connection_pool).
    // No cap until told otherwise.
    HostConnectionLimiter& host_limiter() const { return *engine_options_.host_limiter; }
    // One limit over every download of this controller, bytes per second
    // (0: none), for running ones too within a second; shared with each
    // engine through EngineOptions::shared_rate_limiter. None until told.
    void set_global_speed_limit(std::int64_t bytes_per_sec);
    std::int64_t global_speed_limit() const;
    // A download's own limit, bytes per second (0: none): stored with it
    // (`speed_limit`) and, while it runs, applied to its engine within a
    // second. Throws DatabaseError when it cannot be stored. GUI thread.
    void set_speed_limit(std::int64_t id, std::int64_t bytes_per_sec);
    // The warm connections every engine of this controller draws on.
    ConnectionPool& connection_pool() const { return *engine_options_.connection_pool; }
    // Header lines ("Name: value") for every request of one download, on top of
    // the engines' own network options: the browser's cookies, Referer and
    // User-Agent for a hand-off. Held in memory only, for as long as this
    // controller lives or until the download is removed; a later start (a
    // resume, a redownload) sends them again. Only the id is kept on disk
    // (HandoffMarks), so that a refusal after a restart can say why.
    // credentials_origin: the origin the Cookie and Authorization lines belong
    // to (NetworkOptions::credentials_origin); empty: every one. GUI thread.
    void set_request_headers(std::int64_t id, std::vector<std::string> lines, std::string credentials_origin = {});
    bool has_request_headers(std::int64_t id) const;
    // Whether the download's destination is a path the user typed (the Add
    // dialog's field after the user edited it, and agreed to replace a file
    // there): an existing file there is then replaced. Any other destination
    // (one the dialog proposed, one an engine chose) never replaces a file.
    // Kept beside the history, so it holds after a restart. GUI thread.
    void set_destination_typed(std::int64_t id, bool typed);

    // Which failures are tried again, how often and after how long, for
    // failures from now on (a wait already counting down keeps its time).
    // GUI thread, like the commands.
    void set_retry_policy(const RetryPolicy& policy);
    RetryPolicy retry_policy() const;
    // Whether the download waits for its next attempt after a failure that
    // may pass. Every command on it (start, pause, stop, remove) ends the wait.
    bool retry_waiting(std::int64_t id) const;

    // The live engine of a download, or null.
    std::shared_ptr<DownloadEngine> engine(std::int64_t id) const;
    // A snapshot of every live engine, by id.
    std::vector<std::pair<std::int64_t, std::shared_ptr<DownloadEngine>>> live_engines() const;
    // Holds every live engine at its gate and records it "Paused", in one order
    // with the final handlers, and so every download waiting for a retry;
    // emits nothing. A record that cannot be written stays as it was. For the
    // window's close.
    void pause_all();
    // The window's close. From now on no command starts or queues anything;
    // pause_all holds the engines still transferring; the engines past their
    // transfer run to their final handlers and the history stores every
    // change, all within `deadline` (GUI thread, the window already hidden).
    // True when nothing was left behind.
    bool shut_down(std::chrono::milliseconds deadline);
    // A record a previous run left "Paused" or "Downloading" whose file had
    // taken its final name (DownloadEngine::finished_on_disk): that run ended
    // before its completion was stored.
    bool finished_before_restart(const DownloadRecord& record) const;

    Database db;
    DownloadSignals signals;

private:
    void _probed(std::int64_t id, const ProbeResult& probe);
    void _path(std::int64_t id, const std::string& path);
    void _progress(std::int64_t id, std::int64_t downloaded, std::int64_t total, double speed, double eta);
    void _completed(std::int64_t id, const std::string& path, double seconds);
    void _failed(std::int64_t id, ErrorKind kind, const std::string& engine_message);
    // Under order_mutex_, inside _failed: true when the failure may pass and
    // the download now waits for its next attempt instead of failing.
    bool _wait_for_retry(std::int64_t id, const std::string& message);
    // A user's command on id: the failures so far no longer count.
    void _end_series(std::int64_t id);
    // GUI thread: starts the attempts that are due, tells the others' count-
    // down, and sets retry_timer_ for the next of these moments.
    void _tick_retries();
    void _schedule_retry_tick();
    // _end_series under its lock, for the commands that start.
    void _end_series_now(std::int64_t id);
    // start_now without ending a retry series: the next attempt's engine.
    void _start_now(std::int64_t id);
    // The failure's message, with why when the server refuses a download from
    // the browser that goes without the browser's headers (after a restart).
    std::string _explained(std::int64_t id, ErrorKind kind, const std::string& message) const;
    void _stopped(std::int64_t id);
    void _clean(std::int64_t id);
    // Deletes the partial data of a record (and its destination file unless
    // keep_destination), ignoring file-system errors; live: its engine, if any.
    void _delete_data(const DownloadRecord& record, const std::shared_ptr<DownloadEngine>& live,
                      bool keep_destination);
    // Drops the id only while it still maps to this engine.
    void _forget(std::int64_t id, const DownloadEngine* which);
    EngineCallbacks _callbacks(std::int64_t id);
    // Records id "Queued" (ahead of or behind the line unless it waits
    // already) and tells the window.
    void _enqueue(std::int64_t id, bool ahead);
    // Starts waiting downloads into the free places, in line order. A
    // download whose engine cannot be prepared fails with the reason instead
    // of holding the line; a history that cannot be read ends the turn.
    void _serve_queue();
    // Serves the queue on the GUI thread's next turn; any thread.
    void _post_serve();
    bool _may_start_at_once(std::int64_t id) const;
    // The engines' options with the download's own request headers added.
    EngineOptions _engine_options(std::int64_t id) const;

    // What the engine callbacks reach the controller through; the destructor
    // clears `controller` under the exclusive lock, callbacks hold it shared.
    struct Link;
    std::shared_ptr<Link> link_;
    EngineOptions engine_options_;
    mutable std::mutex order_mutex_;
    mutable std::mutex maps_mutex_;
    std::map<std::int64_t, std::shared_ptr<DownloadEngine>> engines;
    std::map<std::int64_t, std::thread::id> threads;
    // Under maps_mutex_: a final handler reads it on its engine thread.
    // Each with the origin its credentials belong to.
    std::map<std::int64_t, std::pair<std::vector<std::string>, std::string>> request_headers_;
    // Which downloads came from a browser, also after a restart.
    HandoffMarks marks_;
    // Which downloads have a destination the user typed (set_destination_typed).
    HandoffMarks typed_;
    std::set<std::int64_t> held_; // under maps_mutex_
    int max_running_ = 0;
    bool queue_started_ = true;
    std::atomic<bool> serve_posted_{false};
    std::atomic<bool> closing_{false}; // set by shut_down, for good

    // A download between two attempts: when the next one starts, which retry
    // it is, and the failure that it follows.
    struct RetryWait {
        std::chrono::steady_clock::time_point due;
        int retry = 0;
        int retries = 0;
        std::string reason;
        long long shown = -1; // the seconds the countdown shows now
    };
    // The failures of one download since the user's last command on it, and
    // the most bytes it had: an attempt that got further begins a new series.
    struct RetrySeries {
        int failures = 0;
        std::int64_t high_water = 0;
    };
    RetryPolicy retry_policy_;
    std::map<std::int64_t, RetryWait> waits_;
    std::map<std::int64_t, RetrySeries> series_;
    QTimer* retry_timer_ = nullptr;
};

} // namespace zavri
