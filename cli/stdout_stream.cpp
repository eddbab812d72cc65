/*
 * Streams one download to an open C stream inside a retry loop that ends only by returning an exit
 * status. Each pass sends one GET whose callbacks check the answer's head, write and flush each
 * piece, and look for interrupts; failures leave them as exceptions that the handlers below turn
 * into a retry or a status. The passes share the count of bytes already out and the validator
 * taken from the first full answer, and these two decide whether a failed transfer can go on and
 * from which byte.
 */
#include "cli/stdout_stream.h"

#include "cli/Reporter.h"
#include "cli/exit_codes.h"
#include "cli/progress_line.h"
#include "cli/proxy_option.h"
#include "cli/verbose_trace.h"
#include "core/DownloadCancelled.h"
#include "core/DownloadError.h"
#include "core/DownloadStatus.h"
#include "core/HttpClient.h"
#include "core/RateLimiter.h"
#include "core/config.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zavri::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Standard output refused a piece: nothing more can go there.
struct OutputFailed {
    // The errno of the failed write or flush; 0 makes the message fall back to a general text.
    int error = 0;
};

// Copies the value out, so the result does not depend on the header map staying alive.
std::optional<std::string> header(const HeaderMap& headers, const char* name)
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
}

} // namespace

// Blocks until the body is out, the run is interrupted or no retry is left. Bytes already written
// are never taken back, so a failed run can leave the start of the file in out.
int stream_to_output(const QueueItem& item, const StreamSettings& settings, Reporter& reporter, std::FILE* out)
{
    // A copy, since the trace hook is added to it and the queue item is const. The hook carries
    // its own copy of the proxy text for masking.
    NetworkOptions network = item.network;
    if (settings.verbose)
        network.trace = [&reporter, proxy = network.proxy](char kind, std::string_view line) {
            reporter.trace(1, trace_line(kind, line, proxy));
        };
    HttpClient client(network, 1);
    RateLimiter rate(settings.max_bytes_per_sec);
    // Asks the callback afresh at each call, so an interrupt shows up in the middle of a transfer,
    // a rate limit or a retry wait.
    const auto stop = [&] { return settings.interrupts() > 0; };

    // Lives outside the loop: it is the progress count and also the offset the next attempt asks
    // for.
    std::int64_t written = 0;
    std::int64_t total = 0;                // 0: unknown
    std::optional<std::string> validator; // what If-Range holds the next answer to
    const auto started = Clock::now();
    // Set one second back so that the first piece passes the 200 ms test and draws at once.
    auto last_draw = started - std::chrono::seconds(1);

    for (int retry = 1;; ++retry) {
        try {
            std::vector<std::string> lines{std::string("User-Agent: ") + USER_AGENT};
            // Fixed for this attempt, while written grows with each piece; the head check needs
            // the offset that was asked for.
            const std::int64_t from = written;
            if (from > 0) {
                lines.push_back("Range: bytes=" + std::to_string(from) + "-");
                // The validator is present here: once bytes are out, the handler below allows
                // another pass only when there is one.
                lines.push_back("If-Range: " + *validator);
            }
            client.get(
                item.url, lines,
                [&](const HttpClient::Head& head) {
                    // Checked before any body byte is handled, so an error page never reaches the
                    // output.
                    if (head.status >= 400)
                        throw http_status_error(head.status, head.reason, head.headers);
                    if (head.status < 200 || head.status >= 300)
                        throw DownloadError(ErrorKind::Protocol, "The server answered " + std::to_string(head.status) +
                                                                     " without a file (a redirect with no usable address)");
                    // With 1000 bytes out, only a 206 whose Content-Range starts at 1000 will do.
                    // A 200 would bring the file from byte 0 again and repeat those bytes in the
                    // output.
                    if (from > 0) {
                        // Only the rest of the same version may follow the bytes already out.
                        const auto range = header(head.headers, "Content-Range");
                        const auto parsed = range ? parse_content_range(*range) : std::nullopt;
                        if (head.status != 206 || !parsed || parsed->start != from)
                            throw DownloadError(ErrorKind::Protocol,
                                                "The server did not send the rest of the file from byte " +
                                                    std::to_string(from) +
                                                    " (it may have changed); the bytes already written stay "
                                                    "as they are");
                        // Leaves total and validator as the first answer set them: a 206's
                        // Content-Length counts only the rest, 4000 for a 5000-byte file continued
                        // at byte 1000.
                        return true;
                    }
                    if (const auto length = header(head.headers, "Content-Length"))
                        total = parse_content_length(*length);
                    // If-Range needs a strong ETag, so a weak one (W/) gives way to the date. With
                    // neither, the validator stays empty and a failure after the first byte is
                    // final.
                    const auto etag = header(head.headers, "ETag");
                    if (etag && !etag->starts_with("W/"))
                        validator = etag;
                    else
                        validator = header(head.headers, "Last-Modified");
                    return true;
                },
                [&](const char* data, std::size_t size) {
                    // Flushing each piece makes a closed pipe show up here rather than at exit,
                    // and lets written count only pieces that went out whole.
                    if (std::fwrite(data, 1, size, out) != size || std::fflush(out) != 0)
                        throw OutputFailed{errno};
                    written += static_cast<std::int64_t>(size);
                    rate.take(static_cast<std::int64_t>(size), stop);
                    const auto now = Clock::now();
                    if (now - last_draw >= std::chrono::milliseconds(200)) {
                        last_draw = now;
                        // The floor of one millisecond keeps the division sound when the first
                        // piece comes at once. Speed is the average since the start, retry waits
                        // included: 10 MB after 4 seconds is 2.5 MB/s, and 30 MB still to come
                        // gives an ETA of 12 seconds.
                        const double seconds = std::max(std::chrono::duration<double>(now - started).count(), 0.001);
                        const double speed = static_cast<double>(written) / seconds;
                        const double eta = total > 0 && speed > 0 ? static_cast<double>(total - written) / speed : 0;
                        reporter.progress(single_progress_line({1, written, total, speed, eta}));
                    }
                },
                [&] {
                    if (stop())
                        throw DownloadCancelled();
                });
            reporter.clear_progress();
            return EXIT_OK;
        } catch (const DownloadCancelled&) {
            reporter.clear_progress();
            reporter.notice("interrupted after " + std::to_string(written) + " bytes");
            return EXIT_INTERRUPTED;
        } catch (const OutputFailed& e) {
            // OutputFailed has no base class, so the std::exception handler would not catch it. It
            // is never retried, as a new request cannot mend the output.
            reporter.clear_progress();
            reporter.notice(std::string("write error: standard output: ") +
                            (e.error ? std::strerror(e.error) : "cannot be written"));
            return EXIT_WRITE_ERROR;
        } catch (const DownloadError& e) {
            reporter.clear_progress();
            // Stays empty when the output cannot be continued, which then counts the same as a
            // policy that allows no more retries.
            std::optional<RetryPolicy::Delay> delay;
            // Bytes already out can be continued only from the same version.
            if (written == 0 || validator)
                delay = settings.retry.delay_before(retry, e.kind(), e.http_status(), e.retry_after());
            // An interrupt outranks the failure: the error is still printed, but the status is the
            // one for interrupts.
            if (!delay || stop()) {
                reporter.error(0, name_proxy_option(e.what()));
                return stop() ? EXIT_INTERRUPTED : exit_code_for(e.kind());
            }
            // Rounds up to whole seconds, so a delay count of 1500 is shown as 2 and a short wait
            // never as 0.
            reporter.status(0, retrying_text((delay->count() + 999) / 1000, retry, settings.retry.retries, e.what()));
            // Sleeps in slices of 50 ms so that an interrupt cuts a long delay short.
            for (const auto until = Clock::now() + *delay; Clock::now() < until && !stop();)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } catch (const std::exception& e) {
            reporter.clear_progress();
            reporter.error(0, e.what());
            return EXIT_FAILED;
        }
    }
}

} // namespace zavri::cli
