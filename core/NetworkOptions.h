#pragma once
// Per-request network settings. Plain value; each request copies what it needs.

#include "core/config.h"

#include <chrono>
#include <string>
#include <vector>

namespace zavri {

struct NetworkOptions {
    std::chrono::milliseconds connect_timeout{CONNECT_TIMEOUT * 1000};
    // No data for this long on an open connection fails the request. Time spent
    // held at the pause gate does not count.
    std::chrono::milliseconds read_timeout{READ_TIMEOUT * 1000};
    // Extra CA bundle to trust (PEM). Empty: the system's store only.
    std::string ca_file;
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
    // writes it) that Authorization and Cookie lines of extra_headers belong
    // to: requests to any other origin go without them, as a redirect to
    // another server does inside libcurl. Empty: they go with every request.
    std::string credentials_origin;
};

} // namespace zavri
