// The client's side of a TLS handshake on a connected stream: the server name is sent unless the
// host is an address, and the peer's certificate must name the host.
#pragma once

#include "core/net/tls_layer.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace net {

boost::asio::awaitable<boost::system::error_code>
tls_client_handshake(TlsLayer &layer, const std::string &host);

} // namespace net
