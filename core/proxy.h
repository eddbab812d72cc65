#pragma once
// The proxy text users paste, turned into what libcurl takes. Pure functions;
// any thread.

#include <string>
#include <string_view>

namespace zavri {

// What users paste ("host:port", "http://…", "https://…", "socks5://…",
// "socks5h://…", each with an optional "user:password@" before the host, white
// space around it ignored) as the proxy string libcurl takes:
// "scheme://[user[:password]@]host[:port]", scheme lower-case, "http" when none
// was given, user and password percent-encoded (a "%XX" already there stays).
// An empty text gives "" (no proxy of ours: the environment applies). A string
// this returns gives itself again.
// Throws DownloadError of kind Setting, with a message naming the proxy
// setting and never holding the password, for a text libcurl cannot use.
std::string curl_proxy(std::string_view text);

// A proxy string of curl_proxy as "scheme://host:port" (port left out when it
// was), without user name or password: what messages may show.
std::string proxy_display(std::string_view curl_proxy);

// message with the proxy's password removed, as typed and as percent-decoded
// (each copy becomes "***"); message itself when the proxy has no password.
std::string redact_proxy_password(std::string message, std::string_view curl_proxy);

} // namespace zavri
