#include "app/common/runtime.h"

namespace runtime {

Pool::~Pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

void Pool::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Each queued task needs an idle worker of its own; start one when there are too few.
    if (idle_ < tasks_.size()) {
        threads_.emplace_back([this] { work(); });
    } else {
        wake_.notify_one();
    }
}

std::size_t Pool::workers() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void Pool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_)
            return;
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
    }
}

} // namespace runtime
