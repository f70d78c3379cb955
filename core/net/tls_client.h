// The client's side of a TLS handshake on a connected stream: the server name is sent unless the
// host is an address, and the peer's certificate must name the host.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>

#include <string>

namespace net {

template <class SslStream>
boost::asio::awaitable<boost::system::error_code> tls_client_handshake(SslStream &stream,
                                                                       const std::string &host) {
    namespace asio = boost::asio;
    boost::system::error_code ip_ec;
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
