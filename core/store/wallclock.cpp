/*
 * Reads the time from the function a test installed, or else from the system clock, and turns a
 * negative reading into a Db error.
 */
#include "core/store/wallclock.h"

#include <chrono>

namespace wallclock {

namespace {
std::function<std::int64_t()>& test_clock() {
    static std::function<std::int64_t()> clock;
    return clock;
}
}  // namespace

store::Result<std::int64_t> now_ms() {
    std::int64_t ms;
    if (const auto& clock = test_clock()) {
        ms = clock();
    } else {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        // floor rounds toward the past, so half a millisecond before 1970 reads as -1 and is
        // refused; a truncating cast would give 0.
        ms = std::chrono::floor<std::chrono::milliseconds>(since).count();
    }
    if (ms < 0)
        return std::unexpected(store::StoreError::db(
            "the clock is before 1970: " + std::to_string(-ms) + " ms before 1970-01-01"));
    return ms;
}

void set_clock_for_tests(std::function<std::int64_t()> clock) { test_clock() = std::move(clock); }

}  // namespace wallclock
