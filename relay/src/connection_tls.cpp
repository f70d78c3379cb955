/*
 * Serves the connection socket over TLS by passing the stream, request and identity to the shared
 * connection_stream coroutine.
 */
#include "relay/src/connection_stream.h"
#include "relay/src/sockets.h"

namespace relay {

boost::asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, TlsStream stream,
                                              const HttpRequest &req, std::string identity) {
    return connection_stream::serve(std::move(server), std::move(stream), req, std::move(identity));
}

} // namespace relay
