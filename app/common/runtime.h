// Where commands run as tasks: a pool of worker threads that grows whenever every worker is
// busy, so a new task never waits behind tasks that are blocked (on the account, a dialog, the
// relay). Idle workers are kept and reused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace runtime {

class Pool {
public:
    Pool() = default;
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    // Waits for the running tasks to end and stops the workers; queued tasks still run.
    ~Pool();

    // Starts `task` on an idle worker, or on a new one when none is idle. Any thread.
    void spawn(std::function<void()> task);

    // Workers started so far.
    std::size_t workers() const;

private:
    void work();
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The threads the program starts beside its tasks (its loops, the session server and its calls, a
// read in turn): each is given a stop token, and the program's exit asks them all to stop and
// joins them, so that none runs on while the process ends.
class Threads {
public:
    Threads() = default;
    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;
    // Stops and joins what still runs.
    ~Threads();

    // Starts `body` on a thread of its own, with its stop token; runtime::sleep_for and
    // runtime::stop_requested on that thread follow the token. A thread started while the
    // threads are being stopped is asked to stop at once. Throws std::system_error as
    // std::thread does.
    void start(std::function<void(std::stop_token)> body);

    // Asks every thread to stop and waits until all have ended, those started meanwhile too, or
    // until `bound` ran out: a thread still running then (waiting on a stalled server, say) is
    // left to end with the process. True when every thread was joined. Threads may be started
    // again afterwards.
    bool stop_and_join(std::optional<std::chrono::milliseconds> bound = std::nullopt);

    // Threads started that have not yet ended.
    std::size_t running() const;

private:
    struct Entry {
        std::jthread thread;
        bool joining = false; // taken by stop_and_join, which joins it
        bool ended = false;   // while joining: its body has returned
    };
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::atomic<std::size_t> leaving_ = 0; // threads past their end, still unlocking
    std::list<Entry> entries_;
    bool stopping_ = false;
};

// The process's threads, stopped and joined by the program's exit.
Threads &threads();

// Sleeps for `d`, or less when the calling thread (one of Threads') is asked to stop.
void sleep_for(std::chrono::milliseconds d);
// Whether the calling thread was asked to stop; false on a thread not started by Threads.
bool stop_requested();

} // namespace runtime
