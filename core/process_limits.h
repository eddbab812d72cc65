#pragma once
// Process-wide resource limits. Call once from main, before the first thread
// starts.

#include <cstdint>

namespace zavri {

// Every connection holds a socket and every download its files: a hundred
// downloads over many servers pass the usual soft limit of 1,024 open files,
// far below the hard limit. Raises the soft RLIMIT_NOFILE to the hard limit,
// at most `cap`, never lowering it; returns the soft limit in force after
// (0 where the platform has no such limit, as on Windows, where nothing is done).
std::int64_t raise_open_file_limit(std::int64_t cap = 65536);

} // namespace zavri
