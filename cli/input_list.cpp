/*
 * Reads the input list line by line into download items. A line that starts without a blank is a
 * URL and opens a new item; an indented line sets an option of the item opened last, so the order
 * of lines carries the meaning. The first bad line ends the whole parse with an exception that
 * names its number, and no partial list is returned.
 */
#include "cli/input_list.h"

#include "cli/text_lines.h"
#include "cli/url_check.h"
#include "core/text.h"
#include "core/utf8_path.h"

#include <optional>
#include <stdexcept>

namespace zavri::cli {

namespace {

// A dest= path names a place below the run's folder (or an absolute one):
// ".." would lead a generated list out of -d DIR, a control character into
// a name no script can handle.
std::optional<std::string> dest_problem(std::string_view dest)
{
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there
    // and count as control characters.
    for (const char c : dest)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::string("a path cannot hold a control character");
    // Compares whole path parts, so "a..b" passes and "a/../b" does not.
    for (const auto& part : utf8_path(std::string(dest)))
        if (part == "..")
            return std::string("\"..\" would lead out of the folder; give the path inside it");
    return std::nullopt;
}

} // namespace

std::vector<DownloadItem> parse_input_list(std::string_view text)
{
    std::vector<DownloadItem> items;
    bool has_dest = false;
    // A byte-order mark from a Windows editor is not part of the first URL.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    for_each_line(text, [&](std::string_view line, int number) {
        const auto fail = [number](const std::string& why) {
            throw std::invalid_argument("line " + std::to_string(number) + ": " + why);
        };
        const std::string_view content = trim_ascii_space(line);
        if (content.empty() || content.front() == '#')
            return;
        // line.front() is valid here, as a line with trimmed content is not empty.
        if (!is_ascii_space(line.front())) {
            if (content.find('\t') != std::string_view::npos)
                fail("one URL per line (a tab separates mirrors, which are not supported)");
            if (const auto problem = url_problem(content))
                fail(url_for_message(content) + ": " + *problem);
            items.push_back({std::string(content), {}, {}});
            // Each URL starts afresh, so the next item may have a dest= of its own.
            has_dest = false;
            return;
        }
        if (items.empty())
            fail("an option line needs a URL line above it");
        // Splits at the first "=" only: "checksum=md5=HEX" gives the name "checksum" and the value
        // "md5=HEX". Without any "=", the whole line is the name and the value is empty.
        const auto eq = content.find('=');
        const std::string_view name = trim_ascii_space(content.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : trim_ascii_space(content.substr(eq + 1));
        DownloadItem& item = items.back();
        if (name == "dest") {
            if (has_dest)
                fail("dest= is given twice");
            if (value.empty())
                fail("dest= needs a path");
            if (const auto problem = dest_problem(value))
                fail("dest=" + std::string(value) + ": " + *problem);
            item.dest = std::string(value);
            has_dest = true;
        } else if (name == "checksum") {
            if (item.checksum)
                fail("checksum= is given twice");
            try {
                item.checksum = parse_checksum(value);
            } catch (const std::invalid_argument& e) {
                // Throws again, so that the digest's error also carries the line number.
                fail(e.what());
            }
        } else {
            fail("unknown option '" + std::string(name) + "' (dest= or checksum=)");
        }
    });
    return items;
}

} // namespace zavri::cli
