// A WebSocket address taken apart for opening a connection to it.
#pragma once

#include "core/net/error.h"

#include <string>

namespace net {

struct WsTarget {
    bool tls = false;
    std::string host; // for resolving, SNI and certificate checks
    std::string port;
    std::string host_header; // host[:port] as the address gives it
    std::string path;        // path and query
};

// A ws:// or wss:// address; anything else is a connection error naming the address.
Result<WsTarget> parse_ws_target(const std::string &url);

} // namespace net
