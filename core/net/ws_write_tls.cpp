/*
 * Builds the sending of whole messages and of single pieces over TLS; the bytes behind `data` must
 * outlive the operation.
 */
#include "core/net/ws_ops_impl.h"

namespace net::ws {

boost::asio::awaitable<Moved> write(SecureWs &ws, boost::asio::const_buffer data) {
    return impl::write(ws, data);
}

boost::asio::awaitable<Moved> write_some(SecureWs &ws, bool fin, boost::asio::const_buffer data) {
    return impl::write_some(ws, fin, data);
}

} // namespace net::ws
