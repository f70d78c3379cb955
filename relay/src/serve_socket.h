// One accepted TCP connection, from its first byte: the HTTP request, then the websocket it
// upgrades to. Over plain TCP and over TLS, each built in a unit of its own.
#pragma once

#include "relay/src/server_state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace relay {

boost::asio::awaitable<void> serve_plain(std::shared_ptr<Server> server,
                                         boost::asio::ip::tcp::socket socket);
// The TLS handshake first, within the time a request has.
boost::asio::awaitable<void> serve_tls(std::shared_ptr<Server> server,
                                       boost::asio::ssl::context &tls,
                                       boost::asio::ip::tcp::socket socket);

} // namespace relay
