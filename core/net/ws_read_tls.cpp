/*
 * Builds the reading of whole messages over TLS from the shared template.
 */
#include "core/net/ws_ops_impl.h"

namespace net::ws {

boost::asio::awaitable<Moved> read(SecureWs &ws, boost::beast::flat_buffer &buf) {
    return impl::read(ws, buf);
}

} // namespace net::ws
