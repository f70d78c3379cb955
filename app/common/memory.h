// How the program's memory is kept: large blocks freed by one command are reused by the next
// rather than handed back to the kernel and faulted in again, page by page, up to a bound.
#pragma once

namespace memory {

// Tells the C library's allocator to keep freed memory, up to kept_free_mb at the top of each of
// its heaps, and to take large blocks from those heaps too. Call once at the start of main,
// before any thread starts; elsewhere than glibc it does nothing.
void keep_freed_memory();

// Hands the allocator's free memory back to the kernel when its heaps hold more than
// kept_free_mb of it: a big read, or a room read through window by window, leaves the program
// no larger than its live data and that much. Looks at most once a second (the look walks the
// heaps); cheap otherwise. Any thread; elsewhere than glibc it does nothing.
void return_unused_memory();

// Free memory up to this many MiB is kept; more is handed back.
inline constexpr int kept_free_mb = 32;

} // namespace memory
