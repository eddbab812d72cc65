#include "core/DownloadController.h"

#include "core/AddressChange.h"
#include "core/DatabaseError.h"
#include "core/DownloadError.h"
#include "core/RateLimiter.h"
#include "core/ThreadPool.h"
#include "core/queue_order.h"
#include "core/utf8_path.h"

#include <QMetaObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace zavri {

struct DownloadController::Link {
    std::shared_mutex mutex;
    DownloadController* controller = nullptr;
};

namespace {

// Connections kept waiting for the window's next download, across servers.
constexpr int WINDOW_IDLE_CONNECTIONS = 32;

template <class F>
struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

const char* const BROWSER_COOKIES_GONE =
    "This download came from the browser, and ZAVRI does not keep the browser's cookies after a restart: "
    "start it from the browser again.";

QString qtext(const std::string& text)
{
    return QString::fromStdString(text);
}

QString qtext(DownloadStatus status)
{
    return QString::fromUtf8(status_text(status));
}

void delete_if_regular_file(const std::filesystem::path& path)
{
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec))
        std::filesystem::remove(path, ec);
}

} // namespace

DownloadController::DownloadController(std::filesystem::path db_path, EngineOptions engine_options,
                                       QObject* parent, int db_busy_timeout_ms)
    : QObject(parent),
      db(std::move(db_path), db_busy_timeout_ms),
      link_(std::make_shared<Link>()),
      engine_options_(std::move(engine_options)),
      marks_(db.path.parent_path() / "browser-downloads.json"),
      typed_(db.path.parent_path() / "typed-destinations.json")
{
    link_->controller = this;
    if (!engine_options_.host_limiter)
        engine_options_.host_limiter = engine_options_.connection_pool && engine_options_.connection_pool->limiter()
                                           ? engine_options_.connection_pool->limiter()
                                           : std::make_shared<HostConnectionLimiter>();
    // Every download of the window draws on one pool, so the cap counts all
    // of their connections, idle ones included, and a second file from a
    // server finds its connection warm.
    if (!engine_options_.connection_pool)
        engine_options_.connection_pool = std::make_shared<ConnectionPool>(engine_options_.host_limiter, WINDOW_IDLE_CONNECTIONS);
    if (!engine_options_.shared_rate_limiter)
        engine_options_.shared_rate_limiter = std::make_shared<RateLimiter>();
    retry_timer_ = new QTimer(this);
    retry_timer_->setSingleShot(true);
    // A coarse timer may fire early: the wait would be told, not started.
    retry_timer_->setTimerType(Qt::PreciseTimer);
    connect(retry_timer_, &QTimer::timeout, this, &DownloadController::_tick_retries);
}

void DownloadController::set_global_speed_limit(std::int64_t bytes_per_sec)
{
    engine_options_.shared_rate_limiter->set_rate(std::max<std::int64_t>(bytes_per_sec, 0));
}

std::int64_t DownloadController::global_speed_limit() const
{
    return engine_options_.shared_rate_limiter->rate();
}

void DownloadController::set_speed_limit(std::int64_t id, std::int64_t bytes_per_sec)
{
    bytes_per_sec = std::max<std::int64_t>(bytes_per_sec, 0);
    std::lock_guard order(order_mutex_);
    db.update(id, {{"speed_limit", bytes_per_sec}});
    if (const auto live = engine(id))
        live->set_rate_limit(bytes_per_sec);
}

void DownloadController::set_proxy(const std::string& proxy)
{
    engine_options_.network.proxy = proxy;
}

DownloadController::~DownloadController()
{
    std::unique_lock lock(link_->mutex);
    link_->controller = nullptr;
}

std::int64_t DownloadController::add_download(const std::string& url, const std::string& path,
                                              std::int64_t threads, const std::string& status,
                                              const std::string& scheduled_at)
{
    const std::int64_t id = db.add(url, path, threads, status, scheduled_at);
    // A new waiting download waits behind the others, not at the position
    // the column's default would give it.
    if (parse_status(status) == DownloadStatus::Queued)
        db.update(id, {{"queue_position", position_behind(queue_order(db.list_with_status(DownloadStatus::Queued)))}});
    return id;
}

EngineCallbacks DownloadController::_callbacks(std::int64_t id)
{
    // Runs `call` on the controller unless it is gone; holds the link shared so
    // the destructor waits for it.
    auto via = [link = link_](auto&& call) {
        std::shared_lock lock(link->mutex);
        if (DownloadController* c = link->controller)
            call(*c);
    };
    const std::int64_t qid = id;

    EngineCallbacks cb;
    cb.probed = [via, id](const ProbeResult& probe) {
        via([&](DownloadController& c) { c._probed(id, probe); });
    };
    cb.path_changed = [via, id](const std::string& path) {
        via([&](DownloadController& c) { c._path(id, path); });
    };
    cb.progress = [via, id](std::int64_t downloaded, std::int64_t total, double speed, double eta) {
        via([&](DownloadController& c) { c._progress(id, downloaded, total, speed, eta); });
    };
    cb.segment = [via, qid](int index, std::int64_t done, std::int64_t expected) {
        via([&](DownloadController& c) { Q_EMIT c.signals.segment(qid, index, done, expected); });
    };
    cb.status = [via, qid](const std::string& text) {
        via([&](DownloadController& c) { Q_EMIT c.signals.status(qid, qtext(text)); });
    };
    // The final events must not throw back into the engine: it would report a
    // second final event.
    auto finish = [via](auto&& handler) {
        try {
            via(handler);
        } catch (...) {
        }
        // The place this engine held may go to a waiting download.
        via([](DownloadController& c) { c._post_serve(); });
    };
    cb.completed = [finish, id](const std::string& path, double seconds) {
        finish([&](DownloadController& c) { c._completed(id, path, seconds); });
    };
    cb.failed = [finish, id](ErrorKind kind, const std::string& message) {
        finish([&](DownloadController& c) { c._failed(id, kind, message); });
    };
    cb.cancelled = [finish, id]() { finish([&](DownloadController& c) { c._stopped(id); }); };
    return cb;
}

void DownloadController::start(std::int64_t id)
{
    _end_series_now(id);
    if (_may_start_at_once(id)) {
        _start_now(id);
        return;
    }
    _enqueue(id, false);
}

void DownloadController::start_due(std::int64_t id)
{
    _end_series_now(id);
    if (_may_start_at_once(id)) {
        _start_now(id);
        return;
    }
    _enqueue(id, true);
}

bool DownloadController::_may_start_at_once(std::int64_t id) const
{
    {
        std::lock_guard maps(maps_mutex_);
        // Transferring already: resumed in place (a scheduled time come, say).
        if (engines.count(id) != 0 && held_.count(id) == 0)
            return true;
    }
    if (!queue_started_)
        return false;
    if (max_running_ <= 0)
        return true;
    if (running_count() >= max_running_)
        return false;
    // A free place goes to the one waiting longest, not to this one.
    for (const DownloadRecord& r : db.list_with_status(DownloadStatus::Queued))
        if (r.id != id)
            return false;
    return true;
}

void DownloadController::start_now(std::int64_t id)
{
    _end_series_now(id);
    _start_now(id);
}

void DownloadController::_end_series_now(std::int64_t id)
{
    std::lock_guard order(order_mutex_);
    _end_series(id);
}

void DownloadController::_start_now(std::int64_t id)
{
    if (closing_)
        return;
    std::unique_lock order(order_mutex_);
    if (auto live = engine(id)) {
        {
            std::lock_guard maps(maps_mutex_);
            held_.erase(id);
        }
        live->resume();
        db.set_status(id, DownloadStatus::Downloading, {{"error", std::string()}});
        order.unlock();
        Q_EMIT signals.status(id, qtext(DownloadStatus::Downloading));
        return;
    }

    const std::optional<DownloadRecord> record = db.get(id);
    if (!record)
        return;

    EngineOptions options = _engine_options(id);
    options.max_bytes_per_sec = std::max<std::int64_t>(record->speed_limit, 0);
    auto created = std::make_shared<DownloadEngine>(id, record->url, record->output_path, record->threads,
                                                    _callbacks(id), std::move(options));
    {
        std::lock_guard maps(maps_mutex_);
        engines[id] = created;
    }

    // The thread exists from here on but waits for `go`, so every event of the
    // engine finds the map entries and follows the "Downloading" write.
    std::promise<bool> go;
    std::thread thread;
    try {
        thread = std::thread([eng = created, ready = go.get_future(), link = link_, id]() mutable {
            set_current_thread_name("zavri-" + std::to_string(id));
            bool run = false;
            try {
                run = ready.get();
            } catch (...) {
            }
            if (!run)
                return;
            eng->run();
            // The final handler has dropped the id already; this only matters
            // for an engine whose final event never reached us.
            std::shared_lock lock(link->mutex);
            if (DownloadController* c = link->controller)
                c->_forget(id, eng.get());
        });
    } catch (...) {
        _clean(id);
        throw;
    }
    const std::thread::id thread_id = thread.get_id();
    thread.detach();
    {
        std::lock_guard maps(maps_mutex_);
        threads[id] = thread_id;
    }

    try {
        db.set_status(id, DownloadStatus::Downloading,
                      {{"error", std::string()},
                       {"started_at", record->started_at.empty() ? now_timestamp() : record->started_at}});
    } catch (...) {
        // Nothing ran: leave no engine behind that a later start would only resume.
        _clean(id);
        go.set_value(false);
        throw;
    }
    order.unlock();

    ScopeExit release{[&go] { go.set_value(true); }};
    Q_EMIT signals.status(id, qtext(DownloadStatus::Downloading));
    Q_EMIT signals.queue_changed();
}

void DownloadController::resume(std::int64_t id)
{
    start(id);
}

void DownloadController::pause(std::int64_t id)
{
    std::unique_lock order(order_mutex_);
    _end_series(id);
    if (auto live = engine(id)) {
        live->pause();
        std::lock_guard maps(maps_mutex_);
        held_.insert(id);
    } else if (const auto record = db.get(id); record && parse_status(record->status) == DownloadStatus::Completed) {
        return; // completed just before the pause: nothing is left to hold
    }
    db.set_status(id, DownloadStatus::Paused);
    order.unlock();
    Q_EMIT signals.status(id, qtext(DownloadStatus::Paused));
    Q_EMIT signals.queue_changed();
    _post_serve();
}

void DownloadController::stop(std::int64_t id)
{
    std::unique_lock order(order_mutex_);
    _end_series(id);
    if (auto live = engine(id)) {
        // The record turns "Stopped" when the engine reports `cancelled`.
        live->cancel();
        return;
    }
    db.set_status(id, DownloadStatus::Stopped);
    order.unlock();
    Q_EMIT signals.stopped(id);
    Q_EMIT signals.queue_changed();
}

void DownloadController::remove(std::int64_t id, bool delete_data, bool keep_destination)
{
    std::lock_guard order(order_mutex_);
    _end_series(id);
    const std::optional<DownloadRecord> record = db.get(id);
    const std::shared_ptr<DownloadEngine> live = engine(id);
    if (live)
        live->cancel();

    if (delete_data && record) {
        _delete_data(*record, live, keep_destination); // the record goes regardless
    } else if (record && !live) {
        // A parts directory with nothing in it serves nobody; one with a
        // record stays for the same URL and destination added again.
        std::error_code ec;
        std::filesystem::remove(engine_options_.parts_dir /
                                    utf8_path(DownloadEngine::parts_dir_name(id, record->url, record->output_path)),
                                ec);
    }

    db.delete_(id);
    {
        std::lock_guard maps(maps_mutex_);
        request_headers_.erase(id);
    }
    marks_.erase(id);
    typed_.erase(id);
    _clean(id);
    Q_EMIT signals.queue_changed();
}

void DownloadController::_delete_data(const DownloadRecord& record, const std::shared_ptr<DownloadEngine>& live,
                                      bool keep_destination)
{
    try {
        const std::filesystem::path dest = utf8_path(DownloadEngine::normal_path(record.output_path));
        if (!keep_destination)
            delete_if_regular_file(dest);
        DownloadEngine::delete_partial_files(dest);
        if (live) {
            live->cleanup_partial_files();
        } else {
            std::error_code ec;
            std::filesystem::remove_all(
                engine_options_.parts_dir /
                    utf8_path(DownloadEngine::parts_dir_name(record.id, record.url, record.output_path)),
                ec);
        }
    } catch (const std::exception&) {
        // Data that cannot be deleted stays.
    }
}

void DownloadController::discard_partial(std::int64_t id)
{
    std::lock_guard order(order_mutex_);
    const std::optional<DownloadRecord> record = db.get(id);
    if (!record)
        return;
    _delete_data(*record, engine(id), true);
    db.update(id, {{"downloaded", FieldValue{std::int64_t{0}}}});
}

std::vector<std::string> DownloadController::address_differences(std::int64_t id, const ProbeResult& probe) const
{
    const std::optional<DownloadRecord> record = db.get(id);
    if (!record)
        return {};
    return AddressChange(engine_options_.parts_dir, id, record->url, record->output_path).differences(probe);
}

void DownloadController::change_address(std::int64_t id, const std::string& new_url, const ProbeResult& probe,
                                        bool keep_partial)
{
    std::lock_guard order(order_mutex_);
    if (engine(id))
        throw DownloadError(ErrorKind::LocalFile, "The download is still running: stop it first");
    const std::optional<DownloadRecord> record = db.get(id);
    if (!record)
        return;
    const AddressChange change(engine_options_.parts_dir, id, record->url, record->output_path);
    // Disk first: a record that cannot be moved leaves the download at its old
    // address. Should the history write fail after it, the next engine for the
    // old URL finds no record of its own and starts again from zero.
    if (keep_partial) {
        change.keep(new_url, probe);
        db.update(id, {{"url", new_url}});
    } else {
        change.discard(new_url);
        db.update(id, {{"url", new_url},
                       {"downloaded", std::int64_t{0}},
                       {"total_size", std::max<std::int64_t>(probe.total_size, 0)}});
    }
}

std::vector<std::int64_t> DownloadController::clear_completed()
{
    // In one order with the final handlers: a download whose completion is
    // being recorded is either cleared with the others or not yet completed.
    std::lock_guard order(order_mutex_);
    std::vector<std::int64_t> ids = db.delete_with_status(DownloadStatus::Completed);
    for (const std::int64_t id : ids) {
        {
            std::lock_guard maps(maps_mutex_);
            request_headers_.erase(id);
        }
        // Each erase rewrites its file: only for the ids it holds.
        if (marks_.contains(id))
            marks_.erase(id);
        if (typed_.contains(id))
            typed_.erase(id);
    }
    return ids;
}

EngineOptions DownloadController::_engine_options(std::int64_t id) const
{
    EngineOptions options = engine_options_;
    options.destination_typed = typed_.contains(id);
    std::lock_guard maps(maps_mutex_);
    if (const auto held = request_headers_.find(id); held != request_headers_.end()) {
        options.network.extra_headers.insert(options.network.extra_headers.end(), held->second.first.begin(),
                                             held->second.first.end());
        options.network.credentials_origin = held->second.second;
    }
    return options;
}

void DownloadController::set_destination_typed(std::int64_t id, bool typed)
{
    if (typed)
        typed_.add(id);
    else
        typed_.erase(id);
}

void DownloadController::set_request_headers(std::int64_t id, std::vector<std::string> lines,
                                             std::string credentials_origin)
{
    if (!lines.empty())
        marks_.add(id);
    std::lock_guard maps(maps_mutex_);
    if (lines.empty())
        request_headers_.erase(id);
    else
        request_headers_[id] = {std::move(lines), std::move(credentials_origin)};
}

bool DownloadController::has_request_headers(std::int64_t id) const
{
    std::lock_guard maps(maps_mutex_);
    return request_headers_.count(id) != 0;
}

std::shared_ptr<DownloadEngine> DownloadController::engine(std::int64_t id) const
{
    std::lock_guard maps(maps_mutex_);
    const auto it = engines.find(id);
    return it == engines.end() ? nullptr : it->second;
}

std::vector<std::pair<std::int64_t, std::shared_ptr<DownloadEngine>>> DownloadController::live_engines() const
{
    std::lock_guard maps(maps_mutex_);
    return {engines.begin(), engines.end()};
}

void DownloadController::pause_all()
{
    std::lock_guard order(order_mutex_);
    for (const auto& [id, live] : live_engines()) {
        // One giving its file the final name passes no gate any more: it
        // ends on its own, and its final handler records the outcome.
        if (live->past_transfer())
            continue;
        live->pause();
        {
            std::lock_guard maps(maps_mutex_);
            held_.insert(id);
        }
        db.set_status(id, DownloadStatus::Paused);
    }
    for (const auto& [id, wait] : waits_)
        db.set_status(id, DownloadStatus::Paused);
    waits_.clear();
    series_.clear();
}

bool DownloadController::shut_down(std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    closing_ = true;
    pause_all();
    // An engine that got past its transfer after pause_all held the others
    // is waited for as well: it would otherwise end after the process.
    bool finishing = true;
    while (std::chrono::steady_clock::now() < until) {
        finishing = false;
        for (const auto& [id, live] : live_engines())
            finishing = finishing || live->past_transfer();
        if (!finishing)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const bool stored = db.flush(std::max(left, std::chrono::milliseconds(0)));
    return stored && !finishing;
}

bool DownloadController::finished_before_restart(const DownloadRecord& record) const
{
    const std::optional<DownloadStatus> status = parse_status(record.status);
    if (status != DownloadStatus::Paused && status != DownloadStatus::Downloading)
        return false;
    // Only a run that wrote bytes can have given a file its final name: a row
    // added paused, or paused before its first byte, whose destination holds
    // some other file of the same size must never be taken for finished (a
    // later "delete file" would remove the user's own file).
    if (record.downloaded <= 0)
        return false;
    return DownloadEngine::finished_on_disk(record.id, record.url, record.output_path, record.total_size,
                                            engine_options_.parts_dir);
}

void DownloadController::set_retry_policy(const RetryPolicy& policy)
{
    std::lock_guard order(order_mutex_);
    retry_policy_ = policy;
}

RetryPolicy DownloadController::retry_policy() const
{
    std::lock_guard order(order_mutex_);
    return retry_policy_;
}

bool DownloadController::retry_waiting(std::int64_t id) const
{
    std::lock_guard order(order_mutex_);
    return waits_.count(id) != 0;
}

void DownloadController::_end_series(std::int64_t id)
{
    waits_.erase(id);
    series_.erase(id);
}

bool DownloadController::_wait_for_retry(std::int64_t id, const std::string& message)
{
    const std::shared_ptr<DownloadEngine> live = engine(id);
    if (!live)
        return false;
    std::optional<DownloadRecord> record;
    try {
        record = db.get(id);
    } catch (const std::exception&) {
        return false;
    }
    // Only a download that is still meant to run: a command since its start
    // (pause, a schedule) decides otherwise.
    if (!record || parse_status(record->status) != DownloadStatus::Downloading) {
        series_.erase(id);
        return false;
    }
    RetrySeries& series = series_[id];
    if (record->downloaded > series.high_water) {
        // This attempt got further than any before it: the failures that led
        // here have passed, and the next ones are counted afresh.
        series.high_water = record->downloaded;
        series.failures = 0;
    }
    const std::optional<RetryPolicy::Delay> delay = retry_policy_.delay_before(
        series.failures + 1, live->failure_kind(), live->failure_http_status(), live->failure_retry_after());
    if (!delay) {
        series_.erase(id);
        return false;
    }
    ++series.failures;
    RetryWait wait{std::chrono::steady_clock::now() + *delay, series.failures, retry_policy_.retries, message};
    try {
        db.update(id, {{"error", message}, {"last_speed", 0.0}});
    } catch (const std::exception&) {
        // The reason is shown all the same; the next write brings the record up.
    }
    const long long seconds = std::chrono::ceil<std::chrono::seconds>(*delay).count();
    wait.shown = seconds;
    const QString text = qtext(retrying_text(seconds, wait.retry, wait.retries, message));
    waits_[id] = std::move(wait);
    Q_EMIT signals.status(id, text);
    // The timer belongs to the GUI thread; this handler runs on the engine's.
    QMetaObject::invokeMethod(this, [this] { _schedule_retry_tick(); }, Qt::QueuedConnection);
    return true;
}

void DownloadController::_tick_retries()
{
    if (closing_)
        return;
    std::vector<std::int64_t> due;
    std::vector<std::pair<std::int64_t, QString>> countdowns;
    {
        std::lock_guard order(order_mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = waits_.begin(); it != waits_.end();) {
            if (it->second.due <= now) {
                due.push_back(it->first);
                it = waits_.erase(it);
                continue;
            }
            RetryWait& wait = it->second;
            const long long seconds = std::chrono::ceil<std::chrono::seconds>(wait.due - now).count();
            if (seconds != wait.shown) {
                wait.shown = seconds;
                countdowns.emplace_back(it->first, qtext(retrying_text(seconds, wait.retry, wait.retries, wait.reason)));
            }
            ++it;
        }
    }
    for (const auto& [id, text] : countdowns)
        Q_EMIT signals.status(id, text);
    for (const std::int64_t id : due) {
        try {
            // Whatever changed the record meanwhile (a schedule, say) decides.
            const std::optional<DownloadRecord> record = db.get(id);
            if (!record || parse_status(record->status) != DownloadStatus::Downloading) {
                std::lock_guard order(order_mutex_);
                series_.erase(id);
                continue;
            }
            // The next attempt takes a free place, ahead of the line when
            // there is none: it was running when it failed.
            if (queue_started_ && (max_running_ <= 0 || running_count() < max_running_))
                _start_now(id);
            else
                _enqueue(id, true);
        } catch (const std::exception& e) {
            // The next attempt cannot even begin (its parts folder cannot be
            // made, the history cannot be written): that is the last word.
            {
                std::lock_guard order(order_mutex_);
                series_.erase(id);
            }
            try {
                db.set_status(id, DownloadStatus::Failed, {{"error", std::string(e.what())}, {"last_speed", 0.0}});
            } catch (const std::exception&) {
            }
            Q_EMIT signals.failed(id, kind_of(e), qtext(std::string(e.what())));
        }
    }
    _schedule_retry_tick();
}

void DownloadController::_schedule_retry_tick()
{
    using namespace std::chrono;
    std::optional<steady_clock::time_point> next;
    {
        std::lock_guard order(order_mutex_);
        const auto now = steady_clock::now();
        for (const auto& [id, wait] : waits_) {
            // The moment the countdown shows one second less, or the start.
            const auto left = wait.due - now;
            const auto shown = ceil<seconds>(left);
            const auto change = shown > seconds(1) ? wait.due - (shown - seconds(1)) : wait.due;
            if (!next || change < *next)
                next = change;
        }
    }
    if (!next) {
        retry_timer_->stop();
        return;
    }
    const auto ms = ceil<milliseconds>(*next - steady_clock::now()).count();
    retry_timer_->start(static_cast<int>(std::clamp<long long>(ms, 0, 1000)));
}

void DownloadController::_probed(std::int64_t id, const ProbeResult& probe)
{
    db.update(id, {{"total_size", std::max<std::int64_t>(probe.total_size, 0)}});
    Q_EMIT signals.probed(id, probe);
}

void DownloadController::_path(std::int64_t id, const std::string& path)
{
    db.update(id, {{"output_path", path}});
    Q_EMIT signals.path_changed(id, qtext(path));
}

void DownloadController::_progress(std::int64_t id, std::int64_t downloaded, std::int64_t total, double speed,
                                   double eta)
{
    // Memory at once, the file within the history's progress interval: the
    // partial file's record, not the history, is what a resume trusts.
    db.update_soon(id, {{"downloaded", downloaded}, {"total_size", total}, {"last_speed", speed}});
    Q_EMIT signals.progress(id, downloaded, total, speed, eta);
}

// The final handlers run under order_mutex_ from their write to _clean, so no
// command lands between the final status and the id leaving the maps. Their
// writes go to memory and never fail; the history stores them at once.

void DownloadController::_completed(std::int64_t id, const std::string& path, double seconds)
{
    std::lock_guard order(order_mutex_);
    ScopeExit clean{[this, id] { _clean(id); }};
    series_.erase(id);
    const std::optional<DownloadRecord> record = db.get(id);
    db.set_status(id, DownloadStatus::Completed,
                  {{"downloaded", record ? record->total_size : std::int64_t{0}},
                   {"error", std::string()},
                   {"completed_at", now_timestamp()},
                   {"last_speed", 0.0}});
    Q_EMIT signals.completed(id, qtext(path), seconds);
}

void DownloadController::_failed(std::int64_t id, ErrorKind kind, const std::string& engine_message)
{
    std::lock_guard order(order_mutex_);
    ScopeExit clean{[this, id] { _clean(id); }};
    const std::string message = _explained(id, kind, engine_message);
    if (_wait_for_retry(id, message))
        return;
    db.set_status(id, DownloadStatus::Failed, {{"error", message}, {"last_speed", 0.0}});
    Q_EMIT signals.failed(id, kind, qtext(message));
}

std::string DownloadController::_explained(std::int64_t id, ErrorKind kind, const std::string& message) const
{
    // A server that refuses a download which came from the browser, now
    // without the browser's cookies (they died with the window that got
    // them), most likely wants those cookies.
    if (kind != ErrorKind::HttpStatus || has_request_headers(id) || !marks_.contains(id))
        return message;
    return message + ". " + BROWSER_COOKIES_GONE;
}

void DownloadController::_stopped(std::int64_t id)
{
    std::lock_guard order(order_mutex_);
    ScopeExit clean{[this, id] { _clean(id); }};
    series_.erase(id);
    // A removed download has no record: nothing to write and no one to tell.
    if (!db.get(id))
        return;
    db.set_status(id, DownloadStatus::Stopped, {{"last_speed", 0.0}});
    Q_EMIT signals.stopped(id);
}

void DownloadController::_clean(std::int64_t id)
{
    std::lock_guard maps(maps_mutex_);
    engines.erase(id);
    threads.erase(id);
    held_.erase(id);
}

void DownloadController::_forget(std::int64_t id, const DownloadEngine* which)
{
    std::lock_guard maps(maps_mutex_);
    const auto it = engines.find(id);
    if (it != engines.end() && it->second.get() == which) {
        engines.erase(it);
        threads.erase(id);
        held_.erase(id);
    }
}

// ---- The queue ----------------------------------------------------------------

int DownloadController::running_count() const
{
    std::lock_guard maps(maps_mutex_);
    int running = 0;
    for (const auto& entry : engines)
        running += held_.count(entry.first) == 0 ? 1 : 0;
    return running;
}

std::vector<std::int64_t> DownloadController::queued() const
{
    std::vector<std::int64_t> ids;
    for (const DownloadRecord& r : queue_order(db.list_with_status(DownloadStatus::Queued)))
        ids.push_back(r.id);
    return ids;
}

std::int64_t DownloadController::position_behind_line() const
{
    return position_behind(queue_order(db.list_with_status(DownloadStatus::Queued)));
}

void DownloadController::set_max_running(int limit)
{
    max_running_ = std::max(0, limit);
    _post_serve();
}

void DownloadController::start_queue()
{
    queue_started_ = true;
    Q_EMIT signals.queue_changed();
    _serve_queue();
}

void DownloadController::stop_queue()
{
    queue_started_ = false;
    Q_EMIT signals.queue_changed();
}

void DownloadController::move_in_queue(std::int64_t id, int step)
{
    const auto changes = moved_in_line(queue_order(db.list_with_status(DownloadStatus::Queued)), id, step);
    if (changes.empty())
        return;
    {
        std::lock_guard order(order_mutex_);
        for (const auto& [moved, position] : changes)
            db.update(moved, {{"queue_position", position}});
    }
    Q_EMIT signals.queue_changed();
}

void DownloadController::_enqueue(std::int64_t id, bool ahead)
{
    if (closing_)
        return;
    const std::optional<DownloadRecord> record = db.get(id);
    if (!record)
        return;
    {
        std::lock_guard order(order_mutex_);
        const std::vector<DownloadRecord> line = queue_order(db.list_with_status(DownloadStatus::Queued));
        const bool waiting = parse_status(record->status) == DownloadStatus::Queued;
        if (ahead) {
            const bool first = !line.empty() && line.front().id == id;
            if (!first)
                db.set_status(id, DownloadStatus::Queued, {{"queue_position", position_ahead(line)}});
        } else if (!waiting) {
            db.set_status(id, DownloadStatus::Queued, {{"queue_position", position_behind(line)}});
        }
    }
    Q_EMIT signals.status(id, qtext(DownloadStatus::Queued));
    Q_EMIT signals.queue_changed();
    // A place may be free while the queue waits for its turn to serve.
    _post_serve();
}

void DownloadController::_post_serve()
{
    if (serve_posted_.exchange(true))
        return;
    QMetaObject::invokeMethod(this, [this] { _serve_queue(); }, Qt::QueuedConnection);
}

void DownloadController::_serve_queue()
{
    serve_posted_ = false;
    if (!queue_started_ || closing_)
        return;
    std::vector<DownloadRecord> line;
    try {
        line = queue_order(db.list_with_status(DownloadStatus::Queued));
    } catch (const std::exception&) {
        return; // the next end or command serves again
    }
    int places = free_places(running_count(), max_running_, static_cast<int>(line.size()));
    for (const DownloadRecord& r : line) {
        if (places <= 0)
            break;
        try {
            start_now(r.id);
            --places;
        } catch (const DatabaseError&) {
            break;
        } catch (const std::exception& e) {
            // Its engine cannot be prepared (no parts folder, say): it would
            // fail the same way every turn and hold every download behind it.
            const std::string reason = e.what();
            try {
                db.set_status(r.id, DownloadStatus::Failed, {{"error", reason}, {"last_speed", 0.0}});
            } catch (const std::exception&) {
                break;
            }
            Q_EMIT signals.failed(r.id, kind_of(e), qtext(reason));
        }
    }
    Q_EMIT signals.queue_changed();
}

} // namespace zavri
