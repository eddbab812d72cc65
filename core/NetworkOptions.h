#pragma once
// Per-request network settings. Plain value; each request copies what it needs.

#include "core/config.h"

#include <chrono>
#include <string>

namespace zavri {

struct NetworkOptions {
    std::chrono::milliseconds connect_timeout{CONNECT_TIMEOUT * 1000};
    // No data for this long on an open connection fails the request. Time spent
    // held at the pause gate does not count.
    std::chrono::milliseconds read_timeout{READ_TIMEOUT * 1000};
    // Extra CA bundle to trust (PEM). Empty: the system's store only.
    std::string ca_file;
    long max_redirects = 20;
};

} // namespace zavri
