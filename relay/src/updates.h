// The update manifests and files of the desktop program's updater: GET
// /updates/{target}/{arch}/{version} answers the newest release in the updates folder that is
// newer than {version} (204 when there is none), and GET /updates/{target}/{arch}/{release}/{name}
// serves that release's file. See relay/README.md.
#pragma once

#include "core/net/tls_layer.h"
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// True for a request target on /updates/.
bool is_update_target(std::string_view target);

// Serves one request whose header `head` was read from `stream`. `folder` is the updates folder
// (none: nothing is ever newer); `origin` ("http://127.0.0.1:{port}") begins the files' URLs.
template <class Stream>
boost::asio::awaitable<void>
serve_update_call(const std::optional<std::filesystem::path> &folder, const std::string &origin,
                  Stream &stream,
                  boost::beast::http::request_parser<boost::beast::http::empty_body> &head);

extern template boost::asio::awaitable<void> serve_update_call<boost::beast::tcp_stream>(
    const std::optional<std::filesystem::path> &, const std::string &, boost::beast::tcp_stream &,
    boost::beast::http::request_parser<boost::beast::http::empty_body> &);
extern template boost::asio::awaitable<void>
serve_update_call<net::TlsLayer>(
    const std::optional<std::filesystem::path> &, const std::string &,
    net::TlsLayer &,
    boost::beast::http::request_parser<boost::beast::http::empty_body> &);

} // namespace relay
