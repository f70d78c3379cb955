// The change loop's clock in the test's hand: each sleep waits until the test lets one more
// cycle start, then moves both clocks on by the time slept; the work of a cycle takes no time.
#pragma once

#include "app/background/change_loop.h"
#include "desktop/app.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace app_test {

class GatedClock {
public:
    // The wall clock starts at wall_start; each back-off's jitter draw answers jitter_byte
    // as its first byte (0x80 is 125 ms).
    GatedClock(std::int64_t wall_start, std::uint8_t jitter_byte)
        : wall_(wall_start), jitter_(jitter_byte) {}

    change_loop::Clock clock() {
        change_loop::Clock c;
        c.sleep = [this](std::chrono::milliseconds d) {
            std::unique_lock lock(m_);
            asleep_ = true;
            cv_.wait(lock, [&] { return started_ < allowed_; });
            ++started_;
            asleep_ = false;
            mono_ += d;
            wall_ += d.count();
        };
        c.now = [this] {
            std::lock_guard lock(m_);
            return mono_;
        };
        c.wall_ms = [this]() -> std::expected<std::int64_t, std::string> {
            std::lock_guard lock(m_);
            return wall_;
        };
        c.random4 = [this]() -> std::optional<std::array<std::uint8_t, 4>> {
            std::lock_guard lock(m_);
            draws_.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(mono_ - base_).count());
            return std::array<std::uint8_t, 4>{jitter_, 0, 0, 0};
        };
        return c;
    }
    // Lets n cycles run and waits, running the window's events, until the loop sleeps again.
    bool run(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        int target;
        {
            std::lock_guard lock(m_);
            allowed_ += n;
            target = allowed_;
        }
        cv_.notify_all();
        return desktop::iterate_until(
            [&] {
                std::lock_guard lock(m_);
                return started_ == target && asleep_;
            },
            timeout);
    }
    int started() {
        std::lock_guard lock(m_);
        return started_;
    }
    std::int64_t wall() {
        std::lock_guard lock(m_);
        return wall_;
    }
    void advance_wall(std::int64_t ms) {
        std::lock_guard lock(m_);
        wall_ += ms;
    }
    // The monotonic times (ms from the start) at which a back-off was drawn.
    std::vector<std::int64_t> draws() {
        std::lock_guard lock(m_);
        return draws_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int allowed_ = 0, started_ = 0;
    bool asleep_ = false;
    const change_loop::Instant base_ = std::chrono::steady_clock::now();
    change_loop::Instant mono_ = base_;
    std::int64_t wall_;
    const std::uint8_t jitter_;
    std::vector<std::int64_t> draws_;
};

} // namespace app_test
