// The sign-in session and the conventions every HTTP call to the relay follows.
#pragma once

#include "core/net/error.h"
#include "core/net/http.h"

#include <cstdint>
#include <string>
#include <vector>

namespace login {

// The relay protocol version sent in the header "quendal-protocol".
constexpr std::string_view protocol_header = "quendal-protocol";
constexpr std::string_view protocol_version = "1";

struct Session {
    std::string person; // 32 lower-case hexadecimal characters
    std::string nickname;
    std::string token;                     // the bearer value of HTTP calls and the pairing socket
    std::vector<std::uint8_t> account_key; // 32 bytes

    // "Bearer {token}", the value of the header "authorization".
    std::string bearer() const;
};

// The request with the header "quendal-protocol: 1" set.
net::HttpRequest &protocol(net::HttpRequest &request);

// An HTTP client with a whole-call time-out of 30 seconds, or Error::Connection
// "the HTTP client could not be made: {}".
net::Result<net::HttpClient> http_client();

} // namespace login
