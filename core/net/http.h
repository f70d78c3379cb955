// The relay's HTTP calls: a blocking HTTP/1.1 client over libcurl (TLS verified against the
// operating system's certificate store), and how a refused answer is read.
#pragma once

#include "core/net/error.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Sets a header, replacing any earlier value of the same name (names compare ignoring case).
    HttpRequest &header(std::string name, std::string value);
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    // A client whose every call has the given whole-call time-out (and connect time-out, when
    // not zero); Error::Connection "the HTTP client could not be made: {}" when libcurl cannot
    // be set up.
    static Result<HttpClient> make(std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds connect_timeout = {});
    HttpClient(HttpClient &&) noexcept;
    HttpClient &operator=(HttpClient &&) noexcept;
    ~HttpClient();

    // Trusts exactly these PEM roots for https:// in place of the operating system's set.
    void set_test_roots(std::string pem);

    // Sends the request and reads the whole answer. A request that cannot be sent or whose
    // answer does not arrive is http_error with libcurl's description.
    Result<HttpResponse> send(const HttpRequest &request);
    // The status of the last call's answer once its head had arrived, also when reading its
    // body then failed; 0 when no answer came.
    long answered_status() const;

private:
    struct State;
    explicit HttpClient(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
};

// The standard reason phrase of a status ("Not Found"); empty for an unknown status.
std::string_view reason_phrase(long status);

// The response when its status is exactly 200; else Error::Refused
// "the server answered {status} {phrase}: {server_reason(body)}".
Result<HttpResponse> expect_ok(HttpResponse response);

// The text under "refused", else under "error", of a JSON object body; else the body trimmed of
// white space; else "the server gave no reason".
std::string server_reason(std::string_view body);

} // namespace net
