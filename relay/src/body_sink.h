// Where the body of a PUT goes: written to its part file and fed to a SHA-256, each on a thread
// of its own, while the connection's coroutine reads the next bytes from the socket straight
// into a free slot of a small ring. So receiving, hashing and writing run at once and no body
// byte is copied in between. A body that fits in one slot is written and hashed in place and
// starts no thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace crypto {
class Sha256;
}

namespace relay {

class BodySink {
public:
    static constexpr std::size_t slot_size = 256 * 1024;

    // Writes to `fd`, which stays the caller's; `ex` runs the coroutine that feeds the sink
    // (the relay's one thread).
    BodySink(int fd, boost::asio::any_io_executor ex);
    BodySink(const BodySink &) = delete;
    BodySink &operator=(const BodySink &) = delete;
    // Stops the threads; what was published and not yet written is dropped.
    ~BodySink();

    // The slot to read the next bytes into, waiting while every slot is in use; empty once a
    // write failed.
    boost::asio::awaitable<std::span<char>> slot();
    // The first `len` bytes of the last slot hold the next bytes of the body; `last` for the
    // slot that ends it.
    void publish(std::size_t len, bool last);
    // Once every published byte is written and hashed: the digest, or none when a write failed.
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> finish();

private:
    static constexpr std::size_t slots = 8;
    struct Wake;

    // Slots published and not yet both written and hashed; under mu_.
    std::uint64_t in_use() const;
    bool write(std::span<const char> bytes);
    void consume(bool writer);
    // Suspends the coroutine for a while, or until a consumer frees a slot.
    boost::asio::awaitable<void> nap();
    void stop();

    int fd_;
    std::shared_ptr<Wake> wake_;
    std::array<std::unique_ptr<char[]>, slots> ring_;
    std::array<std::size_t, slots> lens_{};
    std::unique_ptr<crypto::Sha256> hash_;
    std::mutex mu_;
    std::condition_variable work_;
    // Slots published, written and hashed, counted from the start; under mu_ with the flags.
    std::uint64_t produced_ = 0, written_ = 0, hashed_ = 0;
    bool reader_waits_ = false, writer_waits_ = false, hasher_waits_ = false;
    bool failed_ = false, stopping_ = false, started_ = false;
    std::thread writer_, hasher_;
};

} // namespace relay
