#pragma once
// Line-by-line reading of the small text files zavri-get is handed (input
// lists, checksum lists, cookie files). Pure function; any thread.

#include <functional>
#include <string_view>

namespace zavri::cli {

// Calls each with every line of text, numbered from 1, without its "\n" or
// "\r\n"; a last line without an ending counts too.
void for_each_line(std::string_view text, const std::function<void(std::string_view line, int number)>& each);

} // namespace zavri::cli
