/*
 * Instantiates serve_update_call for plain TCP, the definition that the extern template in
 * updates.h leaves to one unit.
 */
#include "relay/src/updates_stream.h"

namespace relay {

template asio::awaitable<void>
serve_update_call<beast::tcp_stream>(const std::optional<std::filesystem::path> &,
                                     const std::string &, beast::tcp_stream &,
                                     http::request_parser<http::empty_body> &);

} // namespace relay
