/*
 * Starts a TLS read with its completion bound to the stream's executor.
 */
#include "core/net/tls_layer.h"

#include <boost/beast/ssl.hpp>

namespace net {

void TlsLayer::start_read(Pieces<boost::asio::mutable_buffer> buffers, Moved handler) {
    s_->async_read_some(buffers, on_stream(std::move(handler)));
}

} // namespace net
