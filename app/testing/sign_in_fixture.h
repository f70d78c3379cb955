// What the sign-in tests share: the stand-in relay as a child process with its test paths (an
// answer set for the next request of a path, the last request a path got), and the test browser.
#pragma once

#include "app/testing/test_browser.h"
#include "core/net/http.h"
#include "core/net/login.h"
#include "core/records/json.h"
#include "core/testing/relay_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sign_in_fixture {

inline std::unique_ptr<test_support::RelayProcess> start_relay(std::vector<std::string> args = {}) {
    args.push_back("--test-ops");
    auto relay = std::make_unique<test_support::RelayProcess>(QUENDAL_RELAY_PATH, args);
    EXPECT_NE(relay->port(), 0) << "the relay did not start";
    return relay;
}

// POSTs `body` to one of the relay's paths with the protocol header; the answer.
inline net::HttpResponse post(const std::string &base, const std::string &path,
                              const ::json::Sorted &body) {
    auto client = net::HttpClient::make(std::chrono::seconds(20));
    EXPECT_TRUE(client);
    net::HttpRequest request;
    request.method = "POST";
    request.url = base + path;
    request.header("content-type", "application/json");
    login::protocol(request);
    request.body = ::json::write(body);
    auto response = client->send(request);
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(net::HttpResponse{});
}

// The relay answers the next request to `path` with `status` and `body`, whatever it holds.
inline void answer_next(const std::string &base, const std::string &path, unsigned status,
                        const std::string &body) {
    auto r = post(base, "/test/http-next", {{"path", path}, {"status", status}, {"body", body}});
    EXPECT_EQ(r.status, 200) << r.body;
}

// The last request the relay got to `path`: "method", "target", "body" (raw text), "headers"
// (lower-case names); null when none came.
inline ::json::Sorted last_request(const std::string &base, const std::string &path) {
    auto r = post(base, "/test/http-last", {{"path", path}});
    if (r.status != 200)
        return nullptr;
    auto parsed = ::json::parse_sorted(r.body);
    return parsed ? *parsed : ::json::Sorted();
}

// The two pages of the app's listener, whole.
inline std::string page_answer(bool signed_in) {
    std::string_view body = signed_in ? login::signed_in_page : login::not_found_page;
    return std::string(signed_in ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
           "\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + std::string(body);
}

} // namespace sign_in_fixture
