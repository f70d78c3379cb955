/*
 * Starts a TLS write with its completion bound to the stream's executor.
 */
#include "core/net/tls_layer.h"

#include <boost/beast/ssl.hpp>

namespace net {

void TlsLayer::start_write(Pieces<boost::asio::const_buffer> buffers, Moved handler) {
    s_->async_write_some(buffers, on_stream(std::move(handler)));
}

} // namespace net
