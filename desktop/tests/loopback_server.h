// Test support: a tiny HTTP server on 127.0.0.1 that answers every request with one HTML page.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace desktop::testing {

class LoopbackServer {
public:
    explicit LoopbackServer(std::string html);
    ~LoopbackServer();
    int port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    std::string html_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace desktop::testing
