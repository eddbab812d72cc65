#pragma once
// Which failures of a whole download may pass, and how long to wait before
// the next attempt. Plain value with pure functions; any thread.

#include "core/ErrorKind.h"

#include <chrono>
#include <optional>

namespace zavri {

class RetryPolicy {
public:
    using Delay = std::chrono::milliseconds;

    // Attempts after the first one; 0: a failure is final at once.
    int retries = 5;
    // The wait before the first retry; each later one waits twice the one
    // before, up to max_delay. A Retry-After is honoured up to max_delay too.
    Delay first_delay{std::chrono::seconds(10)};
    Delay max_delay{std::chrono::minutes(5)};

    // Whether a failure of this kind and status (0: no answer caused it) may
    // pass by itself: the network (connect, TLS, reset, time-out), 408, 429
    // when the server says when to come back, and the 5xx statuses of a
    // server in trouble. Everything else fails the same way every time.
    static bool may_pass(ErrorKind kind, long http_status, bool has_retry_after);

    // The wait before retry number `retry` (from 1) after this failure, or
    // nothing when it is final: not one that may pass, or no retries left.
    std::optional<Delay> delay_before(int retry, ErrorKind kind, long http_status,
                                      std::optional<std::chrono::seconds> retry_after) const;
};

} // namespace zavri
