/*
 * Builds the closing handshake over TLS from the shared coroutine template.
 */
#include "core/net/ws_ops_impl.h"

namespace net::ws {

boost::asio::awaitable<Code> close(SecureWs &ws, boost::beast::websocket::close_reason why) {
    return impl::close(ws, std::move(why));
}

} // namespace net::ws
