/*
 * Passes a body through a ring of slots from one coroutine to two consumer threads. The coroutine
 * takes turns calling slot() and publish(), then awaits finish(). The running counts produced_,
 * written_ and hashed_ decide which slots are free, and mu_ guards what the threads share.
 * publish() wakes the consumers through work_, while a consumer wakes the coroutine by cancelling
 * the timer it naps on.
 */
#include "relay/src/body_sink.h"

#include "crypto/crypto.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace relay {

namespace asio = boost::asio;

// The timer the coroutine sleeps on while the ring is full. A consumer that frees a slot
// cancels it through the executor; the handler holds the timer, so it may outlive the sink.
struct BodySink::Wake {
    explicit Wake(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
};

BodySink::BodySink(int fd, asio::any_io_executor ex)
    : fd_(fd), wake_(std::make_shared<Wake>(std::move(ex))),
      hash_(std::make_unique<crypto::Sha256>()) {}

// The threads must be joined before the ring and mutex they use go away; destroying a joinable
// std::thread ends the program.
BodySink::~BodySink() {
    stop();
}

// The slower consumer decides: with 10 published, 9 written and 7 hashed, 3 slots are in use.
std::uint64_t BodySink::in_use() const {
    return produced_ - std::min(written_, hashed_);
}

asio::awaitable<void> BodySink::nap() {
    // A missed wake costs this long at most.
    wake_->timer.expires_after(std::chrono::milliseconds(20));
    co_await wake_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::span<char>> BodySink::slot() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            reader_waits_ = false;
            if (failed_)
                co_return std::span<char>();
            if (in_use() < slots) {
                // The counts only grow and the remainder picks the slot, so count 10 lands in slot
                // 2. A slot gets its memory on first use.
                auto &b = ring_[produced_ % slots];
                if (!b)
                    b = std::make_unique_for_overwrite<char[]>(slot_size);
                co_return std::span<char>(b.get(), slot_size);
            }
            // Set under the same lock as the check, so a consumer that finishes a slot afterwards
            // sees it and sends a wake.
            reader_waits_ = true;
        }
        co_await nap();
    }
}

bool BodySink::write(std::span<const char> bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        auto w = ::write(fd_, bytes.data() + at, bytes.size() - at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        at += static_cast<std::size_t>(w);
    }
    return true;
}

void BodySink::publish(std::size_t len, bool last) {
    // Only the coroutine's side changes produced_, so it may read it here without the lock.
    const std::size_t at = produced_ % slots;
    if (!started_) {
        if (last) {
            // The whole body is in this slot.
            std::span<const char> bytes(ring_[at].get(), len);
            hash_->update(std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), len));
            std::lock_guard lock(mu_);
            if (!write(bytes))
                failed_ = true;
            ++produced_;
            written_ = hashed_ = produced_;
            return;
        }
        started_ = true;
        writer_ = std::thread([this] { consume(true); });
        hasher_ = std::thread([this] { consume(false); });
    }
    bool wake;
    {
        std::lock_guard lock(mu_);
        lens_[at] = len;
        ++produced_;
        wake = writer_waits_ || hasher_waits_;
    }
    if (wake)
        work_.notify_all();
}

void BodySink::consume(bool writer) {
    std::uint64_t &done = writer ? written_ : hashed_;
    bool &waits = writer ? writer_waits_ : hasher_waits_;
    for (;;) {
        std::size_t at, len;
        bool skip;
        {
            std::unique_lock lock(mu_);
            if (done == produced_ && !stopping_) {
                waits = true;
                work_.wait(lock, [&] { return done < produced_ || stopping_; });
                waits = false;
            }
            if (stopping_)
                return;
            at = done % slots;
            len = lens_[at];
            skip = writer && failed_; // nothing more is written after a failed write
        }
        // Read without the lock: the slot cannot be refilled until this consumer's count has moved
        // past it.
        std::span<const char> bytes(ring_[at].get(), len);
        bool ok = true;
        if (writer)
            ok = skip || write(bytes);
        else
            hash_->update(std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), len));
        bool wake;
        {
            std::lock_guard lock(mu_);
            ++done;
            if (!ok)
                failed_ = true;
            wake = reader_waits_;
            reader_waits_ = false;
        }
        // The timer is not made for use from two threads, so the cancel runs on the coroutine's
        // executor.
        if (wake)
            asio::post(wake_->timer.get_executor(), [w = wake_] { w->timer.cancel(); });
    }
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> BodySink::finish() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            reader_waits_ = false;
            if (failed_ || (written_ == produced_ && hashed_ == produced_))
                break;
            reader_waits_ = true;
        }
        co_await nap();
    }
    // Joining first is what lets failed_ and the hash be read below without the lock.
    stop();
    if (failed_)
        co_return std::nullopt;
    co_return hash_->finish();
}

void BodySink::stop() {
    // A second call, as from the destructor after finish(), does nothing.
    if (!started_)
        return;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    work_.notify_all();
    writer_.join();
    hasher_.join();
    started_ = false;
}

} // namespace relay
