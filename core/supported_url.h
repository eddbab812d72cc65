#pragma once
// Which URLs ZAVRI downloads: http and https. The one scheme rule every entry
// point applies (dialogs, clipboard, browser hand-off, zavri-get, the origin of
// a connection). Pure function; any thread.

#include <string_view>

namespace zavri {

// Whether url begins with "http://" or "https://", the letters in any case.
// The text is taken as it is: a caller reading what a person typed trims it
// first, so " http://x" is no URL here.
bool is_supported_url(std::string_view url);

} // namespace zavri
