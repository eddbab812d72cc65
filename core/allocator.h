#pragma once
// Process-wide allocator settings. Call once from main, before the first
// thread starts.

namespace zavri {

// Downloads start and end threads all the time (one per download, one per
// connection), and each thread takes a 1 MiB block buffer. glibc gives
// threads arenas of their own and, once a large block has been freed, serves
// later large blocks from an arena instead of mapping them, so each ended
// thread's buffer stayed behind in its arena: RSS grew by a fifth over a
// 3,000-file batch. A fixed mapping threshold hands every large block back to
// the system when it is freed. Elsewhere nothing to do.
void return_large_blocks_at_once();

} // namespace zavri
