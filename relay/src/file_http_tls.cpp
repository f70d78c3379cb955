/*
 * Instantiates serve_file_call for net::TlsLayer here, so that other translation units can link
 * against it.
 */
#include "relay/src/file_http_stream.h"

namespace relay {

template boost::asio::awaitable<void>
serve_file_call<net::TlsLayer>(
    FileStore &, net::TlsLayer &, boost::beast::flat_buffer &,
    boost::beast::http::request_parser<boost::beast::http::empty_body> &, unsigned);

} // namespace relay
