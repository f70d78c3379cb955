#include "app/common/memory.h"

// The settings are macros of glibc's <malloc.h> and are tested for themselves: no C library
// header comes before this test, so __GLIBC__ is not defined here yet.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace memory {

void keep_freed_memory() {
#if defined(M_MMAP_MAX) && defined(M_TRIM_THRESHOLD)
    // By default glibc maps each block above a threshold (128 KiB, raised as such blocks are
    // freed, to 32 MiB at most) on its own and unmaps it when freed, and hands the heap's free
    // top back to the kernel: the entries of a big room's message list are then faulted in page
    // by page at every listing. With no block mapped on its own and the free top kept up to
    // kept_free_mb, the next listing reuses the pages of the last.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, kept_free_mb * 1024 * 1024);
#endif
}

} // namespace memory
