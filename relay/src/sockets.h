// The relay's two websockets over each kind of stream, once their request has passed its
// checks: the connection socket and the pairing socket. Each is built in a unit of its own.
#pragma once

#include "relay/src/auth.h"
#include "relay/src/pairing.h"
#include "relay/src/server_state.h"
#include "core/net/tls_layer.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <string>

namespace relay {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = net::TlsLayer;

// The connection socket: the upgrade of `req`, the challenge sign-in of `identity`, then the
// connection's frames.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, PlainStream stream,
                                              const HttpRequest &req, std::string identity);
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, TlsStream stream,
                                              const HttpRequest &req, std::string identity);

// The pairing socket of a new device: the upgrade of `req`, then its frames. `keep_alive` is
// held until the socket ends.
boost::asio::awaitable<void> serve_pair_socket(PlainStream stream, const HttpRequest &req,
                                               Pairings &pairings, PushFn push, std::string person,
                                               std::string pairing,
                                               std::shared_ptr<void> keep_alive);
boost::asio::awaitable<void> serve_pair_socket(TlsStream stream, const HttpRequest &req,
                                               Pairings &pairings, PushFn push, std::string person,
                                               std::string pairing,
                                               std::shared_ptr<void> keep_alive);

} // namespace relay
