// The open of a pairing socket over one kind of stream. Included only by the unit that builds
// it for that kind.
#pragma once

#include "core/net/pair_socket_stream.h"
#include "core/net/tls_client.h"

namespace net::pair_stream {

// Brings a websocket from unconnected to ready for frames: TCP connect over the given endpoints,
// TLS if the stream has it, then the HTTP upgrade. The first step to fail ends the open with its
// error.
template <class WebSocket>
asio::awaitable<Result<void>> open_co(WebSocket &ws, const PairSocketRequest &req, WsTarget t,
                                      std::vector<tcp::endpoint> endpoints,
                                      Clock::time_point until) {
    constexpr bool secure = !std::is_same_v<typename WebSocket::next_layer_type, beast::tcp_stream>;
    auto failed = [&](const boost::system::error_code &ec) {
        if (ec == beast::error::timeout)
            return Error::timeout("the connection to " + req.base + " did not open within 30 s");
        return Error::connection("the connection to " + req.base + " failed: " + ec.message());
    };
    auto &tcp_layer = beast::get_lowest_layer(ws);
    // Set once as an absolute time, so connect, TLS and upgrade share what remains instead of each
    // getting a full allowance.
    tcp_layer.expires_at(until);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (cec)
        co_return std::unexpected(failed(cec));
    // Frames go out as soon as they are written, not after the peer's delayed ACK.
    boost::system::error_code nodelay_ec;
    // The error code is deliberately not checked: a refused option costs only latency.
    tcp_layer.socket().set_option(boost::asio::ip::tcp::no_delay(true), nodelay_ec);
    if constexpr (secure) {
        auto &stream = ws.next_layer();
        if (auto hec = co_await tls_client_handshake(stream, t.host))
            co_return std::unexpected(failed(hec));
    }
    // Must be installed before the handshake, which builds the request. The bearer is copied
    // because the websocket keeps the decorator.
    ws.set_option(
        websocket::stream_base::decorator([bearer = req.bearer](websocket::request_type &r) {
            r.set("quendal-protocol", "1");
            r.set(beast::http::field::authorization, bearer);
        }));
    websocket::response_type res;
    auto uec = co_await net::ws::handshake(ws, res, t.host_header, t.path);
    // Tested before the general failure because here the server did answer, and `res` holds its
    // status and reason.
    if (uec == websocket::error::upgrade_declined)
        co_return std::unexpected(Error::message_error(
            "the server refused the pairing connection (" + std::to_string(res.result_int()) +
            "): " + server_reason(utf8_lossy(res.body()))));
    if (uec)
        co_return std::unexpected(failed(uec));
    // Without this the open's deadline would stay armed and cut off later reads and writes.
    tcp_layer.expires_never();
    co_return Result<void>{};
}

} // namespace net::pair_stream
