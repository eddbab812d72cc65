#pragma once
// The lines -v prints about each request: libcurl's account with every
// secret masked, so that a trace can be pasted into a bug report. Pure
// functions; any thread.

#include <string>
#include <string_view>

namespace zavri::cli {

// One line as -v shows it, "* …", "> …" or "< …" after its kind: the values
// of Authorization and Proxy-Authorization (all but their scheme), of Cookie
// and Set-Cookie (all but the cookies' names and Set-Cookie's attributes)
// become "***", and so does a password in a URL (url_for_display) or of the
// proxy given (proxy, as typed for -x; empty: none).
std::string trace_line(char kind, std::string_view line, const std::string& proxy);

} // namespace zavri::cli
