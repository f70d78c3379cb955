/*
 * Serves one fixed page over HTTP to connections from this machine, one at a time, on a thread of
 * its own. The constructor binds and listens before it starts the thread, so the port is known and
 * clients can connect as soon as it returns. The destructor ends the loop through a shared atomic
 * flag.
 */
#include "desktop/tests/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace desktop::testing {

LoopbackServer::LoopbackServer(std::string html) : html_(std::move(html)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // Waits at most 50 ms, so the loop gets back to `stop_` soon even when nobody
            // connects.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            char buf[4096];
            std::string request;
            // A request may come in several reads; the blank line ends its headers.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            ++requests_;
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" +
                                html_;
            (void)!::write(fd, reply.data(), reply.size());
            ::close(fd);
        }
    });
}

LoopbackServer::~LoopbackServer() {
    // The flag comes first, or join would never return; the socket is closed last, because the
    // thread still uses it until then.
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

} // namespace desktop::testing
