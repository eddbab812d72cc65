#include "core/DownloadEngine.h"

#include "core/ControlFile.h"
#include "core/DatabaseError.h"
#include "core/Destination.h"
#include "core/DownloadCancelled.h"
#include "core/DownloadError.h"
#include "core/DownloadStatus.h"
#include "core/FileLock.h"
#include "core/HttpClient.h"
#include "core/PartialFile.h"
#include "core/RateLimiter.h"
#include "core/ThreadPool.h"
#include "core/network.h"
#include "core/text.h"
#include "core/utf8_path.h"

#include <QCryptographicHash>
#include <QByteArray>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace zavri {

namespace {

using Clock = DownloadEngine::Clock;

// A received block is flushed once it is this full or has waited this long, so
// a slow server still shows progress and a pause stops the writes promptly.
constexpr auto BLOCK_MAX_WAIT = std::chrono::milliseconds(100);
// How often the engine thread looks whether the record is due while
// several connections write (a pause or a stop makes it due at once).
constexpr auto RECORD_LOOK = std::chrono::milliseconds(100);
// An idle connection looks again for work it can take over this often.
constexpr auto IDLE_LOOK = std::chrono::milliseconds(100);
// A connection that sent nothing for this long, or runs below this share of
// the others' average for longer than SLOW_GRACE (plus two first-byte
// waits), is replaced: an idle
// connection takes over all it has left.
constexpr auto STALL_TIME = std::chrono::milliseconds(2000);
constexpr double SLOW_SHARE = 0.25;
constexpr double SLOW_GRACE = 0.5; // seconds
// Connections an engine without a shared pool keeps between its requests.
constexpr int OWN_POOL_IDLE = 16;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

fs::path with_suffix(const fs::path& p, const char* suffix)
{
    fs::path out = p;
    out += suffix;
    return out;
}

void create_parent_dirs(const fs::path& file)
{
    const fs::path parent = file.parent_path();
    if (parent.empty())
        return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        throw DownloadError(ErrorKind::LocalFile, std::system_error(ec, path_utf8(parent)).what());
}

void replace_file(const fs::path& from, const fs::path& to)
{
    // rename(2) on POSIX, MoveFileExW(REPLACE_EXISTING) on Windows.
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec)
        throw DownloadError(ErrorKind::Disk, std::system_error(ec, path_utf8(to)).what());
}

std::string header_or_none(const HttpClient::Head& head, const char* name)
{
    const auto it = head.headers.find(name);
    return it == head.headers.end() ? std::string("none") : "'" + it->second + "'";
}

// Per-thread block buffer, allocated once per thread and reused for every block.
std::vector<char>& block_buffer()
{
    thread_local std::vector<char> buffer(static_cast<std::size_t>(BUFFER_SIZE));
    return buffer;
}

// Collects libcurl's small pieces into blocks of up to BUFFER_SIZE.
class BlockAssembler {
public:
    template <class Flush>
    void feed(const char* data, std::size_t size, Flush&& flush)
    {
        auto& buf = block_buffer();
        while (size > 0) {
            const auto now = Clock::now();
            last_fed_ = now;
            if (fill_ == 0)
                started_ = now;
            const std::size_t n = std::min(size, buf.size() - fill_);
            std::copy(data, data + n, buf.data() + fill_);
            fill_ += n;
            data += n;
            size -= n;
            if (fill_ == buf.size() || now - started_ >= BLOCK_MAX_WAIT)
                drain(flush);
        }
    }
    template <class Flush>
    void drain(Flush&& flush)
    {
        const std::size_t n = fill_;
        fill_ = 0;
        flush(block_buffer().data(), n);
    }
    bool empty() const { return fill_ == 0; }
    // When bytes last came in (construction counts).
    Clock::time_point last_fed() const { return last_fed_; }

private:
    std::size_t fill_ = 0;
    Clock::time_point started_{};
    Clock::time_point last_fed_ = Clock::now();
};

// Thrown by a body handler when the bytes that follow belong to another
// connection: ends the request, counted as the piece's success.
struct PieceEnded {};

// Thrown by an answer's handler when the request named the version by an ETag
// that the server turned out to vary per answer: made again at once, by date.
struct AskAgain {};

// The resource changed while it was being fetched (an If-Range answer of 200):
// retrying cannot help.
class ResourceChanged : public DownloadError {
public:
    ResourceChanged()
        : DownloadError(ErrorKind::Protocol,
                        "The file on the server changed during the download; the next start fetches it from the beginning")
    {
    }
};

// One GET whose body goes to `flush` in blocks of up to BUFFER_SIZE. Bytes that
// arrived before a connection broke are sound: they are still flushed (through
// the usual gate and accounting) so that the next attempt or start asks only for
// the rest; a failure while doing so is secondary to the one reported and is
// dropped. `rate` paces the pieces as they arrive. `gate` runs while the request
// waits for the network, so that a stop is seen also while the server sends
// nothing. A pause while bytes still come in is left to the write's own gate,
// which the next block reaches soon and where it is held, as at any block's end
// (a stop then still writes that block). Only once the server has been silent
// for IDLE_HOLD is the pause held here: with the bytes in hand at the write's
// gate, or in `gate` itself.
constexpr auto IDLE_HOLD = std::chrono::milliseconds(250);

template <class OnHead, class Flush, class Gate>
void fetch_blocks(HttpClient& client, const std::string& url, const std::vector<std::string>& headers,
                  const OnHead& on_head, const Flush& flush, RateLimiter* rate, const Gate& gate,
                  const WaitableEvent& running, const WaitableEvent& cancelled)
{
    BlockAssembler blocks;
    bool head_seen = false;
    const HttpClient::Gate idle_gate = [&] {
        if (!running.is_set() && Clock::now() - blocks.last_fed() < IDLE_HOLD)
            return; // paused, bytes still coming: the next block's gate holds it
        if (!running.is_set() && !blocks.empty())
            blocks.drain(flush);
        else
            gate(); // returns at once when running, throws for a stop, holds a pause
    };
    try {
        client.get(
            url, headers,
            [&](const HttpClient::Head& head) {
                const bool go_on = on_head(head);
                head_seen = true;
                return go_on;
            },
            [&](const char* data, std::size_t size) {
                if (rate)
                    rate->take(static_cast<std::int64_t>(size), [&] { return cancelled.is_set(); });
                blocks.feed(data, size, flush);
            },
            idle_gate);
    } catch (const DownloadCancelled&) {
        throw;
    } catch (const PieceEnded&) {
        throw;
    } catch (...) {
        if (head_seen && !blocks.empty()) {
            try {
                blocks.drain(flush);
            } catch (...) {
            }
        }
        throw;
    }
    if (!blocks.empty())
        blocks.drain(flush);
}

std::optional<std::string> optional_header(const HttpClient::Head& head, const char* name)
{
    const auto it = head.headers.find(name);
    if (it == head.headers.end())
        return std::nullopt;
    return it->second;
}

// A strong ETag, else Last-Modified: what If-Range may carry.
std::optional<std::string> if_range_value(const std::optional<std::string>& etag,
                                          const std::optional<std::string>& last_modified)
{
    if (etag && !etag->empty() && etag->rfind("W/", 0) != 0)
        return etag;
    if (last_modified && !last_modified->empty())
        return last_modified;
    return std::nullopt;
}

// Counts a connection in use for as long as it lives.
struct InUse {
    std::atomic<int>& count;
    explicit InUse(std::atomic<int>& c) : count(c) { ++count; }
    ~InUse() { --count; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
};

} // namespace

// One range of the file that one connection fetches. Guarded by its phase's
// mutex; only the owning worker moves `pos` and `reserved`, other workers
// only lower `end` (taking over what lies beyond).
struct DownloadEngine::Piece {
    std::int64_t pos = 0;      // the next byte to write
    std::int64_t reserved = 0; // bytes up to here are being written by the owner
    std::int64_t end = 0;      // exclusive
    bool started = false;      // a worker owns it
    bool finished = false;
    Clock::time_point since{};     // when the current request began
    Clock::time_point last_data{}; // when bytes last arrived
    std::int64_t got = 0;          // bytes written by the current request

    double speed(Clock::time_point now) const
    {
        const double t = std::chrono::duration<double>(now - since).count();
        return t > 0.2 ? static_cast<double>(got) / t : -1.0; // -1: not measured yet
    }
};

struct DownloadEngine::Phase {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> pieces; // a deque: references stay valid as pieces are added
    std::deque<int> queue;    // pieces nobody has started yet
    RangeSet done;            // bytes written to the partial file
    std::int64_t done_version = 0;
    int running = 0;          // workers that have not returned
    std::exception_ptr first_error;
    bool stopping = false;    // a piece failed for good: no new work
    std::vector<Segment> slices;
    std::int64_t slice_length = 1;
    // Speeds of requests that have ended, so that the last connection left
    // running is still compared with the others.
    double ended_speed_sum = 0;
    int ended_speeds = 0;
    // The shortest wait seen from a request to its first byte: what taking
    // over a range costs before it pays.
    double latency = 0;
    // The engine thread writes the record: what it last wrote, and when.
    // When it is itself the one connection, it does so from its gates.
    std::thread::id recorder{};
    std::int64_t recorded = -1;
    Clock::time_point last_record{};
};

DownloadEngine::DownloadEngine(std::int64_t download_id, std::string url, std::string output_path,
                               long long threads, EngineCallbacks callbacks, EngineOptions options)
    : download_id_(download_id),
      url_(std::move(url)),
      output_path_(std::move(output_path)),
      threads_(static_cast<int>(std::clamp<long long>(threads, -1, 1 << 20))),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)),
      rate_(std::make_shared<RateLimiter>(options_.max_bytes_per_sec, options_.shared_rate_limiter))
{
    stored_url_ = url_;
    parts_root_ = options_.parts_dir / parts_dir_name(download_id_, url_, output_path_);
    std::error_code ec;
    fs::create_directories(parts_root_, ec);
    if (ec)
        throw std::system_error(ec, path_utf8(parts_root_));
}

DownloadEngine::~DownloadEngine() = default;

std::string DownloadEngine::normal_path(const std::string& path)
{
#ifdef _WIN32
    std::string p = path;
    std::replace(p.begin(), p.end(), '/', '\\');
    const char sep = '\\';
#else
    const std::string& p = path;
    const char sep = '/';
#endif
    std::string prefix;
    std::size_t i = 0;
#ifdef _WIN32
    if (p.size() >= 2 && p[1] == ':') {
        prefix = p.substr(0, 2);
        i = 2;
    }
#endif
    const bool absolute = i < p.size() && p[i] == sep;
    std::vector<std::string> parts;
    std::size_t start = i;
    for (std::size_t k = i; k <= p.size(); ++k) {
        if (k == p.size() || p[k] == sep) {
            std::string part = p.substr(start, k - start);
            if (!part.empty() && part != ".")
                parts.push_back(std::move(part));
            start = k + 1;
        }
    }
    std::string out = prefix;
    if (absolute)
        out += sep;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += sep;
        out += parts[k];
    }
    if (out.empty())
        return std::string(1, '.');
    return out;
}

std::string DownloadEngine::parts_dir_name(std::int64_t download_id, const std::string& url,
                                           const std::string& output_path)
{
    const std::string text = url + "|" + normal_path(output_path);
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(text),
                                                       QCryptographicHash::Sha1).toHex();
    return std::to_string(download_id) + "_" + digest.left(16).toStdString();
}

std::string DownloadEngine::destination_key(const fs::path& dest)
{
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(dest, ec), ec);
    if (ec || key.empty())
        key = fs::absolute(dest, ec).lexically_normal();
    return path_utf8(key);
}

std::string DownloadEngine::_key_of(const fs::path& dest) const
{
    // Resolving a path costs a stat and a readlink per component; a run asks
    // for its destination's key at every step, so the last one is kept.
    std::string path = path_utf8(dest);
    std::lock_guard<std::mutex> guard(key_mutex_);
    if (path != key_path_) {
        key_ = destination_key(dest);
        key_path_ = std::move(path);
    }
    return key_;
}

int DownloadEngine::_auto_threads(std::int64_t total_size)
{
    if (total_size <= 0)
        return 1;
    // A piece is never shorter than MIN_SPLIT, so a smaller file has fewer.
    if (total_size < 20971520)
        return static_cast<int>(std::clamp<std::int64_t>(total_size / MIN_SPLIT, 1, 2));
    if (total_size < 104857600)
        return 4;
    if (total_size < 1073741824)
        return 8;
    return 16;
}

std::vector<Segment> DownloadEngine::plan_segments(std::int64_t total)
{
    if (total <= 0)
        return {Segment{0, 0, 0}};
    const std::int64_t per = total / MAX_SEGMENTS + (total % MAX_SEGMENTS ? 1 : 0);
    const std::int64_t length = std::max(SEGMENT_TARGET_SIZE, per);
    std::vector<Segment> plan;
    plan.reserve(static_cast<std::size_t>(total / length + 1));
    int index = 0;
    // Written so that no sum can pass the total: totals near 2^63 are possible.
    for (std::int64_t start = 0; start < total;) {
        const std::int64_t end = total - start > length ? start + (length - 1) : total - 1;
        plan.push_back(Segment{index++, start, end});
        if (end == total - 1)
            break;
        start = end + 1;
    }
    return plan;
}

std::string DownloadEngine::output_path() const
{
    std::lock_guard<std::mutex> guard(path_mutex_);
    return output_path_;
}

void DownloadEngine::_set_output_path(std::string path)
{
    std::lock_guard<std::mutex> guard(path_mutex_);
    output_path_ = std::move(path);
}

void DownloadEngine::pause()
{
    pause_event_.clear();
}

void DownloadEngine::resume()
{
    pause_event_.set();
}

void DownloadEngine::set_rate_limit(std::int64_t bytes_per_sec)
{
    rate_->set_rate(bytes_per_sec);
}

std::int64_t DownloadEngine::rate_limit() const
{
    return rate_->rate();
}

void DownloadEngine::cancel()
{
    cancel_event_.set();
    pause_event_.set();
}

void DownloadEngine::_wait_if_paused_or_cancelled()
{
    if (cancel_event_.is_set())
        throw DownloadCancelled();
    while (!pause_event_.wait_for(options_.pause_look)) {
        if (cancel_event_.is_set())
            throw DownloadCancelled();
    }
}

void DownloadEngine::_add_progress(std::int64_t bytes, Clock::time_point start)
{
    // Called for every block: the common case takes one lock and one clock
    // read, and leaves before the reporting below.
    const auto due = [&](Clock::time_point now) {
        return now - _last_emit >= std::chrono::milliseconds(150) || downloaded_ >= total_size_;
    };
    Clock::time_point now;
    {
        std::lock_guard<std::mutex> guard(lock);
        downloaded_ += bytes;
        now = Clock::now();
        if (meter_.empty())
            meter_.add(start, session_start_downloaded_);
        meter_.add(now, downloaded_);
        if (!due(now))
            return;
    }
    // One report at a time, in order, and never under `lock`: a worker that
    // finds another reporting goes back to its bytes, the next report
    // carries them. The callback may take as long as it likes without
    // holding up the other workers' counting.
    std::unique_lock<std::mutex> reporting(report_mutex_, std::try_to_lock);
    if (!reporting.owns_lock())
        return;
    std::int64_t done = 0;
    std::int64_t total = 0;
    double speed = 0.0;
    double eta = 0.0;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Another report may have gone out since the look above.
        now = Clock::now();
        if (!due(now))
            return;
        _last_emit = now;
        // The rate of the last seconds, not since the start: a slowing
        // transfer shows it.
        speed = meter_.rate(now);
        const std::int64_t remaining = total_size_ ? std::max<std::int64_t>(total_size_ - downloaded_, 0) : 0;
        eta = meter_.eta(now, remaining);
        done = downloaded_;
        total = total_size_;
    }
    if (callbacks_.progress)
        callbacks_.progress(done, total, speed, eta);
}

void DownloadEngine::run()
{
    const auto started = Clock::now();
    // The partial file's record is written one last time when it is released;
    // data thrown away meanwhile must not come back through that write.
    const auto release_partial = [&] {
        partial_.reset();
        if (discarded_.load())
            _delete_own_partial_data();
    };
    const auto fail = [&](const DownloadError& error) {
        failure_kind_ = error.kind();
        failure_status_ = error.http_status();
        failure_retry_after_ = error.retry_after();
        release_partial();
        _remove_empty_parts_root();
        _release_run_resources();
        _release_locks();
        if (callbacks_.failed)
            callbacks_.failed(error.kind(), error.what());
    };
    try {
        try {
            _lock_parts();
            if (_finish_from_record()) {
                _report_completed(started);
                return;
            }
            pool_ = options_.connection_pool
                        ? options_.connection_pool
                        : std::make_shared<ConnectionPool>(options_.host_limiter, OWN_POOL_IDLE);
            // The probe is a connection like any other and waits for its slot;
            // its connection then serves the first transfer request.
            first_lease_ = _acquire_lease(url_, true);
            const ProbeResult probe =
                probe_url(url_, first_lease_.client(), [this] { _wait_if_paused_or_cancelled(); });
            url_ = probe.final_url;
            total_size_ = std::max<std::int64_t>(probe.total_size, 0);
            supports_ranges_ = probe.supports_ranges;
            etag_ = probe.etag;
            last_modified_ = probe.last_modified;
            if (HostConnectionLimiter::origin_of(url_) != HostConnectionLimiter::origin_of(stored_url_)) {
                // Redirected to another server: the cap and the warm
                // connections are those of the final origin.
                first_lease_.give_back();
                first_lease_ = _acquire_lease(url_, false);
            }

            const DestinationChoice where = _choose_destination(probe);
            if (callbacks_.probed)
                callbacks_.probed(probe);
            if (!where.status.empty() && callbacks_.status)
                callbacks_.status(where.status);

            if (where.action == DestinationChoice::Action::Fetch) {
                create_parent_dirs(utf8_path(output_path()));
                _check_temporary_names();
                _refuse_live_partial(utf8_path(output_path()));

                if (threads_ <= 0) {
                    // Told only when that many connections will carry it: a
                    // server without ranges, or a file too small to split,
                    // gets one.
                    threads_ = supports_ranges_ ? _auto_threads(total_size_) : 1;
                    if (threads_ > 1 && callbacks_.status)
                        callbacks_.status(auto_selected_text(threads_));
                }

                if (supports_ranges_ && total_size_ > 0 && threads_ > 1)
                    _download_segmented();
                else
                    _download_single();
                _finish();
            } else {
                // Nothing is fetched and the file stays as it is; the parts
                // directory made for this run goes when it holds nothing.
                std::error_code ec;
                fs::remove(parts_root_, ec);
            }

            _report_completed(started);
        } catch (const DownloadCancelled&) {
            failure_kind_ = ErrorKind::Cancelled;
            release_partial();
            _remove_empty_parts_root();
            _release_run_resources();
            _release_locks();
            if (callbacks_.cancelled)
                callbacks_.cancelled();
        } catch (const DownloadError& e) {
            fail(e);
        } catch (const DatabaseError& e) {
            // The history could not be written (from the controller's
            // handlers): local data, not the network.
            fail(DownloadError(ErrorKind::Disk, e.what()));
        } catch (const std::system_error& e) {
            fail(DownloadError(local_failure_kind(e.code()), e.what()));
        } catch (const std::exception& e) {
            fail(DownloadError(ErrorKind::Network, e.what()));
        } catch (...) {
            fail(DownloadError(ErrorKind::Network, "Unknown error"));
        }
    } catch (...) {
        // A terminal callback that throws has nowhere to report to; the run still
        // ends here, in order, and never takes its thread down.
    }
    _release_run_resources();
    _release_locks();
}

void DownloadEngine::_release_run_resources()
{
    first_lease_.give_back();
    pool_.reset();
}

void DownloadEngine::_report_completed(Clock::time_point started)
{
    if (cancel_event_.is_set())
        throw DownloadCancelled();
    const std::string dest = output_path();
    std::error_code ec;
    const auto size = fs::file_size(utf8_path(dest), ec);
    const std::int64_t final_size = ec ? 0 : static_cast<std::int64_t>(size);
    if (callbacks_.progress)
        callbacks_.progress(final_size, total_size_, 0.0, 0.0);
    // A new engine for this download may be started from inside the
    // terminal event; it must find the locks free. A finished download
    // keeps nothing: its connection goes back to the pool at once.
    _release_run_resources();
    _release_locks();
    if (callbacks_.completed)
        callbacks_.completed(dest, seconds_since(started));
}

bool DownloadEngine::_finish_from_record()
{
    // A partial file that its record vouches for in full needs nothing more
    // from the server, which may be gone by now (an expired link). Only a file
    // destination can be checked before the probe names the file.
    const fs::path dest = utf8_path(output_path());
    std::error_code ec;
    if (fs::is_directory(dest, ec))
        return false;
    // Whatever stands at the destination now is judged with the probe's
    // answer (Destination), never replaced unasked.
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found)
        return false;
    std::optional<ControlFile> record;
    try {
        _adopt_record();
        record = ControlFile::read(_control_path());
    } catch (const DownloadError&) {
        return false; // refused with the probe's answer at hand, as any other start
    }
    if (!record || !record->came_from(stored_url_) || record->total <= 0 || !record->ranges.covers(record->total) ||
        (!record->destination.empty() && record->destination != _key_of(dest)))
        return false;
    const fs::path part = _partial_path();
    const auto size = fs::file_size(part, ec);
    if (ec || !PartialFile::regular_file_at(part) || static_cast<std::int64_t>(size) != record->total)
        return false;
    total_size_ = record->total;
    etag_ = record->etag;
    last_modified_ = record->last_modified;
    _lock_destination();
    _check_temporary_names();
    _refuse_live_partial(dest);
    _open_partial();
    {
        std::lock_guard<std::mutex> guard(lock);
        downloaded_ = session_start_downloaded_ = total_size_;
    }
    _finish();
    return true;
}

// ---- one engine per download ----

void DownloadEngine::_lock_parts()
{
    fs::path file = parts_root_;
    file += ".lock";
    parts_lock_ = std::make_unique<FileLock>(file);
    if (!parts_lock_->acquired()) {
        parts_lock_.reset();
        throw DownloadError(ErrorKind::LocalFile, "This download is already running in another ZAVRI process");
    }
}

DestinationChoice DownloadEngine::_choose_destination(const ProbeResult& probe)
{
    DestinationQuery query;
    query.destination = utf8_path(output_path());
    query.typed = options_.destination_typed;
    query.server_name = probe.filename;
    query.total_size = total_size_;
    query.last_modified = last_modified_;
    query.policy = options_.existing;
    query.claim = [this](const fs::path& candidate) { return _claim_destination(candidate); };
    DestinationChoice where = Destination::choose(query);
    const std::string path = path_utf8(where.path);
    if (path != output_path()) {
        _set_output_path(path);
        if (callbacks_.path_changed)
            callbacks_.path_changed(path);
    }
    if (where.action == DestinationChoice::Action::Fetch)
        _lock_destination();
    return where;
}

bool DownloadEngine::_claim_destination(const fs::path& dest)
{
    if (!_take_destination_lock(dest))
        return false;
    // Partial data that a running download holds, or that a record names for
    // another URL, is that download's; this one must not start over in it. Data recorded for
    // this URL, or by nobody, is taken as a run of this download would be.
    const fs::path part = with_suffix(dest, ".zavri.part");
    if (!PartialFile::regular_file_at(part))
        return true;
    if (PartialFile::in_use(part)) { // a running download's, from any data folder
        dest_lock_.reset();
        return false;
    }
    const std::string key = _key_of(dest);
    std::error_code ec;
    for (auto it = fs::directory_iterator(options_.parts_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        try {
            const auto record = ControlFile::read(it->path() / ControlFile::NAME);
            if (record && record->destination == key && record->url != stored_url_) {
                dest_lock_.reset();
                return false;
            }
        } catch (...) {
        }
    }
    return true;
}

void DownloadEngine::_lock_destination()
{
    const fs::path dest = utf8_path(output_path());
    if (!_take_destination_lock(dest))
        throw DownloadError(ErrorKind::LocalFile, "The file " + path_utf8(dest) + " is already being downloaded by another ZAVRI process");
}

bool DownloadEngine::_take_destination_lock(const fs::path& dest)
{
    // Every engine writing this destination's temporary files must meet on the
    // same lock, whatever its download id or URL and however the path was
    // written, so the key is the absolute, normalised destination.
    std::string text = _key_of(dest);
#ifdef _WIN32
    text = ascii_lower(text);
#endif
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha1).toHex();
    const fs::path file = options_.parts_dir / ("dest_" + digest.left(16).toStdString() + ".lock");
    if (dest_lock_ && dest_lock_->path() == file)
        return true;
    dest_lock_.reset();
    auto lock = std::make_unique<FileLock>(file);
    if (!lock->acquired())
        return false;
    dest_lock_ = std::move(lock);
    return true;
}

void DownloadEngine::_release_locks()
{
    dest_lock_.reset();
    parts_lock_.reset();
}

ConnectionPool::Lease DownloadEngine::_acquire_lease(const std::string& url, bool announce)
{
    auto lease = pool_->try_acquire(url, options_.network);
    if (lease)
        return lease;
    if (announce && callbacks_.status)
        callbacks_.status("Waiting for a free connection to " + HostConnectionLimiter::origin_of(url) + "\u2026");
    // Never a failure: the cap only makes the download wait its turn.
    lease = pool_->acquire(url, options_.network, [this] { return cancel_event_.is_set(); });
    if (!lease)
        throw DownloadCancelled();
    return lease;
}

void DownloadEngine::_check_temporary_names() const
{
    // A name that fits the file system but not with ".zavri.part" added would
    // fail only after the whole transfer, and again on every retry.
    // Most file systems allow 255 bytes (Windows: 255 UTF-16 units) per name.
    const fs::path name = utf8_path(output_path()).filename();
#ifdef _WIN32
    const std::size_t length = name.wstring().size();
#else
    const std::size_t length = name.string().size();
#endif
    constexpr std::size_t longest_suffix = sizeof(".zavri.part") - 1;
    constexpr std::size_t name_max = 255;
    if (length + longest_suffix > name_max)
        throw DownloadError(ErrorKind::LocalFile, "The file name is too long: it may have at most " +
                                                      std::to_string(name_max - longest_suffix) +
                                                      " characters, so that the partial data fits beside it");
}

fs::path DownloadEngine::_partial_path() const
{
    return with_suffix(utf8_path(output_path()), ".zavri.part");
}

fs::path DownloadEngine::_control_path() const
{
    return parts_root_ / ControlFile::NAME;
}

fs::path DownloadEngine::_segment_file(int index) const
{
    char name[32];
    std::snprintf(name, sizeof name, "segment_%03d.part", index);
    return parts_root_ / name;
}

void DownloadEngine::_write_control(const RangeSet& ranges)
{
    if (discarded_.load())
        return; // the data it would vouch for was thrown away
    if (partial_ && !ranges.empty() && !partial_->still_at_path()) {
        // The bytes went into a file that no longer lies at the partial
        // file's name: the record must not vouch for whatever lies there now.
        std::error_code ec;
        fs::remove(_control_path(), ec);
        return;
    }
    // A record vouches only for bytes on disk: after a power loss it must not
    // name bytes that were still in the page cache.
    if (partial_ && !ranges.empty())
        partial_->sync();
    ControlFile c;
    c.url = stored_url_;
    c.final_url = url_;
    c.destination = _key_of(utf8_path(output_path()));
    c.total = total_size_;
    c.etag = _etag();
    c.last_modified = last_modified_;
    c.ranges = ranges;
    c.write(_control_path());
}

// ---- what of the partial data can be trusted ----

RangeSet DownloadEngine::_prepare_partial()
{
    const fs::path part = _partial_path();
    // Both names are checked before anything is read or written: a link or
    // another kind of file there is refused and left alone.
    PartialFile::refuse_non_regular(part);
    _adopt_record();
    const std::optional<ControlFile> record = ControlFile::read(_control_path());
    const bool had_partial = PartialFile::regular_file_at(part);
    // An existing file is opened now; a missing one is created only when the
    // first answer has been accepted, so a refused answer leaves nothing behind.
    if (had_partial)
        partial_ = PartialFile::open(part);
    const std::int64_t size = partial_ ? partial_->size() : 0;

    if (total_size_ <= 0) {
        // Nothing can be resumed without a size: the body is written from the start.
        _start_over("", size > 0);
        return {};
    }
    if (!had_partial || size == 0) {
        if (!record && supports_ranges_)
            return _take_over_segment_files();
        _start_over("", false);
        return {};
    }
    std::string why;
    if (!record)
        why = "no record vouches for the partial data";
    else if (!record->came_from(stored_url_) ||
             (!record->destination.empty() && record->destination != _key_of(utf8_path(output_path()))))
        why = "the partial data came from another URL";
    else if (record->total != total_size_)
        why = "the file on the server has another size now";
    else if (_record_version_differs(*record))
        why = "the file on the server changed";
    else if (!record->etag && !record->last_modified && !record->ended_at(url_))
        why = "the URL now leads to another address, and the server names no version to compare";
    else if (size > total_size_)
        why = "the partial file is longer than the file";
    if (!why.empty()) {
        _start_over(why, true);
        return {};
    }
    if (!record->etag && record->last_modified && etag_)
        etag_varies_.store(true); // the record vouches by date and size: so does this run
    RangeSet claimed = record->ranges;
    claimed.clip(size); // bytes past the file's end are not on disk, whatever the record says
    return claimed;
}

bool DownloadEngine::_record_version_differs(const ControlFile& record) const
{
    if (record.last_modified != last_modified_)
        return true;
    if (record.etag)
        return record.etag != etag_;
    // A record without an ETag but with a date was written by a run that
    // checked by date and size (the server's ETags differ per answer);
    // without either, any validator that appears now is a change.
    return !record.last_modified && etag_.has_value();
}

std::optional<std::string> DownloadEngine::_etag() const
{
    return etag_varies_.load() ? std::nullopt : etag_;
}

DownloadEngine::Version DownloadEngine::_judge_version(const std::optional<std::string>& etag,
                                                      const std::optional<std::string>& date,
                                                      std::int64_t answer_total)
{
    if (last_modified_ && date && *date != *last_modified_)
        return Version::Changed;
    if (!etag_ || !etag || *etag == *etag_)
        return Version::Same;
    if (etag_varies_.load())
        return Version::EtagVaries;
    // Two answers about the same size and date with different ETags: servers
    // behind a balancer give each node's own tag to the same bytes. From now
    // on the date and the size say which version an answer is.
    if (!last_modified_ || !date || answer_total != total_size_)
        return Version::Changed;
    if (!etag_varies_.exchange(true) && callbacks_.status)
        callbacks_.status("The server gives this file another ETag on every answer; "
                          "checking it by its Last-Modified date and size from now on");
    return Version::EtagVaries;
}

void DownloadEngine::_start_over(const std::string& why, bool had_data)
{
    if (!why.empty() && callbacks_.status)
        callbacks_.status("Starting again from zero: " + why);
    if (had_data)
        _forget_other_records();
    // The record stops vouching before a byte of the file changes.
    if (total_size_ > 0) {
        _write_control({});
    } else {
        std::error_code ec;
        fs::remove(_control_path(), ec);
    }
    if (partial_)
        partial_->resize(0);
}

void DownloadEngine::_open_partial()
{
    if (!partial_)
        partial_ = PartialFile::open(_partial_path());
}

void DownloadEngine::_adopt_record()
{
    // A download removed from the list without its data and added again has
    // a new id, and a destination that was a folder has become a file path:
    // either way another parts directory. The record left behind names the
    // URL and the destination, so it still vouches for this partial file.
    std::error_code ec;
    if (fs::symlink_status(_control_path(), ec).type() != fs::file_type::not_found)
        return;
    const std::string key = _key_of(utf8_path(output_path()));
    for (auto it = fs::directory_iterator(options_.parts_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path dir = it->path();
        std::error_code ignored;
        if (dir == parts_root_ || !fs::is_directory(fs::symlink_status(dir, ignored)))
            continue;
        const fs::path other = dir / ControlFile::NAME;
        std::optional<ControlFile> record;
        try {
            record = ControlFile::read(other);
        } catch (...) {
            continue;
        }
        if (!record || record->destination != key || !record->came_from(stored_url_))
            continue;
        // Never the record of an engine that runs it now.
        FileLock running(with_suffix(dir, ".lock"));
        if (!running.acquired())
            continue;
        fs::rename(other, _control_path(), ignored);
        if (ignored)
            continue;
        sync_directory(parts_root_);
        fs::remove(dir, ignored); // when nothing else is left in it
        return;
    }
}

void DownloadEngine::_remove_empty_parts_root() const
{
    if (!parts_lock_)
        return; // another engine's folder (it runs this download): not ours to remove
    std::error_code ec;
    fs::remove(parts_root_, ec); // fails, as it should, unless it is empty
}

void DownloadEngine::_forget_other_records() const
{
    // Another download may have left a record naming this same partial file
    // (another URL into the same destination). Its bytes are about to be
    // replaced, so that record must not vouch for them any more.
    const std::string key = _key_of(utf8_path(output_path()));
    std::error_code ec;
    for (auto it = fs::directory_iterator(options_.parts_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path dir = it->path();
        if (dir == parts_root_ || !fs::is_directory(fs::symlink_status(dir, ec)))
            continue;
        const fs::path other = dir / ControlFile::NAME;
        try {
            const auto record = ControlFile::read(other);
            if (record && record->destination == key) {
                fs::remove(other, ec);
                fs::remove(dir, ec); // when nothing else is left in it
            }
        } catch (...) {
        }
    }
}

RangeSet DownloadEngine::_take_over_segment_files()
{
    // Segment files of the earlier layout: their directory's name binds them to
    // this URL and destination. Their bytes move into the partial file, one
    // file at a time, so the disk holds each byte about once.
    RangeSet claimed;
    bool opened = false;
    std::vector<char>& buffer = block_buffer();
    for (const Segment& s : _segments()) {
        const fs::path file = _segment_file(s.index);
        if (!PartialFile::regular_file_at(file))
            continue;
        std::error_code ec;
        const auto length = static_cast<std::int64_t>(fs::file_size(file, ec));
        const std::int64_t expected = s.end - s.start + 1;
        if (!ec && length > 0 && length <= expected) {
            if (!opened) {
                _open_partial();
                _start_over("", false);
                opened = true;
            }
            std::ifstream in(file, std::ios::binary);
            std::int64_t at = 0;
            while (in && at < length) {
                _wait_if_paused_or_cancelled();
                in.read(buffer.data(), static_cast<std::streamsize>(
                                           std::min<std::int64_t>(length - at, static_cast<std::int64_t>(buffer.size()))));
                const auto n = static_cast<std::int64_t>(in.gcount());
                if (n <= 0)
                    break;
                partial_->write_at(buffer.data(), static_cast<std::size_t>(n), s.start + at);
                at += n;
            }
            claimed.add(s.start, s.start + at);
            _write_control(claimed);
        }
        fs::remove(file, ec);
    }
    return claimed;
}

// ---- one connection ----

void DownloadEngine::_download_single()
{
    RangeSet claimed = _prepare_partial();
    // One connection writes in order: only the run from byte 0 is resumed.
    const std::int64_t present = claimed.prefix();
    if (!claimed.empty() && claimed.size() != present) {
        claimed = RangeSet();
        claimed.add(0, present);
        _write_control(claimed);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        downloaded_ = present;
        session_start_downloaded_ = downloaded_;
    }
    if (total_size_ > 0 && present >= total_size_)
        return; // complete from an earlier run: nothing to ask for
    if (!partial_ && total_size_ > 0)
        _write_control({}); // a new record, before the file exists
    connections_planned_.store(1);
    const InUse one(connections_in_use_);
    const bool resuming = present > 0;
    Clock::time_point start = Clock::now();

    std::vector<std::string> headers{std::string("User-Agent: ") + USER_AGENT, "Accept-Encoding: identity"};
    const auto validator = if_range_value(_etag(), last_modified_);
    if (resuming) {
        headers.push_back("Range: bytes=" + std::to_string(present) + "-");
        if (validator)
            headers.push_back("If-Range: " + *validator);
    }

    std::int64_t pos = present;
    RangeSet written = claimed;
    auto last_record = Clock::now();
    bool unrecorded = false;
    const auto record = [&] {
        if (total_size_ > 0 && unrecorded)
            _write_control(written);
        unrecorded = false;
        last_record = Clock::now();
    };
    // The gate, with the record brought up to date first whenever the
    // transfer is held or stops, and every record_interval otherwise (also
    // while the server sends nothing).
    const auto gate = [&] {
        if (!pause_event_.is_set() || cancel_event_.is_set() || Clock::now() - last_record >= options_.record_interval)
            record();
        _wait_if_paused_or_cancelled();
    };
    const auto flush = [&](const char* data, std::size_t size) {
        gate();
        if (size == 0)
            return;
        partial_->write_at(data, size, pos);
        written.add(pos, std::min(pos + static_cast<std::int64_t>(size), total_size_));
        unrecorded = true;
        pos += static_cast<std::int64_t>(size);
        _add_progress(static_cast<std::int64_t>(size), start);
    };
    bool answered = false;
    const auto on_head = [&](const HttpClient::Head& head) {
        answered = true;
        if (head.status >= 400 && head.status <= 599)
            throw http_status_error(head.status, head.reason, head.headers);
        bool append = false;
        if (resuming && head.status == 206) {
            // Only an answer that starts exactly at the bytes on hand may be
            // appended; anything else would splice foreign bytes into the file.
            const auto it = head.headers.find("Content-Range");
            const auto range = it == head.headers.end() ? std::nullopt : parse_content_range(it->second);
            // An answer from byte 0 is a restart and is written from the start.
            const bool same_total = range && range->total == total_size_;
            append = same_total && range->start == present && range->end == total_size_ - 1;
            if (!append && !(same_total && range->start == 0 && range->end == total_size_ - 1)) {
                throw DownloadError(ErrorKind::Protocol,
                                    "Server resumed at the wrong place: asked for bytes " + std::to_string(present) +
                                        "- of " + std::to_string(total_size_) + ", got Content-Range " +
                                        header_or_none(head, "Content-Range"));
            }
            // A server that ignores If-Range sends another version's bytes
            // as readily as the asked one's.
            if (_judge_version(optional_header(head, "ETag"), optional_header(head, "Last-Modified"), range->total) == Version::Changed)
                throw ResourceChanged();
        }
        _open_partial();
        if (resuming && !append) {
            if (head.status == 200 && validator)
                _start_over("the file on the server changed or cannot be resumed", false);
            else
                _start_over("", false);
            written.clear();
            pos = 0;
            std::lock_guard<std::mutex> guard(lock);
            downloaded_ = 0;
            session_start_downloaded_ = 0;
        }
        return true;
    };
    try {
        try {
            fetch_blocks(first_lease_.client(), url_, headers, on_head, flush, rate_.get(), gate, pause_event_,
                         cancel_event_);
        } catch (const DownloadCancelled&) {
            throw;
        } catch (...) {
            // The probe's kept-alive connection may have gone stale (or been
            // left holding a server's excess bytes); a request that got no
            // answer on it is made once more: libcurl closed the connection
            // that failed, so this one goes on a new connection in its place.
            if (answered || cancel_event_.is_set())
                throw;
            fetch_blocks(first_lease_.client(), url_, headers, on_head, flush, rate_.get(), gate, pause_event_,
                         cancel_event_);
        }
    } catch (...) {
        try {
            record();
        } catch (...) {
        }
        // A stop that cut the request after its last byte ends as a stop only
        // after the finished file is in place.
        const bool complete = total_size_ > 0 && written.covers(total_size_);
        if (cancel_event_.is_set() && !complete)
            throw DownloadCancelled();
        if (!complete)
            throw;
    }
    record();
    // An answer without a length may end early and cleanly: only the bytes
    // received count, whatever length the file had before.
    if (total_size_ > 0 && !written.covers(total_size_))
        throw DownloadError(ErrorKind::Protocol, "Final size mismatch: expected " + std::to_string(total_size_) +
                                                     ", got " + std::to_string(written.prefix()));
    _open_partial(); // an empty body still leaves an (empty) file to put in place
}

std::vector<std::string> DownloadEngine::_range_headers(const std::string& range) const
{
    std::vector<std::string> headers{std::string("User-Agent: ") + USER_AGENT, "Range: bytes=" + range,
                                     "Accept-Encoding: identity", "Connection: keep-alive"};
    if (const auto validator = if_range_value(_etag(), last_modified_))
        headers.push_back("If-Range: " + *validator);
    return headers;
}

// ---- several connections ----

void DownloadEngine::_download_segmented()
{
    const RangeSet claimed = _prepare_partial();
    _open_partial();
    auto phase = std::make_shared<Phase>();
    phase->done = claimed;
    phase->slices = _segments();
    phase->slice_length = phase->slices.front().end - phase->slices.front().start + 1;
    const std::int64_t on_hand = claimed.size();
    {
        std::lock_guard<std::mutex> guard(lock);
        downloaded_ = on_hand;
        session_start_downloaded_ = on_hand;
    }
    if (callbacks_.progress)
        callbacks_.progress(on_hand, total_size_, 0.0, 0.0);
    const auto phase_start = Clock::now();

    // Up to `threads` pieces: the missing ranges, the longest cut while more
    // connections are allowed and both halves stay worth a request.
    std::vector<RangeSet::Range> work = claimed.missing(total_size_);
    if (work.size() == 1) {
        const auto [s, e] = work.front();
        const std::int64_t n = std::max<std::int64_t>(1, std::min<std::int64_t>(threads_, (e - s) / MIN_SPLIT));
        work.clear();
        const std::int64_t step = (e - s) / n;
        for (std::int64_t i = 0; i < n; ++i)
            work.emplace_back(s + i * step, i + 1 == n ? e : s + (i + 1) * step);
    }
    while (static_cast<int>(work.size()) < threads_) {
        auto longest = std::max_element(work.begin(), work.end(), [](const auto& a, const auto& b) {
            return a.second - a.first < b.second - b.first;
        });
        if (longest == work.end() || (longest->second - longest->first) / 2 < MIN_SPLIT)
            break;
        const std::int64_t mid = longest->first + (longest->second - longest->first) / 2;
        const std::int64_t end = longest->second;
        longest->second = mid;
        work.emplace_back(mid, end);
    }
    std::sort(work.begin(), work.end());
    for (const auto& [s, e] : work) {
        Piece p;
        p.pos = p.reserved = s;
        p.end = e;
        phase->pieces.push_back(p);
        phase->queue.push_back(static_cast<int>(phase->pieces.size()) - 1);
    }

    std::exception_ptr first_error;
    const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads_), work.size()));
    if (workers > 0) {
        phase->running = workers;
        connections_planned_.store(workers);
        phase->last_record = Clock::now();
        std::unique_ptr<ThreadPool> pool;
        if (workers == 1) {
            // One connection needs no thread of its own: the engine thread
            // fetches, and keeps the record from its gates meanwhile.
            phase->recorder = std::this_thread::get_id();
            _worker(phase, std::move(first_lease_), phase_start);
        } else {
            pool = std::make_unique<ThreadPool>(workers, "zavri-s" + std::to_string(download_id_) + "-");
            for (int w = 0; w < workers; ++w) {
                ConnectionPool::Lease lease;
                if (w == 0)
                    lease = std::move(first_lease_);
                auto shared_lease = std::make_shared<ConnectionPool::Lease>(std::move(lease));
                pool->submit([this, phase, shared_lease, phase_start] {
                    _worker(phase, std::move(*shared_lease), phase_start);
                });
            }
        }
        // The engine thread keeps the record up to date while the workers
        // run: every record_interval, and at once when they are held or stop.
        std::unique_lock<std::mutex> guard(phase->mutex);
        for (;;) {
            const bool ended = phase->changed.wait_for(guard, std::min<Clock::duration>(RECORD_LOOK, options_.record_interval),
                                                       [&] { return phase->running == 0; });
            guard.unlock();
            try {
                _record_phase(*phase, ended);
            } catch (...) {
                if (ended) {
                    guard.lock();
                    if (!phase->first_error)
                        phase->first_error = std::current_exception();
                    guard.unlock();
                }
            }
            guard.lock();
            if (ended && phase->done_version == phase->recorded)
                break;
        }
        first_error = std::move(phase->first_error);
    }
    if (first_error)
        std::rethrow_exception(first_error);
    bool complete;
    {
        std::lock_guard<std::mutex> guard(phase->mutex);
        complete = phase->done.covers(total_size_);
    }
    if (cancel_event_.is_set() && !complete)
        throw DownloadCancelled();
}

void DownloadEngine::_record_phase(Phase& phase, bool ended)
{
    std::unique_lock<std::mutex> guard(phase.mutex);
    const auto now = Clock::now();
    const bool due = ended || !pause_event_.is_set() || cancel_event_.is_set() ||
                     now - phase.last_record >= options_.record_interval;
    if (!due || phase.done_version == phase.recorded)
        return;
    phase.last_record = now;
    const RangeSet snapshot = phase.done;
    phase.recorded = phase.done_version;
    guard.unlock();
    _write_control(snapshot);
}

void DownloadEngine::_piece_gate(Phase& phase)
{
    if (std::this_thread::get_id() != phase.recorder) {
        _wait_if_paused_or_cancelled();
        return;
    }
    // The engine thread records what was written, also while it is held
    // here itself.
    for (;;) {
        try {
            _record_phase(phase, false);
        } catch (...) {
            // Tried again when next due; a failure at the end is reported.
        }
        if (cancel_event_.is_set())
            throw DownloadCancelled();
        if (pause_event_.is_set())
            return;
        pause_event_.wait_for(std::min<std::chrono::milliseconds>(options_.pause_look, RECORD_LOOK));
    }
}

void DownloadEngine::_worker(const std::shared_ptr<Phase>& phase, ConnectionPool::Lease lease,
                             Clock::time_point phase_start)
{
    for (;;) {
        const int id = _next_piece(*phase, lease);
        if (id < 0)
            break;
        std::exception_ptr error;
        try {
            const InUse one(connections_in_use_);
            _download_piece(*phase, id, phase_start, lease.client());
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(phase->mutex);
        Piece& piece = phase->pieces[static_cast<std::size_t>(id)];
        piece.finished = true;
        if (piece.got >= MIN_SPLIT) {
            const double t = std::max(std::chrono::duration<double>(Clock::now() - piece.since).count(), 0.001);
            phase->ended_speed_sum += static_cast<double>(piece.got) / t;
            ++phase->ended_speeds;
        }
        if (error) {
            if (!phase->first_error)
                phase->first_error = std::move(error);
            // The worker lets go of the error under the lock, and the engine
            // thread takes it out under the lock: the exception is then
            // released only by the engine thread that reports it.
            error = nullptr;
            phase->stopping = true;
        }
        phase->changed.notify_all();
    }
    // Back to the pool before the phase can end: the download's last
    // connection is free for the next one as soon as its bytes are in.
    lease.give_back();
    std::lock_guard<std::mutex> guard(phase->mutex);
    --phase->running;
    phase->changed.notify_all();
}

int DownloadEngine::_next_piece(Phase& phase, ConnectionPool::Lease& lease)
{
    const bool recorder = std::this_thread::get_id() == phase.recorder;
    std::unique_lock<std::mutex> guard(phase.mutex);
    const auto wait = [&] {
        phase.changed.wait_for(guard, IDLE_LOOK);
        if (recorder) {
            guard.unlock();
            try {
                _record_phase(phase, false);
            } catch (...) {
            }
            guard.lock();
        }
    };
    for (;;) {
        if (phase.stopping || cancel_event_.is_set())
            return -1;
        bool work_left = !phase.queue.empty();
        for (const Piece& p : phase.pieces)
            work_left = work_left || (p.started && !p.finished && p.reserved < p.end);
        if (!work_left)
            return -1;
        if (!lease) {
            // Extra connections start only when the origin has a slot free.
            guard.unlock();
            lease = pool_->try_acquire(url_, options_.network);
            guard.lock();
            if (!lease) {
                wait();
                continue;
            }
        }
        if (!phase.queue.empty()) {
            const int id = phase.queue.front();
            phase.queue.pop_front();
            phase.pieces[static_cast<std::size_t>(id)].started = true;
            return id;
        }
        const int id = _steal(phase);
        if (id >= 0)
            return id;
        wait();
    }
}

int DownloadEngine::_steal(Phase& phase)
{
    // Called with phase.mutex held. Takes over the second half of the piece
    // with the longest expected time left, or all that is left of a
    // connection that stalled or runs far below the others.
    const auto now = Clock::now();
    double sum = 0;
    int measured = 0;
    for (const Piece& p : phase.pieces) {
        if (!p.started || p.finished)
            continue;
        if (const double v = p.speed(now); v > 0) {
            sum += v;
            ++measured;
        }
    }
    const double average =
        measured + phase.ended_speeds ? (sum + phase.ended_speed_sum) / (measured + phase.ended_speeds) : 0.0;
    Piece* best = nullptr;
    double best_eta = -1;
    for (Piece& p : phase.pieces) {
        if (!p.started || p.finished || p.reserved >= p.end)
            continue;
        const double v = p.speed(now);
        const double rate = v > 0 ? v : (average > 0 ? average : 1.0);
        const double eta = static_cast<double>(p.end - p.reserved) / rate;
        if (eta > best_eta) {
            best_eta = eta;
            best = &p;
        }
    }
    if (!best)
        return -1;
    const std::int64_t left = best->end - best->reserved;
    // A half is worth a request when it keeps the new connection busy for at
    // least twice the wait for its first byte; never less than MIN_SPLIT.
    const std::int64_t worth = std::max<std::int64_t>(
        MIN_SPLIT, static_cast<std::int64_t>(std::min(average * phase.latency * 2, 1e15)));
    std::int64_t from = -1;
    if (left / 2 >= worth) {
        from = best->reserved + (left - left / 2);
    } else {
        const double v = best->speed(now);
        const bool stalled = now - best->last_data > STALL_TIME;
        const double running = std::chrono::duration<double>(now - best->since).count();
        const bool slow = average > 0 && v >= 0 && v < SLOW_SHARE * average && running > SLOW_GRACE + 2 * phase.latency;
        // Only worth it when a fresh connection at the others' pace beats it clearly.
        const double fresh = average > 0 ? static_cast<double>(left) / average + std::max(0.05, 2 * phase.latency) : 1.0;
        if ((stalled || slow) && best_eta > 2 * fresh)
            from = best->reserved;
    }
    if (from < 0)
        return -1;
    Piece taken;
    taken.pos = taken.reserved = from;
    taken.end = best->end;
    taken.started = true;
    best->end = from; // its owner stops here
    phase.pieces.push_back(taken);
    return static_cast<int>(phase.pieces.size()) - 1;
}

void DownloadEngine::_download_piece(Phase& phase, int id, Clock::time_point phase_start, HttpClient& client)
{
    // The deque's index is read under the lock: another worker may be adding a piece.
    Piece& piece = [&]() -> Piece& {
        std::lock_guard<std::mutex> guard(phase.mutex);
        return phase.pieces[static_cast<std::size_t>(id)];
    }();
    const auto slice_of = [&](std::int64_t offset) { return static_cast<int>(offset / phase.slice_length); };
    const int attempts = std::max(1, options_.range_attempts);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        std::int64_t range_start = 0, range_end = 0;
        try {
            _piece_gate(phase);
            {
                std::lock_guard<std::mutex> guard(phase.mutex);
                if (piece.pos >= piece.end)
                    return;
                range_start = piece.pos;
                range_end = piece.end; // exclusive
                piece.since = piece.last_data = Clock::now();
                piece.got = 0;
            }
            const std::string range = std::to_string(range_start) + "-" + std::to_string(range_end - 1);
            const bool asked_by_etag = _etag().has_value();
            const auto flush = [&](const char* data, std::size_t size) {
                _piece_gate(phase);
                if (size == 0)
                    return;
                std::int64_t at = 0, n = 0;
                bool cut = false;
                {
                    std::lock_guard<std::mutex> guard(phase.mutex);
                    at = piece.pos;
                    n = std::min<std::int64_t>(static_cast<std::int64_t>(size), piece.end - piece.pos);
                    if (n <= 0)
                        throw PieceEnded();
                    piece.reserved = at + n;
                    cut = piece.end < range_end;
                }
                // Data first; only then do the ranges on disk (and so the
                // record) say that these bytes are there.
                partial_->write_at(data, static_cast<std::size_t>(n), at);
                {
                    std::lock_guard<std::mutex> guard(phase.mutex);
                    const auto now = Clock::now();
                    if (piece.got == 0) {
                        const double wait = std::chrono::duration<double>(now - piece.since).count();
                        phase.latency = phase.latency > 0 ? std::min(phase.latency, wait) : wait;
                    }
                    piece.pos = at + n;
                    piece.got += n;
                    piece.last_data = now;
                    phase.done.add(at, at + n);
                    ++phase.done_version;
                }
                _add_progress(n, phase_start);
                _report_slices(phase, at, at + n);
                // Past the piece's end the bytes belong to another connection.
                if (n < static_cast<std::int64_t>(size) || (cut && at + n >= piece.end))
                    throw PieceEnded();
            };
            fetch_blocks(
                client, url_, _range_headers(range),
                [&](const HttpClient::Head& head) {
                    if (head.status != 206) {
                        // A whole file instead of the range: of another version
                        // when its validator is not the one asked for (If-Range);
                        // else the server only ignored the range. An If-Range
                        // by an ETag that turned out to vary is asked again
                        // by the date, at once.
                        if (head.status == 200 && if_range_value(etag_, last_modified_)) {
                            const auto length = optional_header(head, "Content-Length");
                            const std::int64_t answer_total =
                                length ? std::strtoll(length->c_str(), nullptr, 10) : -1;
                            const Version version = _judge_version(optional_header(head, "ETag"), optional_header(head, "Last-Modified"), answer_total);
                            if (version == Version::Changed)
                                throw ResourceChanged();
                            if (version == Version::EtagVaries && asked_by_etag)
                                throw AskAgain();
                        }
                        const std::string why =
                            "Server stopped honoring Range requests (HTTP " + std::to_string(head.status) + ")";
                        if (head.status >= 400) {
                            const DownloadError answer = http_status_error(head.status, head.reason, head.headers);
                            throw DownloadError(ErrorKind::HttpStatus, why, answer.http_status(), answer.retry_after());
                        }
                        throw DownloadError(ErrorKind::Protocol, why);
                    }
                    // The bytes go into the file as they are, so they must be
                    // exactly the ones asked for.
                    const auto it = head.headers.find("Content-Range");
                    const auto got = it == head.headers.end() ? std::nullopt : parse_content_range(it->second);
                    if (!got || got->start != range_start || got->end != range_end - 1 || got->total != total_size_)
                        throw DownloadError(ErrorKind::Protocol,
                                            "Server sent the wrong range for segment " +
                                                std::to_string(slice_of(range_start)) + ": expected bytes " + range +
                                                "/" + std::to_string(total_size_) + ", got Content-Range " +
                                                header_or_none(head, "Content-Range"));
                    // A server that ignores If-Range sends another version's
                    // bytes as readily as the asked one's: none of them is written.
                    if (_judge_version(optional_header(head, "ETag"), optional_header(head, "Last-Modified"), got->total) == Version::Changed)
                        throw ResourceChanged();
                    return true;
                },
                flush, rate_.get(),
                [&] {
                    _piece_gate(phase);
                    std::lock_guard<std::mutex> guard(phase.mutex);
                    if (piece.reserved >= piece.end && piece.end < range_end)
                        throw PieceEnded(); // all it had was taken over: a stalled connection ends here
                },
                pause_event_, cancel_event_);
            std::lock_guard<std::mutex> guard(phase.mutex);
            if (piece.pos < std::min(piece.end, range_end))
                throw DownloadError(ErrorKind::Protocol, "Segment " + std::to_string(slice_of(range_start)) +
                                                             " incomplete: expected " +
                                                             std::to_string(range_end - range_start) + ", got " +
                                                             std::to_string(piece.pos - range_start));
            return;
        } catch (const PieceEnded&) {
            return;
        } catch (const AskAgain&) {
            --attempt; // once per request that went out before the switch
            continue;
        } catch (const DownloadCancelled&) {
            throw;
        } catch (const ResourceChanged&) {
            throw;
        } catch (...) {
            if (cancel_event_.is_set())
                throw DownloadCancelled();
            {
                std::lock_guard<std::mutex> guard(phase.mutex);
                if (piece.pos >= piece.end)
                    return; // what failed had been taken over already
            }
            if (attempt == attempts)
                throw;
            if (cancel_event_.wait_for(std::min(options_.range_backoff * attempt, options_.range_backoff_cap)))
                throw DownloadCancelled();
        }
    }
}

void DownloadEngine::_report_slices(Phase& phase, std::int64_t from, std::int64_t to)
{
    if (!callbacks_.segment)
        return;
    // Serialised so that each slice's count only ever grows in the event stream.
    std::lock_guard<std::mutex> order(slices_mutex_);
    const int first = static_cast<int>(from / phase.slice_length);
    const int last = static_cast<int>((to - 1) / phase.slice_length);
    for (int i = first; i <= last && i < static_cast<int>(phase.slices.size()); ++i) {
        const Segment& s = phase.slices[static_cast<std::size_t>(i)];
        std::int64_t on_disk;
        {
            std::lock_guard<std::mutex> guard(phase.mutex);
            on_disk = phase.done.covered(s.start, s.end + 1);
        }
        auto& reported = slice_reported_[i];
        if (on_disk <= reported)
            continue;
        reported = on_disk;
        callbacks_.segment(i, on_disk, s.end - s.start + 1);
    }
}

// ---- the end ----

void DownloadEngine::_finish()
{
    past_transfer_ = true;
    const fs::path dest = utf8_path(output_path());
    const fs::path part = _partial_path();
    std::error_code ec;
    static_cast<void>(fs::file_size(part, ec));
    if (ec) // gone with its folder, say
        throw DownloadError(ErrorKind::Disk, std::system_error(ec, path_utf8(part)).what());
    _open_partial(); // held until the rename: its lock keeps other engines out
    const std::int64_t final_size = partial_->size();
    // The destination is replaced only by a file that passed the size check.
    if (total_size_ != 0 && final_size != total_size_)
        throw DownloadError(ErrorKind::Protocol, "Final size mismatch: expected " + std::to_string(total_size_) +
                                                     ", got " + std::to_string(final_size));
    _verify_partial(part);
    create_parent_dirs(dest);
    PartialFile::refuse_non_regular(part);
    // Only the file this engine wrote takes the destination's name, and never
    // over another running download's partial file (a destination named
    // like one).
    _check_still_ours();
    _refuse_live_partial(dest);
    // The finished file carries the server's date, by which a later run knows
    // it is already downloaded.
    Destination::set_modified_time(part, last_modified_);
    // The bytes reach the disk before they take the destination's name, and
    // the rename before the record goes with the parts directory.
    partial_->sync();
    replace_file(part, dest);
    partial_.reset();
    sync_directory(dest.parent_path());
    // What is left of either kind of transfer goes: the record, the parts
    // directory (with any segment files of the earlier layout) and an old
    // merge file.
    fs::remove_all(parts_root_, ec);
    const fs::path merging = with_suffix(dest, ".zavri.merging");
    if (PartialFile::regular_file_at(merging))
        fs::remove(merging, ec);
}

void DownloadEngine::_check_still_ours()
{
    if (partial_->still_at_path())
        return;
    std::error_code ec;
    fs::remove(_control_path(), ec); // what it vouched for is not at the name any more
    throw DownloadError(ErrorKind::LocalFile, "The partial file " + path_utf8(_partial_path()) +
                                                  " was replaced by another file during the download; "
                                                  "neither file was put in place of the destination");
}

void DownloadEngine::_refuse_live_partial(const fs::path& dest) const
{
    if (PartialFile::in_use(dest))
        throw DownloadError(ErrorKind::LocalFile, "Refusing to write " + path_utf8(dest) +
                                                      ": it is the partial file of another running download; "
                                                      "it was left as it is");
}

void DownloadEngine::_verify_partial(const fs::path& partial)
{
    if (!options_.verify_before_replace)
        return;
    // A stop is decided as without a check; only complete bytes are judged.
    if (cancel_event_.is_set())
        throw DownloadCancelled();
    try {
        options_.verify_before_replace(partial);
    } catch (const DownloadError& e) {
        if (e.kind() == ErrorKind::Checksum) {
            // Fetching the same bytes again would give the same wrong file.
            std::error_code ec;
            fs::remove(partial, ec);
            fs::remove_all(parts_root_, ec);
        }
        throw;
    }
}

bool DownloadEngine::finished_on_disk(std::int64_t download_id, const std::string& url,
                                      const std::string& output_path, std::int64_t total_size,
                                      const fs::path& parts_dir)
{
    const fs::path dest = utf8_path(normal_path(output_path));
    if (!dest.has_filename() || !Destination::complete_file(dest, total_size))
        return false;
    std::error_code ec;
    const fs::path control = parts_dir / utf8_path(parts_dir_name(download_id, url, output_path)) / ControlFile::NAME;
    return !fs::exists(fs::symlink_status(with_suffix(dest, ".zavri.part"), ec))
           && !fs::exists(fs::symlink_status(control, ec));
}

void DownloadEngine::delete_partial_files(const fs::path& destination)
{
    // A file-system root has no file name and so no partial or merge file.
    if (!destination.has_filename())
        return;
    for (const char* suffix : {".zavri.part", ".zavri.merging"}) {
        const fs::path p = with_suffix(destination, suffix);
        std::error_code ec;
        if (PartialFile::regular_file_at(p))
            fs::remove(p, ec);
    }
}

void DownloadEngine::cleanup_partial_files()
{
    discarded_.store(true);
    _delete_own_partial_data();
}

void DownloadEngine::_delete_own_partial_data()
{
    delete_partial_files(utf8_path(output_path()));
    std::error_code ec;
    fs::remove_all(parts_root_, ec);
}

} // namespace zavri
