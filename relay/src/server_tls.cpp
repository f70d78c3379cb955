/*
 * Completes the TLS handshake on an accepted socket, then hands the encrypted stream to the shared
 * handler.
 */
#include "relay/src/serve_stream.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace relay {

boost::asio::awaitable<void> serve_tls(std::shared_ptr<Server> server,
                                       boost::asio::ssl::context &tls,
                                       boost::asio::ip::tcp::socket socket) {
    namespace beast = boost::beast;
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
    // The deadline is set on the TCP stream underneath, so a peer that goes silent during the
    // handshake is given up.
    beast::get_lowest_layer(stream).expires_after(serve_stream::request_time);
    auto [hec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                                 serve_stream::use_tuple);
    if (hec)
        co_return;
    co_await serve_stream::handle(std::move(server), net::TlsLayer(std::move(stream)));
}

} // namespace relay
