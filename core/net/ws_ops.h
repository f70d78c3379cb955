// The websocket operations of the relay's sockets over each kind of stream, each built once, in
// a unit of its own (ws_<operation>_<stream>.cpp): a read or a handshake over TLS costs most of
// a minute of compile time wherever it is instantiated, so callers await these instead of the
// stream's own asynchronous members. Included only by the units that speak websocket.
#pragma once

#include "core/net/tls_layer.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <string_view>
#include <tuple>

namespace net::ws {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using SecureWs = boost::beast::websocket::stream<TlsLayer>;
using Code = boost::system::error_code;
// An operation's error and the bytes it moved.
using Moved = std::tuple<Code, std::size_t>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The client's upgrade of `target` at `host`; `res` receives the server's answer.
boost::asio::awaitable<Code> handshake(PlainWs &ws, boost::beast::websocket::response_type &res,
                                       std::string_view host, std::string_view target);
boost::asio::awaitable<Code> handshake(SecureWs &ws, boost::beast::websocket::response_type &res,
                                       std::string_view host, std::string_view target);

// The server's acceptance of the upgrade `req`, already read.
boost::asio::awaitable<Code> accept(PlainWs &ws, const Request &req);
boost::asio::awaitable<Code> accept(SecureWs &ws, const Request &req);

// One whole message into `buf`.
boost::asio::awaitable<Moved> read(PlainWs &ws, boost::beast::flat_buffer &buf);
boost::asio::awaitable<Moved> read(SecureWs &ws, boost::beast::flat_buffer &buf);

// One whole message; or one piece of it, the last when `fin`.
boost::asio::awaitable<Moved> write(PlainWs &ws, boost::asio::const_buffer data);
boost::asio::awaitable<Moved> write(SecureWs &ws, boost::asio::const_buffer data);
boost::asio::awaitable<Moved> write_some(PlainWs &ws, bool fin, boost::asio::const_buffer data);
boost::asio::awaitable<Moved> write_some(SecureWs &ws, bool fin, boost::asio::const_buffer data);

// The closing handshake.
boost::asio::awaitable<Code> close(PlainWs &ws, boost::beast::websocket::close_reason why);
boost::asio::awaitable<Code> close(SecureWs &ws, boost::beast::websocket::close_reason why);

} // namespace net::ws
