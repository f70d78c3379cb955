/*
 * Builds the pairing socket over TLS. The given root certificates are loaded into a client context
 * first, and the websocket stream is then built on that context. Roots that do not load give a
 * connection error naming `base`, and no socket.
 */
#include "core/net/pair_socket_stream.h"

namespace net {

Result<std::unique_ptr<PairSocket::Impl>> tls_pair_socket(std::string_view roots,
                                                          const std::string &base) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace ssl = asio::ssl;
    auto s =
        std::make_unique<pair_stream::StreamPairSocket<TlsLayer>>();
    s->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    s->tls->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
    if (ec)
        return std::unexpected(Error::connection(
            "the connection to " + base +
            " failed: the root certificates could not be loaded: " + ec.message()));
    s->ws.emplace(s->io, *s->tls);
    return s;
}

} // namespace net
