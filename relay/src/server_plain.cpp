/*
 * Wraps an accepted socket in a Beast TCP stream and passes it to the shared handler.
 */
#include "relay/src/serve_stream.h"

namespace relay {

boost::asio::awaitable<void> serve_plain(std::shared_ptr<Server> server,
                                         boost::asio::ip::tcp::socket socket) {
    co_await serve_stream::handle(std::move(server), boost::beast::tcp_stream(std::move(socket)));
}

} // namespace relay
