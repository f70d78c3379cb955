// Loopback servers for tests: one that only counts the connections made to it, each answered
// "204 No Content" and closed; one that takes connections and never answers them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace counting_server {

// Listens on 127.0.0.1 at a port the system picks and hands each connection it accepts to
// `accepted`, on a thread of its own, until it is destroyed. Port 0 when it could not listen.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int)> accepted) : accepted_(std::move(accepted)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1)
                    if (int c = ::accept(fd_, nullptr, nullptr); c >= 0)
                        accepted_(c);
            }
        });
    }
    ~LoopbackServer() {
        stop();
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Accepts nothing more; no call of `accepted` runs after it.
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int port() const { return port_; }

private:
    std::function<void(int)> accepted_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

class CountingServer {
public:
    int port() const { return server_.port(); }
    int count() const { return count_; }

private:
    std::atomic<int> count_ = 0;
    LoopbackServer server_{[this](int c) {
        ++count_;
        const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] auto n = ::write(c, answer, sizeof answer - 1);
        ::close(c);
    }};
};

// Holds every connection open and unanswered until close_all, as a relay that stopped answering.
class SilentServer {
public:
    ~SilentServer() {
        server_.stop();
        close_all();
    }
    int port() const { return server_.port(); }
    // The connections taken so far, closed ones included.
    std::size_t taken() {
        std::lock_guard lock(m_);
        return held_.size() + closed_;
    }
    void close_all() {
        std::lock_guard lock(m_);
        for (int c : held_)
            ::close(c);
        closed_ += held_.size();
        held_.clear();
    }

private:
    std::mutex m_;
    std::vector<int> held_;
    std::size_t closed_ = 0;
    LoopbackServer server_{[this](int c) {
        std::lock_guard lock(m_);
        held_.push_back(c);
    }};
};

} // namespace counting_server
