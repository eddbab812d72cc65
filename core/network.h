#pragma once
// The URL probe and the file-name rules. Stateless; safe on any thread, several
// probes may run at once.

#include "core/DownloadError.h"
#include "core/NetworkOptions.h"
#include "core/ProbeResult.h"
#include "core/text.h" // percent_decode, which the file-name rules use

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zavri {

// Case-insensitive ordering for header names.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};
using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// One GET with "Range: bytes=0-0"; reads status and headers only.
// Throws std::runtime_error with the text the user will see. `gate` runs while
// the probe waits for the network, as HttpClient::Gate describes.
ProbeResult probe_url(const std::string& url, const NetworkOptions& options = {},
                      const std::function<void()>& gate = {});
class HttpClient;
// The same probe over the given client, whose connection is then kept for the
// transfer that follows: a one-byte answer is read to its end so that the
// connection stays reusable; any longer body is cut off as above.
ProbeResult probe_url(const std::string& url, HttpClient& client, const std::function<void()>& gate = {});

std::string _filename_from_headers(const std::string& final_url, const HeaderMap& headers);

// Reduces a decoded candidate to one file name directly inside a folder, or
// nothing for "", "." and "..".
std::optional<std::string> url_file_name_rule(std::string_view candidate);

// A name chosen by a server (Content-Disposition, the final URL, the URL) made
// safe to save under: a leading "." becomes "_" (never a hidden file such as
// ".bashrc"), and every control character (C0, DEL, C1; a newline too)
// becomes "_", so a name cannot steer a terminal or break a list of paths.
// Names the user typed never pass through here.
std::string safe_server_name(std::string_view name);

// The longest name proposed for a file handed over by a browser, in UTF-8
// bytes: with " (n)" and the partial data's ".zavri.part" it still fits the
// usual 255-byte limit.
inline constexpr std::size_t MAX_NAME_BYTES = 200;

// name cut to MAX_NAME_BYTES between whole characters, its extension (a last
// suffix of up to 16 bytes) kept. A browser has already saved under its own
// name, so the name is shortened before the hand-off is taken rather than
// failing after it, as a server's name does.
std::string shortened_name(std::string name);

// Whether a name ends like ZAVRI's own partial data (".zavri.part",
// ".zavri.merging", in any letter case): a name a server may not choose.
bool is_partial_data_name(std::string_view name);

// The path of a URL without query, fragment and ";" parameters of its last segment.
std::string url_path(std::string_view url);

// The file name a URL alone gives (path, decoded, reduced, made safe), if any.
std::optional<std::string> filename_from_url(std::string_view url);

// Content-Range total: the decimal after "/", or nothing for "*" or no match.
std::optional<std::int64_t> parse_content_range_total(std::string_view header);

// "bytes START-END/TOTAL" parts of a Content-Range value; nothing when it does
// not match the grammar. total is -1 for "*".
struct ContentRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t total = -1;
};
std::optional<ContentRange> parse_content_range(std::string_view header);

// Content-Length as the probe reads it: empty gives 0, blanks and a sign are
// allowed, anything else throws std::runtime_error naming the value.
std::int64_t parse_content_length(std::string_view header);

// Retry-After as seconds from now: delay-seconds, or an IMF-fixdate HTTP-date
// (a date already past gives 0); nothing for any other text.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The failure an error status (400 to 599) stands for: kind HttpStatus, the
// message of http_status_message, the status and the answer's Retry-After.
DownloadError http_status_error(long status, const std::string& reason, const HeaderMap& headers);

} // namespace zavri
