#include "core/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zavri {

void return_large_blocks_at_once()
{
#if defined(__GLIBC__)
    // Above libcurl's 64 KiB receive buffers, below the 1 MiB block buffers.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

} // namespace zavri
