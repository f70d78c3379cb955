// The wall clock as the store and the room code read it. (Not "sync": POSIX sync() owns that name.)
#pragma once

#include "core/store/error.h"

#include <cstdint>
#include <functional>

namespace wallclock {

// Whole milliseconds since 1970 (seconds * 1000 + nanoseconds / 1,000,000), or Db
// "the clock is before 1970: {}" when the clock reads earlier.
store::Result<std::int64_t> now_ms();

// Tests replace the clock; an empty function restores the system clock. Not thread-safe against
// concurrent now_ms calls: set it before the code under test runs.
void set_clock_for_tests(std::function<std::int64_t()> clock);

}  // namespace wallclock
