// How the program's memory is kept: large blocks freed by one command are reused by the next
// rather than handed back to the kernel and faulted in again, page by page.
#pragma once

namespace memory {

// Tells the C library's allocator to keep freed memory, up to kept_free_mb at the top of its
// heap, and to take large blocks from that heap too. Call once at the start of main, before any
// thread starts; elsewhere than glibc it does nothing.
void keep_freed_memory();

// Free memory at the top of the heap up to this many MiB is kept; more is handed back.
inline constexpr int kept_free_mb = 256;

} // namespace memory
