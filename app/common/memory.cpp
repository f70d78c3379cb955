#include "app/common/memory.h"

// The settings are macros of glibc's <malloc.h> and are tested for themselves: no C library
// header comes before this test, so __GLIBC__ is not defined here yet.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>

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

void return_unused_memory() {
#if defined(M_TRIM_THRESHOLD) && defined(__GLIBC__) &&                                             \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    using clock = std::chrono::steady_clock;
    static std::atomic<clock::rep> next{0};
    const clock::rep now = clock::now().time_since_epoch().count();
    clock::rep due = next.load(std::memory_order_relaxed);
    if (now < due)
        return;
    const clock::rep after =
        now + std::chrono::duration_cast<clock::duration>(std::chrono::seconds(1)).count();
    if (!next.compare_exchange_strong(due, after, std::memory_order_relaxed))
        return; // another thread looks now
    // The trim threshold keeps free memory only at a heap's top; what a read freed below live
    // blocks, and in the heaps of the threads that ran it, stays until trimmed.
    if (mallinfo2().fordblks > static_cast<std::size_t>(kept_free_mb) * 1024 * 1024)
        malloc_trim(0);
#endif
}

} // namespace memory
