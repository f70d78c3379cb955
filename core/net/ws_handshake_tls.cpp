/*
 * Builds the client's upgrade over TLS; `host` and `target` must outlive the awaited operation.
 */
#include "core/net/ws_ops_impl.h"

namespace net::ws {

boost::asio::awaitable<Code> handshake(SecureWs &ws, boost::beast::websocket::response_type &res,
                                       std::string_view host, std::string_view target) {
    return impl::handshake(ws, res, host, target);
}

} // namespace net::ws
