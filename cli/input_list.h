#pragma once
// The list of downloads read by -i: one URL per line, each optionally followed
// by indented "name=value" lines that apply to it alone. Pure functions; any
// thread.

#include "cli/checksum.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavri::cli {

struct DownloadItem {
    std::string url;
    std::string dest;                 // empty: the run's folder
    std::optional<Checksum> checksum; // this download's own digest
    bool operator==(const DownloadItem&) const = default;
};

// Lines:
//   URL                   starts a download (no leading blank)
//     dest=PATH           where it goes (a file path, or an existing folder)
//     checksum=ALGO=HEX   its digest (see parse_checksum)
//   # ...                 a comment; blank lines are skipped
// Throws std::invalid_argument "line N: ..." for an option line before any
// URL, an unknown or repeated option, a bad value, a URL that cannot be
// fetched (url_problem: a NUL byte in the line included) and a dest= with a
// ".." part or a control character.
std::vector<DownloadItem> parse_input_list(std::string_view text);

} // namespace zavri::cli
