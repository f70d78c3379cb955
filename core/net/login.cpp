#include "core/net/login.h"

namespace login {

std::string Session::bearer() const {
    return "Bearer " + token;
}

net::HttpRequest &protocol(net::HttpRequest &request) {
    return request.header(std::string(protocol_header), std::string(protocol_version));
}

net::Result<net::HttpClient> http_client() {
    return net::HttpClient::make(std::chrono::seconds(30));
}

} // namespace login
