// What PairSocket runs on: one kind of stream (plain or TLS) behind a narrow interface, each
// kind built in a unit of its own.
#pragma once

#include "core/net/pair_socket.h"
#include "core/net/ws_target.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct PairSocket::Impl {
    virtual ~Impl() = default;
    virtual Result<void> open(const PairSocketRequest &req, WsTarget t,
                              const std::vector<boost::asio::ip::tcp::endpoint> &endpoints,
                              std::chrono::steady_clock::time_point until) = 0;
    virtual Result<void> send_text(std::string_view text) = 0;
    virtual Result<::json::Sorted> next_frame(std::chrono::milliseconds limit) = 0;
    virtual void close() = 0;
};

// A socket over plain TCP, not yet open.
std::unique_ptr<PairSocket::Impl> plain_pair_socket();
// A socket over TLS that trusts the PEM `roots`, not yet open; Connection "the connection to
// {base} failed: the root certificates could not be loaded: {}".
Result<std::unique_ptr<PairSocket::Impl>> tls_pair_socket(std::string_view roots,
                                                          const std::string &base);

} // namespace net
