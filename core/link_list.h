#pragma once
// Which texts are links: text pasted or dropped on the window (or a file of
// links) read as one link a line. Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace zavri {

// The lines of a text that are links, in order and each once, and the lines
// that are not, as written (trimmed). A link is a line that is_supported_url
// takes, names something after "://" and has no blank inside. Blank lines and
// lines that start with "#" (comments in a file of links) are neither.
struct LinkLines {
    std::vector<std::string> links;
    std::vector<std::string> invalid;
};
LinkLines read_link_lines(std::string_view text);

// Whether a text holds more than one line that is not blank.
bool has_several_lines(std::string_view text);

} // namespace zavri
