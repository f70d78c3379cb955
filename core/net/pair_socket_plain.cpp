/*
 * Builds the pairing socket over plain TCP, its websocket bound to the socket's own io context.
 */
#include "core/net/pair_socket_stream.h"

namespace net {

std::unique_ptr<PairSocket::Impl> plain_pair_socket() {
    auto s = std::make_unique<pair_stream::StreamPairSocket<boost::beast::tcp_stream>>();
    s->ws.emplace(s->io);
    return s;
}

} // namespace net
