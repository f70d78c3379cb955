/*
 * Instantiates the opening coroutine for a websocket over TLS, so that other units can link to it.
 */
#include "core/net/pair_socket_open.h"

namespace net::pair_stream {

template asio::awaitable<Result<void>>
open_co<websocket::stream<TlsLayer>>(
    websocket::stream<TlsLayer> &, const PairSocketRequest &, WsTarget,
    std::vector<tcp::endpoint>, Clock::time_point);

} // namespace net::pair_stream
