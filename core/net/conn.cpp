/*
 * Moves items between a connection's event loop thread and its client, and sets up or ends that
 * connection. Both channels guard a queue with a mutex and refuse sends once the receiver has
 * closed; the incoming one wakes the client through a condition variable, the outgoing one through
 * a callback. open_connection runs the open over plain TCP or TLS and returns the channels, the
 * dead flag and the running tasks together.
 */
#include "core/net/conn.h"
#include "core/net/conn_open.h"
#include "core/net/conn_runtime.h"
#include "core/net/ws_target.h"

#include <arpa/inet.h>
#include <netdb.h>

namespace net {

// ---- channels ----

bool IncomingChannel::send(Incoming item) {
    {
        std::lock_guard lock(mu_);
        if (!receiver_)
            return false;
        items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
}

void IncomingChannel::sender_done() {
    {
        std::lock_guard lock(mu_);
        --senders_;
    }
    cv_.notify_all();
}

void IncomingChannel::close_receiver() {
    std::lock_guard lock(mu_);
    receiver_ = false;
    items_.clear();
}

IncomingChannel::Status IncomingChannel::try_receive(Incoming &out) {
    std::lock_guard lock(mu_);
    // Queued items go out even after the last sender is gone, so a final reason is read before
    // Status::Closed.
    if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        return Status::Item;
    }
    return senders_ <= 0 ? Status::Closed : Status::Empty;
}

IncomingChannel::Status IncomingChannel::receive_for(Incoming &out,
                                                     std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate absorbs spurious wake-ups and catches items queued before the wait. A
    // sender_done that takes senders_ from 2 to 1 does not end the wait; from 1 to 0 does.
    cv_.wait_for(lock, limit, [&] { return !items_.empty() || senders_ <= 0; });
    if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        return Status::Item;
    }
    return senders_ <= 0 ? Status::Closed : Status::Empty;
}

bool OutgoingChannel::send(std::string text) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        if (!receiver_)
            return false;
        texts_.push_back(std::move(text));
        // Copied under the lock but called outside it, so the callback may use this channel
        // without deadlock. The copy can still run just after close_receiver.
        wake = wake_;
    }
    if (wake)
        wake();
    return true;
}

void OutgoingChannel::close_sender() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        sender_ = false;
        wake = wake_;
    }
    if (wake)
        wake();
}

void OutgoingChannel::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
}

void OutgoingChannel::close_receiver() {
    std::lock_guard lock(mu_);
    receiver_ = false;
    wake_ = nullptr;
    texts_.clear();
}

std::optional<std::string> OutgoingChannel::try_receive(bool &closed) {
    std::lock_guard lock(mu_);
    // This can be true while texts remain; the sender's end is reached only when nothing is
    // returned as well.
    closed = !sender_;
    if (texts_.empty())
        return std::nullopt;
    auto text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

// ---- tasks ----

TaskHandle::TaskHandle(std::unique_ptr<Runtime> r) : runtime_(std::move(r)) {}
TaskHandle::TaskHandle(TaskHandle &&) noexcept = default;
TaskHandle &TaskHandle::operator=(TaskHandle &&) noexcept = default;
TaskHandle::~TaskHandle() = default;

Tasks &Tasks::operator=(Tasks &&other) noexcept {
    if (this != &other) {
        stop();
        handles_ = std::move(other.handles_);
    }
    return *this;
}

void Tasks::stop() {
    // Emptying the member first makes a second stop, such as the destructor's, do nothing.
    auto handles = std::move(handles_);
    handles_.clear();
    for (auto &h : handles) {
        // Destroying the handle joins its loop thread before the next one is touched, so stop must
        // not run on such a thread.
        TaskHandle gone = std::move(h);
    }
}

// ---- the connection ----

std::expected<std::vector<std::string>, std::string> resolve_host(const std::string &host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0)
        return std::unexpected(std::string(::gai_strerror(rc)));
    std::vector<std::string> out;
    for (auto *a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void *bytes =
            a->ai_family == AF_INET6
                ? static_cast<const void *>(
                      &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr)
                : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr);
        // The family is tested first because bytes was computed as if everything but IPv6 were
        // IPv4.
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            ::inet_ntop(a->ai_family, bytes, text, sizeof text))
            out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
}

Result<Live> open_connection(const OpenRequest &req) {
    auto target = parse_ws_target(req.url);
    if (!target)
        return std::unexpected(target.error());
    auto rt = std::make_unique<TaskHandle::Runtime>();
    // Two senders are counted, so the client sees Closed only after the second sender_done.
    auto incoming = std::make_shared<IncomingChannel>(2);
    auto outgoing = std::make_shared<OutgoingChannel>();
    auto dead = std::make_shared<std::atomic<bool>>(false);
    const conn_open::Links links{incoming, outgoing, dead};
    auto opened = target->tls ? conn_open::open_tls(*rt, links, std::move(*target), req)
                              : conn_open::open_plain(*rt, links, std::move(*target), req);
    if (!opened)
        return std::unexpected(opened.error());
    return Live{std::move(outgoing), std::move(incoming), std::move(dead),
                TaskHandle(std::move(rt))};
}

} // namespace net
