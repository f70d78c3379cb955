/*
 * Prepares a TLS stream to check its peer and then runs the client handshake on it. The server
 * name, the verify mode and the name check are set before the handshake starts, because the
 * handshake uses them while it runs.
 */
#include "core/net/tls_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>

namespace net {

boost::asio::awaitable<boost::system::error_code>
tls_client_handshake(TlsLayer &layer, const std::string &host) {
    namespace asio = boost::asio;
    auto &stream = layer.tls();
    boost::system::error_code ip_ec;
    // Parsing serves only as a test: an error here means that `host` is a name.
    asio::ip::make_address(host, ip_ec);
    if (ip_ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
        co_return boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                            asio::error::get_ssl_category());
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

} // namespace net
