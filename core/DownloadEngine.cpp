#include "core/DownloadEngine.h"

#include "core/DownloadCancelled.h"
#include "core/DownloadError.h"
#include "core/FileLock.h"
#include "core/HttpClient.h"
#include "core/OutputFile.h"
#include "core/ThreadPool.h"
#include "core/network.h"
#include "core/utf8_path.h"

#include <QCryptographicHash>
#include <QByteArray>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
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

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::int64_t file_size_or_zero(const fs::path& p)
{
    std::error_code ec;
    const auto status = fs::status(p, ec);
    if (ec || !fs::is_regular_file(status))
        return 0;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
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
        throw std::system_error(ec, path_utf8(parent));
}

void replace_file(const fs::path& from, const fs::path& to)
{
    // rename(2) on POSIX, MoveFileExW(REPLACE_EXISTING) on Windows.
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec)
        throw std::system_error(ec, path_utf8(to));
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

private:
    std::size_t fill_ = 0;
    Clock::time_point started_{};
};

// One GET whose body goes to `flush` in blocks of up to BUFFER_SIZE. Bytes that
// arrived before a connection broke are sound: they are still flushed (through
// the usual gate and accounting) so that the next attempt or start asks only for
// the rest; a failure while doing so is secondary to the one reported and is
// dropped. `out` is the file the head handler opened, if any.
// `gate` runs while the request waits for the network, so that a pause or stop
// is seen also while the server sends nothing. A pause that finds bytes in hand
// holds them at the write's own gate, as at a block's end, so that a stop then
// still writes them.
template <class OnHead, class Flush, class Gate, class Paused>
void fetch_blocks(HttpClient& client, const std::string& url, const std::vector<std::string>& headers,
                  const OnHead& on_head, const std::unique_ptr<OutputFile>& out, const Flush& flush,
                  const Gate& gate, const Paused& paused)
{
    BlockAssembler blocks;
    const HttpClient::Gate idle_gate = [&] {
        if (!blocks.empty() && out && paused())
            blocks.drain(flush);
        else
            gate();
    };
    try {
        client.get(
            url, headers, on_head,
            [&](const char* data, std::size_t size) {
                // Body bytes are taken only into the file the head handler opened.
                if (!out)
                    throw std::logic_error("A body arrived before its answer was accepted");
                blocks.feed(data, size, flush);
            },
            idle_gate);
    } catch (const DownloadCancelled&) {
        throw;
    } catch (...) {
        if (out && !blocks.empty()) {
            try {
                blocks.drain(flush);
                out->close();
            } catch (...) {
            }
        }
        throw;
    }
    if (!blocks.empty())
        blocks.drain(flush);
}

// A name from the server about to be joined to the user's folder. The file
// name rule already keeps it to one component inside the folder; what is left
// are names the system would silently turn into another file than the one
// reported in path_changed.
void check_server_file_name(const std::string& name)
{
    // Paths reach the system as C strings: everything after a NUL would be cut.
    if (name.find('\0') != std::string::npos)
        throw std::runtime_error("The file name given by the server cannot be used: it contains a NUL character");
#ifdef _WIN32
    // Windows drops trailing dots and blanks, opens devices for reserved names
    // (with any extension) and refuses these characters.
    bool bad = name.back() == '.' || name.back() == ' ';
    for (unsigned char c : name)
        bad = bad || c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    static const char* const reserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* r : reserved)
        bad = bad || stem == r;
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' && stem[3] <= '9')
        bad = true;
    if (bad)
        throw std::runtime_error("The file name given by the server cannot be used on Windows: " + name);
#endif
}

} // namespace

DownloadEngine::DownloadEngine(std::int64_t download_id, std::string url, std::string output_path,
                               long long threads, EngineCallbacks callbacks, EngineOptions options)
    : download_id_(download_id),
      url_(std::move(url)),
      output_path_(std::move(output_path)),
      threads_(static_cast<int>(std::clamp<long long>(threads, -1, 1 << 20))),
      callbacks_(std::move(callbacks)),
      options_(std::move(options))
{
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

int DownloadEngine::_auto_threads(std::int64_t total_size)
{
    if (total_size <= 0)
        return 1;
    if (total_size < 20971520)
        return 2;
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
    int index = 0;
    for (std::int64_t start = 0; start < total;) {
        const std::int64_t end = std::min(start + length - 1, total - 1);
        plan.push_back(Segment{index++, start, end});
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

void DownloadEngine::cancel()
{
    cancel_event_.set();
    pause_event_.set();
}

void DownloadEngine::_wait_if_paused_or_cancelled()
{
    if (cancel_event_.is_set())
        throw DownloadCancelled();
    while (!pause_event_.wait_for(std::chrono::milliseconds(250))) {
        if (cancel_event_.is_set())
            throw DownloadCancelled();
    }
}

void DownloadEngine::_add_progress(std::int64_t bytes, Clock::time_point start)
{
    std::lock_guard<std::mutex> guard(lock);
    downloaded_ += bytes;
    const auto now = Clock::now();
    if (now - _last_emit < std::chrono::milliseconds(150) && downloaded_ < total_size_)
        return;
    _last_emit = now;
    const double elapsed = std::max(std::chrono::duration<double>(now - start).count(), 0.001);
    const double speed = static_cast<double>(std::max<std::int64_t>(downloaded_ - session_start_downloaded_, 0)) / elapsed;
    const std::int64_t remaining = total_size_ ? std::max<std::int64_t>(total_size_ - downloaded_, 0) : 0;
    const double eta = (speed > 0 && total_size_ != 0) ? static_cast<double>(remaining) / speed : 0.0;
    if (callbacks_.progress)
        callbacks_.progress(downloaded_, total_size_, speed, eta);
}

void DownloadEngine::run()
{
    const auto started = Clock::now();
    try {
        try {
            _lock_parts();
            const ProbeResult probe = probe_url(url_, options_.network, [this] { _wait_if_paused_or_cancelled(); });
            url_ = probe.final_url;
            total_size_ = std::max<std::int64_t>(probe.total_size, 0);
            supports_ranges_ = probe.supports_ranges;

            {
                std::error_code ec;
                const std::string dest = output_path();
                if (fs::is_directory(utf8_path(dest), ec)) {
                    check_server_file_name(probe.filename);
                    const std::string joined = path_utf8(utf8_path(dest) / utf8_path(probe.filename));
                    _set_output_path(joined);
                    if (callbacks_.path_changed)
                        callbacks_.path_changed(joined);
                }
            }
            _lock_destination();
            if (callbacks_.probed)
                callbacks_.probed(probe);

            create_parent_dirs(utf8_path(output_path()));
            _check_temporary_names();

            if (threads_ <= 0) {
                threads_ = _auto_threads(total_size_);
                if (callbacks_.status)
                    callbacks_.status("Auto selected " + std::to_string(threads_) + " threads");
            }

            if (supports_ranges_ && total_size_ > 0 && threads_ > 1) {
                _download_segmented();
                _merge_segments();
            } else {
                _download_single();
            }

            if (cancel_event_.is_set())
                throw DownloadCancelled();

            const std::string dest = output_path();
            const std::int64_t final_size = file_size_or_zero(utf8_path(dest));
            if (total_size_ != 0 && final_size != total_size_)
                throw std::runtime_error("Final size mismatch: expected " + std::to_string(total_size_) +
                                         ", got " + std::to_string(final_size));
            if (callbacks_.progress)
                callbacks_.progress(final_size, total_size_, 0.0, 0.0);
            // A new engine for this download may be started from inside the
            // terminal event; it must find the locks free.
            _release_locks();
            if (callbacks_.completed)
                callbacks_.completed(dest, seconds_since(started));
        } catch (const DownloadCancelled&) {
            _release_locks();
            if (callbacks_.cancelled)
                callbacks_.cancelled();
        } catch (const std::exception& e) {
            _release_locks();
            if (callbacks_.failed)
                callbacks_.failed(e.what());
        } catch (...) {
            _release_locks();
            if (callbacks_.failed)
                callbacks_.failed("Unknown error");
        }
    } catch (...) {
        // A terminal callback that throws has nowhere to report to; the run still
        // ends here, in order, and never takes its thread down.
    }
    _release_locks();
}

// ---- one engine per download ----

void DownloadEngine::_lock_parts()
{
    fs::path file = parts_root_;
    file += ".lock";
    parts_lock_ = std::make_unique<FileLock>(file);
    if (!parts_lock_->acquired()) {
        parts_lock_.reset();
        throw std::runtime_error("This download is already running in another ZAVRI process");
    }
}

void DownloadEngine::_lock_destination()
{
    // Every engine writing this destination's temporary files must meet on the
    // same lock, whatever its download id or URL and however the path was
    // written, so the key is the absolute, normalised destination.
    const fs::path dest = utf8_path(output_path());
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(dest, ec), ec);
    if (ec || key.empty())
        key = fs::absolute(dest, ec).lexically_normal();
    std::string text = path_utf8(key);
#ifdef _WIN32
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
#endif
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha1).toHex();
    dest_lock_ = std::make_unique<FileLock>(options_.parts_dir / ("dest_" + digest.left(16).toStdString() + ".lock"));
    if (!dest_lock_->acquired()) {
        dest_lock_.reset();
        throw std::runtime_error("The file " + path_utf8(dest) + " is already being downloaded by another ZAVRI process");
    }
}

void DownloadEngine::_release_locks()
{
    dest_lock_.reset();
    parts_lock_.reset();
}

void DownloadEngine::_check_temporary_names() const
{
    // A name that fits the file system but not with ".zavri.merging" added would
    // fail only at the merge, after the whole transfer, and again on every retry.
    // Most file systems allow 255 bytes (Windows: 255 UTF-16 units) per name.
    const fs::path name = utf8_path(output_path()).filename();
#ifdef _WIN32
    const std::size_t length = name.wstring().size();
#else
    const std::size_t length = name.string().size();
#endif
    constexpr std::size_t longest_suffix = sizeof(".zavri.merging") - 1;
    constexpr std::size_t name_max = 255;
    if (length + longest_suffix > name_max)
        throw std::runtime_error("The file name is too long: it may have at most " +
                                 std::to_string(name_max - longest_suffix) +
                                 " characters, so that the partial data fits beside it");
}

void DownloadEngine::_download_single()
{
    const fs::path dest = utf8_path(output_path());
    const fs::path temp = with_suffix(dest, ".zavri.part");
    const std::int64_t present = file_size_or_zero(temp);
    const bool resuming = present > 0 && total_size_ > 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        downloaded_ = resuming ? present : 0;
        session_start_downloaded_ = downloaded_;
    }
    Clock::time_point start = Clock::now();

    std::vector<std::string> headers{std::string("User-Agent: ") + USER_AGENT, "Accept-Encoding: identity"};
    if (resuming)
        headers.push_back("Range: bytes=" + std::to_string(present) + "-");

    HttpClient client(options_.network, 1);
    std::unique_ptr<OutputFile> out;
    const auto flush = [&](const char* data, std::size_t size) {
        _wait_if_paused_or_cancelled();
        if (size == 0)
            return;
        out->write(data, size);
        _add_progress(static_cast<std::int64_t>(size), start);
    };
    fetch_blocks(
        client, url_, headers,
        [&](const HttpClient::Head& head) {
            if (head.status >= 400 && head.status <= 599)
                throw std::runtime_error(http_status_message(head.status, head.reason));
            bool append = false;
            if (resuming && head.status == 206) {
                // Only an answer that starts exactly at the bytes on hand may be
                // appended; anything else would splice foreign bytes into the file.
                const auto it = head.headers.find("Content-Range");
                const auto range = it == head.headers.end() ? std::nullopt : parse_content_range(it->second);
                // An answer from byte 0 is a restart and is written from the start.
                const bool same_total = range && (range->total < 0 || range->total == total_size_);
                append = same_total && range->start == present;
                if (!append && !(same_total && range->start == 0)) {
                    throw std::runtime_error("Server resumed at the wrong place: asked for bytes " +
                                             std::to_string(present) + "- of " + std::to_string(total_size_) +
                                             ", got Content-Range " + header_or_none(head, "Content-Range"));
                }
            }
            if (!append) {
                std::lock_guard<std::mutex> guard(lock);
                downloaded_ = 0;
                session_start_downloaded_ = 0;
            }
            out = std::make_unique<OutputFile>(temp, append ? OutputFile::Mode::Append : OutputFile::Mode::Truncate);
            return true;
        },
        out, flush, [this] { _wait_if_paused_or_cancelled(); }, [this] { return !pause_event_.is_set(); });
    out->close();
    _verify_partial(temp);
    create_parent_dirs(dest);
    replace_file(temp, dest);
}

HttpClient& DownloadEngine::_session()
{
    // Each pool thread serves one engine for its whole life, so a per-thread
    // slot is per thread and engine.
    thread_local std::unique_ptr<HttpClient> local;
    if (!local)
        local = std::make_unique<HttpClient>(options_.network, 4);
    return *local;
}

fs::path DownloadEngine::_segment_file(int index) const
{
    char name[32];
    std::snprintf(name, sizeof name, "segment_%03d.part", index);
    return parts_root_ / name;
}

void DownloadEngine::_download_segmented()
{
    const std::vector<Segment> plan = _segments();
    std::int64_t on_hand = 0;
    for (const Segment& s : plan) {
        const std::int64_t expected = s.end - s.start + 1;
        const std::int64_t len = file_size_or_zero(_segment_file(s.index));
        // An over-long file is deleted by its worker and fetched again, so it
        // counts as nothing here; counting it as full would count it twice.
        if (len <= expected)
            on_hand += len;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        downloaded_ = on_hand;
        session_start_downloaded_ = on_hand;
    }
    if (callbacks_.progress)
        callbacks_.progress(on_hand, total_size_, 0.0, 0.0);
    const auto phase_start = Clock::now();

    struct Phase {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t remaining = 0;
        std::exception_ptr first_error;
    };
    auto phase = std::make_shared<Phase>();
    phase->remaining = plan.size();
    std::exception_ptr first_error;
    {
        const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads_), plan.size()));
        ThreadPool pool(workers, "zavri-s" + std::to_string(download_id_) + "-");
        for (const Segment& s : plan) {
            pool.submit([this, s, phase, phase_start] {
                std::exception_ptr error;
                try {
                    _download_segment(s.index, s.start, s.end, phase_start);
                } catch (...) {
                    error = std::current_exception();
                }
                std::lock_guard<std::mutex> guard(phase->mutex);
                if (error && !phase->first_error)
                    phase->first_error = std::move(error);
                // The worker lets go of the error under the lock, and the engine
                // thread takes it out under the lock: the exception is then
                // released only by the engine thread that reports it, never by
                // a worker that outlives the phase (the pool is not joined).
                error = nullptr;
                if (--phase->remaining == 0)
                    phase->cv.notify_all();
            });
        }
        std::unique_lock<std::mutex> guard(phase->mutex);
        phase->cv.wait(guard, [&] { return phase->remaining == 0; });
        first_error = std::move(phase->first_error);
    }
    if (first_error)
        std::rethrow_exception(first_error);
}

void DownloadEngine::_download_segment(int index, std::int64_t start, std::int64_t end,
                                       Clock::time_point phase_start)
{
    const fs::path file = _segment_file(index);
    const std::int64_t expected = end - start + 1;
    // The bytes on hand; a file longer than its segment cannot be trusted and
    // goes, to be fetched again from the segment's start.
    const auto bytes_on_hand = [&] {
        const std::int64_t length = file_size_or_zero(file);
        if (length <= expected)
            return length;
        std::error_code ec;
        fs::remove(file, ec);
        return std::int64_t{0};
    };
    std::int64_t current = bytes_on_hand();
    if (current == expected)
        return;

    for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
        try {
            _wait_if_paused_or_cancelled();
            const std::int64_t range_start = start + current;
            const std::string range = std::to_string(range_start) + "-" + std::to_string(end);
            std::unique_ptr<OutputFile> out;
            const auto flush = [&](const char* data, std::size_t size) {
                _wait_if_paused_or_cancelled();
                if (size == 0)
                    return;
                out->write(data, size);
                current += static_cast<std::int64_t>(size);
                _add_progress(static_cast<std::int64_t>(size), phase_start);
                if (callbacks_.segment)
                    callbacks_.segment(index, current, expected);
            };
            fetch_blocks(
                _session(), url_,
                {std::string("User-Agent: ") + USER_AGENT, "Range: bytes=" + range, "Accept-Encoding: identity",
                 "Connection: keep-alive"},
                [&](const HttpClient::Head& head) {
                    if (head.status != 206)
                        throw std::runtime_error("Server stopped honoring Range requests (HTTP " +
                                                 std::to_string(head.status) + ")");
                    // The bytes go into the file as they are, so they must be
                    // exactly the ones asked for.
                    const auto it = head.headers.find("Content-Range");
                    const auto got = it == head.headers.end() ? std::nullopt : parse_content_range(it->second);
                    if (!got || got->start != range_start || got->end != end || got->total != total_size_)
                        throw std::runtime_error("Server sent the wrong range for segment " + std::to_string(index) +
                                                 ": expected bytes " + range + "/" + std::to_string(total_size_) +
                                                 ", got Content-Range " + header_or_none(head, "Content-Range"));
                    out = std::make_unique<OutputFile>(file, OutputFile::Mode::Append);
                    return true;
                },
                out, flush, [this] { _wait_if_paused_or_cancelled(); }, [this] { return !pause_event_.is_set(); });
            out->close();
            if (current != expected)
                throw std::runtime_error("Segment " + std::to_string(index) + " incomplete: expected " +
                                         std::to_string(expected) + ", got " + std::to_string(current));
            return;
        } catch (const DownloadCancelled&) {
            throw;
        } catch (...) {
            if (attempt == MAX_RETRIES)
                throw;
            std::this_thread::sleep_for(std::chrono::duration<double>(RETRY_BACKOFF * attempt));
            current = bytes_on_hand();
        }
    }
}

void DownloadEngine::_merge_segments()
{
    if (callbacks_.status)
        callbacks_.status("Merging segments\u2026");
    const fs::path dest = utf8_path(output_path());
    create_parent_dirs(dest);
    const fs::path merging = with_suffix(dest, ".zavri.merging");
    {
        OutputFile out(merging, OutputFile::Mode::Truncate);
        for (const Segment& s : _segments()) {
            _wait_if_paused_or_cancelled();
            const fs::path file = _segment_file(s.index);
            std::error_code ec;
            if (!fs::exists(file, ec))
                throw std::runtime_error("Missing segment " + std::to_string(s.index));
            out.append_file(file, static_cast<std::size_t>(BUFFER_SIZE), [this] { _wait_if_paused_or_cancelled(); });
        }
        out.close();
    }
    _verify_partial(merging);
    replace_file(merging, dest);
    std::error_code ec;
    fs::remove_all(parts_root_, ec);
}

void DownloadEngine::_verify_partial(const fs::path& partial)
{
    if (!options_.verify_before_replace)
        return;
    // A stop or a short file is decided as without a check; only complete
    // bytes are judged, and wrong sizes keep their own message.
    if (cancel_event_.is_set())
        throw DownloadCancelled();
    const std::int64_t size = file_size_or_zero(partial);
    if (total_size_ != 0 && size != total_size_)
        throw std::runtime_error("Final size mismatch: expected " + std::to_string(total_size_) + ", got " +
                                 std::to_string(size));
    try {
        options_.verify_before_replace(partial);
    } catch (const DownloadError& e) {
        if (e.kind() == ErrorKind::Checksum) {
            std::error_code ec;
            fs::remove(partial, ec);
            fs::remove_all(parts_root_, ec);
        }
        throw;
    }
}

void DownloadEngine::delete_partial_files(const fs::path& destination)
{
    // A file-system root has no file name and so no partial or merge file.
    if (!destination.has_filename())
        return;
    for (const char* suffix : {".zavri.part", ".zavri.merging"}) {
        const fs::path p = with_suffix(destination, suffix);
        std::error_code ec;
        if (fs::is_regular_file(p, ec))
            fs::remove(p, ec);
    }
}

void DownloadEngine::cleanup_partial_files()
{
    delete_partial_files(utf8_path(output_path()));
    std::error_code ec;
    fs::remove_all(parts_root_, ec);
}

} // namespace zavri
