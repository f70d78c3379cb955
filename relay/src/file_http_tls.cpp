#include "relay/src/file_http_stream.h"

#include <boost/beast/ssl.hpp>

namespace relay {

template boost::asio::awaitable<void>
serve_file_call<boost::beast::ssl_stream<boost::beast::tcp_stream>>(
    FileStore &, boost::beast::ssl_stream<boost::beast::tcp_stream> &, boost::beast::flat_buffer &,
    boost::beast::http::request_parser<boost::beast::http::empty_body> &, unsigned);

} // namespace relay
