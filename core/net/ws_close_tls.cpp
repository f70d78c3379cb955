#include "core/net/ws_ops_impl.h"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace net::ws {

boost::asio::awaitable<Code> close(SecureWs &ws, boost::beast::websocket::close_reason why) {
    return impl::close(ws, std::move(why));
}

} // namespace net::ws
