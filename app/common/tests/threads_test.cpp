// The program's threads: each stopped and joined by the exit's stop_and_join.
#include "app/common/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Checks that stopping a set of threads wakes their sleeps, joins them and leaves the set ready
// for new ones. The threads signal through promises once they run, so a stop is not sent before
// they have started. Their sleeps last 24 hours, so a missed wake-up shows as a hang instead of a
// slow pass. The later tests cover a thread started during a stop, one that outlasts the time
// bound, and a thread outside the set.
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
            // Only a stop ends this loop, so the flag proves that the stop also reached a thread
            // added after it began.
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

TEST(ProgramThreads, AThreadThatDoesNotStopWithinTheBoundIsLeftAndEndsByItself) {
    runtime::Threads threads;
    std::promise<void> answer;
    // The thread gets its own copy, which keeps the shared state alive for as long as it waits.
    std::shared_future<void> answered = answer.get_future().share();
    std::promise<void> waiting;
    // Waits for a server that does not answer, whatever the stop.
    threads.start([answered, &waiting](std::stop_token) {
        waiting.set_value();
        answered.wait();
    });
    waiting.get_future().wait();
    EXPECT_FALSE(threads.stop_and_join(std::chrono::milliseconds(50)));
    EXPECT_EQ(threads.running(), 1u);
    // Releases the thread. The loop below then waits until it is no longer counted, so the last
    // join finds nothing running and returns true.
    answer.set_value();
    while (threads.running() != 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(threads.stop_and_join());
}

TEST(ProgramThreads, OtherThreadsSleepAsAskedAndAreNeverStopped) {
    EXPECT_FALSE(runtime::stop_requested());
    const auto before = std::chrono::steady_clock::now();
    runtime::sleep_for(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
}

} // namespace
