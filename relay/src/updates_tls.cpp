/*
 * Instantiates serve_update_call for the TLS stream, so other units link to it without compiling
 * it.
 */
#include "relay/src/updates_stream.h"

namespace relay {

template asio::awaitable<void>
serve_update_call<net::TlsLayer>(const std::optional<std::filesystem::path> &,
                                 const std::string &, net::TlsLayer &,
                                 http::request_parser<http::empty_body> &);

} // namespace relay
