#include "core/RetryPolicy.h"

#include <algorithm>

namespace zavri {

bool RetryPolicy::may_pass(ErrorKind kind, long http_status, bool has_retry_after)
{
    switch (kind) {
    case ErrorKind::Network: return true;
    case ErrorKind::HttpStatus:
        if (http_status == 408)
            return true;
        if (http_status == 429)
            return has_retry_after;
        // 501 (not implemented) and 505 (version not supported) say what the
        // server can never do; the other 5xx are a server in trouble.
        return http_status >= 500 && http_status <= 599 && http_status != 501 && http_status != 505;
    default: return false;
    }
}

std::optional<RetryPolicy::Delay> RetryPolicy::delay_before(int retry, ErrorKind kind, long http_status,
                                                            std::optional<std::chrono::seconds> retry_after) const
{
    if (retry < 1 || retry > retries || !may_pass(kind, http_status, retry_after.has_value()))
        return std::nullopt;
    const Delay cap = std::max(max_delay, Delay{0});
    // The server knows best when it will be back: 429 and 503 say so.
    if (retry_after && (http_status == 429 || http_status == 503))
        return std::min<Delay>(std::chrono::duration_cast<Delay>(*retry_after), cap);
    Delay delay = std::max(first_delay, Delay{0});
    for (int i = 1; i < retry && delay < cap; ++i)
        delay *= 2;
    return std::min(delay, cap);
}

} // namespace zavri
