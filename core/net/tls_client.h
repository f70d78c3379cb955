// The client's side of a TLS handshake on a connected stream: the server name is sent unless the
// host is an address, and the peer's certificate must name the host.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <string>

namespace net {

boost::asio::awaitable<boost::system::error_code>
tls_client_handshake(boost::beast::ssl_stream<boost::beast::tcp_stream> &stream,
                     const std::string &host);

} // namespace net
