/*
 * Cuts the text at each "\n" and passes on views into the caller's buffer, without copying.
 */
#include "cli/text_lines.h"

namespace zavri::cli {

void for_each_line(std::string_view text, const std::function<void(std::string_view line, int number)>& each)
{
    int number = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Nothing is left after a final "\n", so "a\n" is one line, not two.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        each(line, ++number);
    }
}

} // namespace zavri::cli
