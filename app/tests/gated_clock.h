// The change loop's clock in the test's hand: each sleep waits until the test lets one more
// cycle start, then moves both clocks on by the time slept; the work of a cycle takes no time.
#pragma once

#include "app/change_loop.h"
#include "desktop/app.h"

#include <condition_variable>
#include <mutex>

namespace app_test {

class GatedClock {
public:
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
        c.random4 = []() -> std::optional<std::array<std::uint8_t, 4>> {
            return std::array<std::uint8_t, 4>{0, 0, 0, 0};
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

private:
    std::mutex m_;
    std::condition_variable cv_;
    int allowed_ = 0, started_ = 0;
    bool asleep_ = false;
    change_loop::Instant mono_ = std::chrono::steady_clock::now();
    std::int64_t wall_ = 1'800'000'000'000;
};

} // namespace app_test
