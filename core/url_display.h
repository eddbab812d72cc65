#pragma once
// How a URL may be shown or printed: a password in its user-info part never
// leaves the process in the clear. Pure functions; any thread.

#include <string>
#include <string_view>

namespace zavri {

// url with the password of "scheme://user:password@host…" replaced by "***"
// ("scheme://user:***@host…"); every other URL, one with a user name and no
// password included, unchanged. Only the authority counts: an "@" or ":" in
// the path, query or fragment is no password.
std::string url_for_display(std::string_view url);

} // namespace zavri
