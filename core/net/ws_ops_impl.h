// The bodies of the websocket operations, for the units that build them (see ws_ops.h).
#pragma once

#include "core/net/ws_ops.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace net::ws::impl {

// Completion arrives as a tuple with the error code first, so a failed operation returns its error
// to the awaiting code instead of throwing.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A coroutine keeps references and views as they are, so `ws`, `res` and the text behind `host`
// and `target` must live until it finishes.
template <class Ws>
boost::asio::awaitable<Code> handshake(Ws &ws, boost::beast::websocket::response_type &res,
                                       std::string_view host, std::string_view target) {
    auto [ec] = co_await ws.async_handshake(res, host, target, use_tuple);
    co_return ec;
}

template <class Ws> boost::asio::awaitable<Code> accept(Ws &ws, const Request &req) {
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    co_return ec;
}

// The tuple of error and byte count is already a Moved and is passed on unopened; the one-element
// tuples above are unpacked to a plain Code.
template <class Ws> boost::asio::awaitable<Moved> read(Ws &ws, boost::beast::flat_buffer &buf) {
    co_return co_await ws.async_read(buf, use_tuple);
}

template <class Ws> boost::asio::awaitable<Moved> write(Ws &ws, boost::asio::const_buffer data) {
    co_return co_await ws.async_write(data, use_tuple);
}

template <class Ws>
boost::asio::awaitable<Moved> write_some(Ws &ws, bool fin, boost::asio::const_buffer data) {
    co_return co_await ws.async_write_some(fin, data, use_tuple);
}

template <class Ws>
boost::asio::awaitable<Code> close(Ws &ws, boost::beast::websocket::close_reason why) {
    auto [ec] = co_await ws.async_close(why, use_tuple);
    co_return ec;
}

} // namespace net::ws::impl
