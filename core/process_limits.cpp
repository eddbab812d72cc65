/*
 * Raises the soft limit on open files: lowers the request to the hard limit and calls setrlimit
 * only when the current value is smaller; if that call fails, the old value is reported.
 */
#include "core/process_limits.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>

namespace zavri {

std::int64_t raise_open_file_limit(std::int64_t cap)
{
#ifdef _WIN32
    static_cast<void>(cap);
    return 0;
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    rlim_t wanted = static_cast<rlim_t>(std::max<std::int64_t>(cap, 0));
    if (limit.rlim_max != RLIM_INFINITY)
        wanted = std::min(wanted, limit.rlim_max);
    // An unlimited soft limit has no count to report, so cap itself is returned.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return limit.rlim_cur == RLIM_INFINITY ? cap : static_cast<std::int64_t>(limit.rlim_cur);
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return static_cast<std::int64_t>(before);
    return static_cast<std::int64_t>(wanted);
#endif
}

} // namespace zavri
