/*
 * Starts the asynchronous closing of the TLS stream, its completion bound to the stream's
 * executor.
 */
#include "core/net/tls_layer.h"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace net {

void TlsLayer::start_teardown(boost::beast::role_type role, Done handler) {
    boost::beast::async_teardown(role, *s_, on_stream(std::move(handler)));
}

} // namespace net
