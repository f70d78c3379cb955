/*
 * Builds the server's upgrade over TLS from the shared coroutine template.
 */
#include "core/net/ws_ops_impl.h"

namespace net::ws {

boost::asio::awaitable<Code> accept(SecureWs &ws, const Request &req) {
    return impl::accept(ws, req);
}

} // namespace net::ws
