// The parts of opening a connection that are the same over plain TCP and over TLS, and the
// open over each; the session templates behind them are built once per stream, each in a unit
// of its own.
#pragma once

#include "core/net/conn.h"
#include "core/net/conn_runtime.h"
#include "core/net/ws_target.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace net::conn_open {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view in);

// The relay ended the stream, with or without a TLS close.
bool is_end_of_stream(const boost::system::error_code &ec);

// Which wait a socket time-out belongs to.
enum class Wait { Open, Challenge, Ready };

Error timeout_error(Wait which, const std::string &base);

// The addresses of the target's host, looked up by the request's resolver (the system's by
// default) on a thread of its own: a resolver that stalls keeps its thread, not the open. An
// empty error text means the open's bound ran out first.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>>
resolve_within(asio::any_io_executor ex, const WsTarget &t, const OpenRequest &req,
               Clock::time_point open_end);

// What the tasks share with the client.
struct Links {
    std::shared_ptr<IncomingChannel> incoming;
    std::shared_ptr<OutgoingChannel> outgoing;
    std::shared_ptr<std::atomic<bool>> dead;
};

// Opens the connection on `rt` and starts its tasks there (see open_connection).
Result<void> open_plain(TaskHandle::Runtime &rt, const Links &links, WsTarget t,
                        const OpenRequest &req);
// The same over TLS, trusting the request's roots or the built-in ones.
Result<void> open_tls(TaskHandle::Runtime &rt, const Links &links, WsTarget t,
                      const OpenRequest &req);

} // namespace net::conn_open
