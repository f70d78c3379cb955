/*
 * Builds the server's upgrade over plain TCP from the shared coroutine template.
 */
#include "core/net/ws_ops_impl.h"

namespace net::ws {

boost::asio::awaitable<Code> accept(PlainWs &ws, const Request &req) {
    return impl::accept(ws, req);
}

} // namespace net::ws
