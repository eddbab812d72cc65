#include "cli/input_list.h"

#include <stdexcept>

namespace zavri::cli {

namespace {

constexpr std::string_view BLANKS = " \t";

std::string_view trimmed(std::string_view s)
{
    const auto first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(BLANKS);
    return s.substr(first, last - first + 1);
}

} // namespace

std::vector<DownloadItem> parse_input_list(std::string_view text)
{
    std::vector<DownloadItem> items;
    bool has_dest = false;
    int number = 0;
    const auto fail = [&](const std::string& why) {
        throw std::invalid_argument("line " + std::to_string(number) + ": " + why);
    };
    // A byte-order mark from a Windows editor is not part of the first URL.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#')
            continue;
        if (BLANKS.find(line.front()) == std::string_view::npos) {
            if (content.find('\t') != std::string_view::npos)
                fail("one URL per line (a tab separates mirrors, which are not supported)");
            items.push_back({std::string(content), {}, {}});
            has_dest = false;
            continue;
        }
        if (items.empty())
            fail("an option line needs a URL line above it");
        const auto eq = content.find('=');
        const std::string_view name = eq == std::string_view::npos ? content : trimmed(content.substr(0, eq));
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : trimmed(content.substr(eq + 1));
        DownloadItem& item = items.back();
        if (name == "dest") {
            if (has_dest)
                fail("dest= is given twice");
            if (value.empty())
                fail("dest= needs a path");
            item.dest = std::string(value);
            has_dest = true;
        } else if (name == "checksum") {
            if (item.checksum)
                fail("checksum= is given twice");
            try {
                item.checksum = parse_checksum(value);
            } catch (const std::invalid_argument& e) {
                fail(e.what());
            }
        } else {
            fail("unknown option '" + std::string(name) + "' (dest= or checksum=)");
        }
    }
    return items;
}

} // namespace zavri::cli
