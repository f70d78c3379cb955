// One connection's first request over one kind of stream: the update and file calls streamed
// as they come, other requests read whole and routed, and the websocket of an upgrade. Included
// only by the unit that serves that kind of stream.
#pragma once

#include "relay/src/file_http.h"
#include "relay/src/http_calls.h"
#include "relay/src/serve_socket.h"
#include "relay/src/server_state.h"
#include "relay/src/sockets.h"
#include "relay/src/updates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <variant>

namespace relay::serve_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr auto request_time = std::chrono::seconds(30);
inline constexpr std::uint64_t body_limit = 1024 * 1024; // of a request read whole

// GCC 12 pairs the coroutine frame's aligned allocation with the frame's own operator delete
// once both are inlined here, and warns of a mismatch that is not one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class Stream>
asio::awaitable<void> handle(std::shared_ptr<Server> server, Stream stream) {
    beast::get_lowest_layer(stream).expires_after(request_time);
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> head;
    // File bodies are streamed, not read whole, and have no limit here; other bodies keep one.
    head.body_limit(boost::none);
    if (auto [hec, hn] = co_await http::async_read_header(stream, buf, head, use_tuple); hec)
        co_return;
    if (is_update_target(head.get().target()))
        co_return co_await serve_update_call(server->options.updates_dir, server->auth.origin(),
                                             stream, head);
    if (is_file_target(head.get().target()))
        co_return co_await serve_file_call(server->files, stream, buf, head,
                                           server->options.min_protocol);
    if (head.content_length().value_or(0) > body_limit)
        co_return;
    http::request_parser<http::string_body> whole(std::move(head));
    whole.body_limit(body_limit);
    auto [ec, n] = co_await http::async_read(stream, buf, whole, use_tuple);
    if (ec)
        co_return;
    http::request<http::string_body> req = whole.release();

    auto call = route_call(*server, req);
    if (auto *answer = std::get_if<HttpResponse>(&call)) {
        co_await http::async_write(stream, *answer, use_tuple);
        co_return;
    }
    if (auto *pairing = std::get_if<PairingUpgrade>(&call))
        co_return co_await serve_pair_socket(std::move(stream), req, server->pairings,
                                             server->pusher(), std::move(pairing->person),
                                             std::move(pairing->pairing), server);
    co_await serve_connection(server, std::move(stream), req,
                              std::move(std::get<ConnectUpgrade>(call).identity));
}

#pragma GCC diagnostic pop

} // namespace relay::serve_stream
