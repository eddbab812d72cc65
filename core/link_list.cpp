/*
 * Splits a text into trimmed, non-blank lines and sorts them into links and rejects, or merely
 * counts them. Both public functions walk the text through each_line and share no state.
 */
#include "core/link_list.h"

#include "core/supported_url.h"
#include "core/text.h"

#include <algorithm>
#include <set>

namespace zavri {

namespace {

template <class F>
void each_line(std::string_view text, F&& f)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        // A CR LF pair ends two lines, the second empty and dropped, so the line-ending styles
        // need not be told apart.
        const std::size_t end = text.find_first_of("\r\n", start);
        const std::string_view line = trim_ascii_space(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        if (!line.empty())
            f(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
}

} // namespace

LinkLines read_link_lines(std::string_view text)
{
    LinkLines out;
    // The views point into text, which outlives the call. Only links enter this set, so a repeated
    // invalid line is listed each time.
    std::set<std::string_view> seen;
    each_line(text, [&](std::string_view line) {
        if (line.front() == '#')
            return;
        const std::size_t scheme_end = line.find("://");
        const bool link = is_supported_url(line) && scheme_end != std::string_view::npos &&
                          scheme_end + 3 < line.size() && line[scheme_end + 3] != '/' &&
                          std::none_of(line.begin(), line.end(), [](char c) { return is_ascii_space(c); });
        if (!link)
            out.invalid.emplace_back(line);
        else if (seen.insert(line).second)
            out.links.emplace_back(line);
    });
    return out;
}

bool has_several_lines(std::string_view text)
{
    int lines = 0;
    each_line(text, [&](std::string_view) { ++lines; });
    return lines > 1;
}

} // namespace zavri
