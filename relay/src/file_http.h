// The HTTP side of the relay's files: PUT and GET on /files/{room}/{ref}, each segment
// percent-decoded, with a bearer token from "fileStart" or "fileGet". A PUT must carry the
// announced length and match the announced SHA-256; a GET answers "bytes={k}-" with 206.
// Bodies are streamed between the socket and disk.
#pragma once

#include "core/net/tls_layer.h"
#include "relay/src/file_store.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <string_view>

namespace relay {

// True for a request target on /files/ or /blobs/ (a person's blobs, kept as files).
bool is_file_target(std::string_view target);

// Serves one request whose header `head` was read from `stream`; `min_protocol` is the lowest
// "quendal-protocol" version served.
template <class Stream>
boost::asio::awaitable<void>
serve_file_call(FileStore &files, Stream &stream, boost::beast::flat_buffer &buffer,
                boost::beast::http::request_parser<boost::beast::http::empty_body> &head,
                unsigned min_protocol);

extern template boost::asio::awaitable<void> serve_file_call<boost::beast::tcp_stream>(
    FileStore &, boost::beast::tcp_stream &, boost::beast::flat_buffer &,
    boost::beast::http::request_parser<boost::beast::http::empty_body> &, unsigned);
extern template boost::asio::awaitable<void>
serve_file_call<net::TlsLayer>(
    FileStore &, net::TlsLayer &, boost::beast::flat_buffer &,
    boost::beast::http::request_parser<boost::beast::http::empty_body> &, unsigned);

} // namespace relay
