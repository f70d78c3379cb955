/*
 * Holds the parts of TlsLayer that need no handler type and passes the calls on to the one stream
 * it owns. The stream lives on the heap, so moving a layer hands over the pointer and leaves the
 * source without a stream, fit only for assignment or destruction.
 */
#include "core/net/tls_layer.h"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace net {

TlsLayer::TlsLayer(boost::asio::io_context &io, boost::asio::ssl::context &ctx)
    : s_(std::make_unique<Stream>(io, ctx)) {}
TlsLayer::TlsLayer(Stream &&stream) : s_(std::make_unique<Stream>(std::move(stream))) {}
TlsLayer::TlsLayer(TlsLayer &&) noexcept = default;
TlsLayer &TlsLayer::operator=(TlsLayer &&) noexcept = default;
TlsLayer::~TlsLayer() = default;

TlsLayer::executor_type TlsLayer::get_executor() noexcept {
    return s_->get_executor();
}

boost::beast::tcp_stream &TlsLayer::next_layer() noexcept {
    return s_->next_layer();
}

void teardown(boost::beast::role_type role, TlsLayer &layer, boost::system::error_code &ec) {
    boost::beast::teardown(role, *layer.s_, ec);
}

} // namespace net
