#include "app/common/runtime.h"

#include <algorithm>
#include <iterator>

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

namespace {

// The stop token of the thread Threads started, empty on others.
thread_local std::stop_token current_stop;

} // namespace

Threads::~Threads() {
    stop_and_join();
    // A thread that let go of itself may still be leaving the lock.
    while (leaving_ != 0)
        std::this_thread::yield();
}

void Threads::start(std::function<void(std::stop_token)> body) {
    std::lock_guard lock(mutex_);
    Entry &entry = entries_.emplace_back();
    const auto at = std::prev(entries_.end());
    try {
        entry.thread =
            std::jthread([this, at, body = std::move(body)](std::stop_token stop) mutable {
                current_stop = stop;
                body(std::move(stop));
                // What the body held is let go before the thread counts as ended.
                body = nullptr;
                current_stop = {};
                {
                    std::lock_guard done(mutex_);
                    if (at->joining) {
                        // stop_and_join has it and joins it.
                        at->ended = true;
                        ended_.notify_all();
                        return;
                    }
                    // Nothing is left to wait for: the thread lets go of itself.
                    at->thread.detach();
                    entries_.erase(at);
                    ++leaving_;
                }
                --leaving_; // the last touch of this object
            });
    } catch (...) {
        entries_.pop_back();
        throw;
    }
    if (stopping_)
        entry.thread.request_stop();
}

bool Threads::stop_and_join(std::optional<std::chrono::milliseconds> bound) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    const auto deadline = bound ? std::optional(std::chrono::steady_clock::now() + *bound)
                                : std::optional<std::chrono::steady_clock::time_point>();
    std::list<Entry> late; // still running when the bound ran out
    while (!entries_.empty()) {
        std::list<Entry> batch;
        batch.splice(batch.end(), entries_);
        for (Entry &e : batch) {
            e.joining = true;
            e.thread.request_stop();
        }
        const auto all_ended = [&] {
            return std::all_of(batch.begin(), batch.end(), [](const Entry &e) { return e.ended; });
        };
        if (deadline)
            ended_.wait_until(lock, *deadline, all_ended);
        else
            ended_.wait(lock, all_ended);
        std::list<Entry> ended;
        for (auto it = batch.begin(); it != batch.end();) {
            auto next = std::next(it);
            if (it->ended) {
                ended.splice(ended.end(), batch, it);
            } else {
                // Left to end by itself; it then lets go of itself as any other.
                it->joining = false;
                late.splice(late.end(), batch, it);
            }
            it = next;
        }
        lock.unlock();
        for (Entry &e : ended)
            e.thread.join();
        ended.clear();
        lock.lock();
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            break;
    }
    const bool all = late.empty() && entries_.empty();
    entries_.splice(entries_.end(), late);
    stopping_ = false;
    return all;
}

std::size_t Threads::running() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

Threads &threads() {
    static Threads *all = new Threads; // the exit joins them; never destroyed after main
    return *all;
}

void sleep_for(std::chrono::milliseconds d) {
    if (!current_stop.stop_possible()) {
        std::this_thread::sleep_for(d);
        return;
    }
    std::mutex m;
    std::condition_variable_any woken;
    std::unique_lock lock(m);
    woken.wait_for(lock, current_stop, d, [] { return false; });
}

bool stop_requested() {
    return current_stop.stop_requested();
}

} // namespace runtime
