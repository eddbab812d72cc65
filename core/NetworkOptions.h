#pragma once
// Per-request network settings. Plain value; each request copies what it
// needs. The two observers run on the thread that runs the request.

#include "core/config.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zavri {

struct NetworkOptions {
    std::chrono::milliseconds connect_timeout{CONNECT_TIMEOUT * 1000};
    // No data for this long on an open connection fails the request. Time spent
    // held at the pause gate does not count.
    std::chrono::milliseconds read_timeout{READ_TIMEOUT * 1000};
    // Extra CA bundle to trust (PEM). Empty: the system's store only.
    std::string ca_file;
    // No check of the server's (and an https proxy's) certificate or name:
    // anyone on the way may read and change the bytes. Only on request.
    bool insecure = false;
    long max_redirects = 20;
    // Proxy as libcurl takes it ("http://host:port", "socks5h://user:pw@host:port").
    // Empty: no proxy of ours; the environment's http_proxy, https_proxy and
    // no_proxy apply, as in curl. May hold a password: never log or show it.
    std::string proxy;
    // Header lines ("Name: value") sent with every request of a download, probe
    // included. A line naming a header the request already sends (User-Agent,
    // say) replaces it; "Range" and "If-Range" are the engine's and are ignored.
    // Held in memory only: may carry cookies.
    std::vector<std::string> extra_headers;
    // The origin ("scheme://host:port", as HostConnectionLimiter::origin_of
    // writes it) that Authorization, Cookie and Referer lines of extra_headers belong
    // to: requests to any other origin go without them, as a redirect to
    // another server does inside libcurl. Empty: they go with every request.
    std::string credentials_origin;
    // Sees libcurl's account of each request, one line at a time without its
    // line end: kind '*' for connection notes (a reused connection too), '>'
    // for the request's head, '<' for each answer's head, redirects' included.
    // Header values go as they are: the observer masks what must not show.
    // Empty: libcurl keeps quiet.
    std::function<void(char kind, std::string_view line)> trace;
    // Each Set-Cookie value of every answer, redirects' included, with the
    // URL that answer came from. Empty: none is looked at.
    std::function<void(const std::string& url, std::string_view set_cookie)> on_set_cookie;
};

} // namespace zavri
