#include "core/net/pair_socket_open.h"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace net::pair_stream {

template asio::awaitable<Result<void>>
open_co<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> &, const PairSocketRequest &, WsTarget,
    std::vector<tcp::endpoint>, Clock::time_point);

} // namespace net::pair_stream
