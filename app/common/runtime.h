// Where commands run as tasks: a pool of worker threads that grows whenever every worker is
// busy, so a new task never waits behind tasks that are blocked (on the account, a dialog, the
// relay). Idle workers are kept and reused.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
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

} // namespace runtime
