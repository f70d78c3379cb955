// One websocket connection to the relay: opening it with the challenge sign-in, and the read and
// write tasks that carry its frames afterwards. The tasks share with the client only the two
// channels below and the dead flag.
#pragma once

#include "core/net/error.h"
#include "core/records/json.h"
#include "core/store/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace net {

// An item from a connection's tasks to its client.
struct Incoming {
    struct Frame {
        ::json::Sorted value;
    };
    struct Closed {
        std::optional<std::uint16_t> code;
        std::string reason;
    };
    struct SocketFailed {
        std::string message;
    };
    struct Ended {};
    std::variant<Frame, Closed, SocketFailed, Ended> v;
};

// The waits and timers of a connection. Tests shorten them; the texts stay as they are.
struct Timing {
    std::chrono::milliseconds request{30'000};   // a request's wait for its reply
    std::chrono::milliseconds ping{30'000};      // between keep-alive pings
    std::chrono::milliseconds pong{10'000};      // a ping's wait for its pong
    std::chrono::milliseconds challenge{10'000}; // the wait for the challenge
    std::chrono::milliseconds ready{10'000};     // the wait for ready after the hello
    std::chrono::milliseconds open{30'000};      // the whole open, up to ready
    std::chrono::milliseconds close{10'000};     // a closing handshake, once begun
    std::chrono::milliseconds write{10'000};     // each piece of a frame being sent
    std::chrono::milliseconds settle{200};       // a sync pass's wait for a first notice
    // The clock the settle wait reads; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// Looks up the addresses of a host name (as numeric texts), or gives the resolver's
// description of why it could not. It may block for as long as it likes: the open stops
// waiting for it at its own bound.
using ResolveFn =
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string &host)>;

// The system's resolver (getaddrinfo).
std::expected<std::vector<std::string>, std::string> resolve_host(const std::string &host);

// Unbounded channel of items from the tasks (several senders) to the client (one receiver).
// It is closed for the receiver once every sender is gone.
class IncomingChannel {
public:
    explicit IncomingChannel(int senders) : senders_(senders) {}
    // False when the receiver is gone; the item is then dropped.
    bool send(Incoming item);
    // One sender is gone for good.
    void sender_done();
    // The receiver is gone: later sends fail.
    void close_receiver();

    enum class Status { Item, Empty, Closed };
    // Takes the next item without waiting.
    Status try_receive(Incoming &out);
    // Waits at most `limit` for the next item (Empty when the time ran out).
    Status receive_for(Incoming &out, std::chrono::milliseconds limit);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Incoming> items_;
    int senders_;
    bool receiver_ = true;
};

// Unbounded channel of frame texts from the client (one sender) to the write task.
class OutgoingChannel {
public:
    // False when the write task is gone.
    bool send(std::string text);
    // The client dropped its sender.
    void close_sender();

    // The write task's side.
    void set_wake(std::function<void()> wake);
    void close_receiver();
    // The next text, or nothing; `closed` tells whether the sender is gone.
    std::optional<std::string> try_receive(bool &closed);

private:
    std::mutex mu_;
    std::deque<std::string> texts_;
    std::function<void()> wake_;
    bool sender_ = true;
    bool receiver_ = true;
};

// A running connection's tasks (one event loop thread that runs the read and write tasks).
class TaskHandle {
public:
    struct Runtime;
    explicit TaskHandle(std::unique_ptr<Runtime> r);
    TaskHandle(TaskHandle &&) noexcept;
    TaskHandle &operator=(TaskHandle &&) noexcept;
    // Aborts the tasks: stops their loop, waits for its thread and frees what they held.
    ~TaskHandle();

private:
    std::unique_ptr<Runtime> runtime_;
};

// The handles of a connection's tasks; stopping (or dropping) the list aborts them all.
class Tasks {
public:
    Tasks() = default;
    Tasks(Tasks &&) noexcept = default;
    Tasks &operator=(Tasks &&) noexcept;
    ~Tasks() { stop(); }
    void push(TaskHandle h) { handles_.push_back(std::move(h)); }
    // Takes every handle out, in order, and aborts its tasks.
    void stop();
    bool empty() const { return handles_.empty(); }

private:
    std::vector<TaskHandle> handles_;
};

// The device's answer to a challenge: its identity text and its signature over the connect proof
// message for the nonce, or the store's failure.
using ProveFn = std::function<store::Result<std::pair<std::string, std::vector<std::uint8_t>>>(
    std::span<const std::uint8_t> nonce)>;

struct OpenRequest {
    std::string base; // the server base, for error texts
    std::string url;  // "{ws base}/connect?identity={}"
    Timing timing;
    std::optional<std::string> roots_pem; // replaces the built-in roots (tests)
    ResolveFn resolve;                    // null: resolve_host
    ProveFn prove;
};

struct Live {
    std::shared_ptr<OutgoingChannel> outgoing;
    std::shared_ptr<IncomingChannel> incoming;
    std::shared_ptr<std::atomic<bool>> dead;
    TaskHandle tasks;
};

// Opens the websocket (name resolution, TCP, TLS for wss, the upgrade with "quendal-protocol:
// 1"), answers the challenge with a hello, waits for ready and starts the read and write tasks.
// The whole open, resolution included, is bounded by timing.open. Fails with the errors of the
// challenge sign-in.
//
// Once live, a close frame from the relay reaches the client at once, and every closing
// handshake (the relay's, one after a frame that breaks the protocol, the client's own) gets
// timing.close before the socket is shut. Each piece of a frame must be sent within
// timing.write, else the connection is dead ("nothing could be sent for 10 s; the connection is
// dead").
Result<Live> open_connection(const OpenRequest &request);

// The built-in set of public root certificates (PEM), embedded at build time.
std::string_view builtin_roots();

} // namespace net
