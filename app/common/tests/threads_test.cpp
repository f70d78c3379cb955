// The program's threads: each stopped and joined by the exit's stop_and_join.
#include "app/common/runtime.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ProgramThreads, AStopWakesTheirSleepsAndJoinsThemAll) {
    runtime::Threads threads;
    std::atomic<int> woken = 0;
    std::promise<void> asleep[2];
    for (auto &p : asleep)
        threads.start([&woken, &p](std::stop_token stop) {
            p.set_value();
            while (!runtime::stop_requested())
                runtime::sleep_for(24h);
            woken += stop.stop_requested();
        });
    for (auto &p : asleep)
        p.get_future().wait();
    EXPECT_EQ(threads.running(), 2u);
    threads.stop_and_join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(threads.running(), 0u);

    // The threads start again afterwards; one that ends by itself is no longer counted.
    std::promise<void> ended;
    threads.start([&ended](std::stop_token stop) {
        EXPECT_FALSE(stop.stop_requested());
        ended.set_value();
    });
    ended.get_future().wait();
    threads.stop_and_join();
    EXPECT_EQ(threads.running(), 0u);
}

TEST(ProgramThreads, AThreadStartedDuringTheStopIsStoppedAndJoinedToo) {
    runtime::Threads threads;
    std::atomic<bool> late_stopped = false;
    std::promise<void> asleep;
    threads.start([&](std::stop_token) {
        asleep.set_value();
        while (!runtime::stop_requested())
            runtime::sleep_for(24h);
        // Started while the stop is under way.
        threads.start([&](std::stop_token stop) {
            while (!stop.stop_requested())
                runtime::sleep_for(24h);
            late_stopped = true;
        });
    });
    asleep.get_future().wait();
    threads.stop_and_join();
    EXPECT_TRUE(late_stopped);
    EXPECT_EQ(threads.running(), 0u);
}

TEST(ProgramThreads, OtherThreadsSleepAsAskedAndAreNeverStopped) {
    EXPECT_FALSE(runtime::stop_requested());
    const auto before = std::chrono::steady_clock::now();
    runtime::sleep_for(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
}

} // namespace
