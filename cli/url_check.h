#pragma once
// What zavri-get accepts as a URL to fetch, checked before any request: the
// command line's URLs and an input list's lines pass through here. Pure
// functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zavri::cli {

// URLs longer than this are refused: no server takes them, and a file of
// garbage read as one URL should not travel as a request line.
inline constexpr std::size_t MAX_URL_BYTES = std::size_t{64} * 1024;

// Why url cannot be fetched, or nothing when it can: a scheme other than
// http or https, no host, a port that is no number from 1 to 65535, a space
// or a control character (NUL included) anywhere, more than MAX_URL_BYTES.
std::optional<std::string> url_problem(std::string_view url);

// The URL as an error message may quote it: its password starred, control
// characters escaped (terminal_safe) and at most 100 bytes of it (a cut
// marked with "…").
std::string url_for_message(std::string_view url);

// Whether text, given where a destination goes, reads as a URL whose
// "http://" was left out: "host:port" or "host:port/…", or "host/…" whose
// host holds a dot ("example.com/f.iso"). "./x", "../x", "file.bin" and
// "C:/x" do not.
bool looks_like_url_without_scheme(std::string_view text);

} // namespace zavri::cli
