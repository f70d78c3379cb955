/*
 * Parses a URL and copies the parts needed for a connection into strings of their own, since the
 * parsed form only views `url`.
 */
#include "core/net/ws_target.h"

#include <boost/url/parse.hpp>

namespace net {

Result<WsTarget> parse_ws_target(const std::string &url) {
    auto bad = [&](const std::string &why) {
        return std::unexpected(Error::connection(url + " is not a WebSocket address: " + why));
    };
    auto u = boost::urls::parse_uri(url);
    if (!u)
        return bad(u.error().message());
    WsTarget t;
    if (u->scheme() == "wss")
        t.tls = true;
    else if (u->scheme() != "ws")
        return bad("the scheme is not ws or wss");
    if (!u->has_authority() || u->host_address().empty())
        return bad("there is no host");
    // host_address leaves out the brackets of an IPv6 address, which encoded_host_and_port keeps
    // for the header.
    t.host = u->host_address();
    t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
    t.host_header = u->encoded_host_and_port();
    // The target has no fragment; a bare query ?x=1 becomes /?x=1, as a request line needs the
    // slash.
    t.path = u->encoded_target();
    if (t.path.empty() || t.path[0] != '/')
        t.path.insert(0, "/");
    return t;
}

} // namespace net
