// The relay's sign-in: logins started by the app, its own sign-in page standing in for the
// outside providers, the result with its S256 check, sign-up, and the bearer sessions.
#pragma once

#include "core/records/json.h"
#include "core/store/db.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A JSON answer that closes the connection, and one of the shape {"refused": text}.
HttpResponse json_answer(const HttpRequest &req, boost::beast::http::status status,
                         const ::json::Sorted &body);
HttpResponse refusal(const HttpRequest &req, boost::beast::http::status status, std::string text);

struct AuthOptions {
    // How long a sign-up token lasts after the result that gave it.
    std::chrono::seconds signup_time = std::chrono::seconds(600);
    // When not empty, a sign-up needs one of these invitation codes.
    std::vector<std::string> invitations;
    // --test-ops: the test paths /test/http-next and /test/http-last (see relay/README.md).
    bool test_ops = false;
};

class Auth {
public:
    // Works on the relay's database connection, creating the sign-in tables.
    static db::Result<Auth> open(std::shared_ptr<db::Connection> conn, AuthOptions options);

    // The relay's own origin ("http://127.0.0.1:{port}"), where its sign-in page lives.
    void set_origin(std::string origin) { origin_ = std::move(origin); }
    const std::string &origin() const { return origin_; }

    // The sign-in page that browsers open (no protocol header); none for other paths.
    std::optional<HttpResponse> page(const HttpRequest &request);
    // "/auth/start", "/auth/result", "/signup" and "/account/delete"; none for other paths. With
    // test_ops it first keeps every request as the last of its path, answers the test paths, and
    // answers a request of any path whose answer a test set beforehand.
    std::optional<HttpResponse> call(const HttpRequest &request);

    // The person whose session `token` is; none for a token the relay did not give.
    db::Result<std::optional<std::string>> session_person(std::string_view token);
    // The same for the request's "authorization: Bearer {token}"; none without that header.
    db::Result<std::optional<std::string>> bearer_person(const HttpRequest &request);

private:
    Auth(std::shared_ptr<db::Connection> c, AuthOptions o)
        : conn_(std::move(c)), options_(std::move(o)) {}
    db::Result<HttpResponse> start(const HttpRequest &request);
    db::Result<HttpResponse> result(const HttpRequest &request);
    db::Result<HttpResponse> signup(const HttpRequest &request);
    db::Result<HttpResponse> show_page(const HttpRequest &request);
    db::Result<HttpResponse> finish_page(const HttpRequest &request);
    db::Result<std::string> new_session(std::string_view person);
    // "/account/delete": the bearer session's person and everything the relay keeps of them.
    db::Result<HttpResponse> delete_account(const HttpRequest &request);
    // "/test/account-delete-refusal" (test_ops): how the next deletion is refused.
    db::Result<HttpResponse> refuse_next_deletion(const HttpRequest &request);
    std::optional<HttpResponse> test_call(const std::string &path, const HttpRequest &request);

    struct Scripted {
        unsigned status;
        std::string body;
    };
    // What tests set and read (test_ops only); requests may come from several threads.
    struct TestState {
        std::mutex mutex;
        std::map<std::string, std::deque<Scripted>> next;
        std::map<std::string, HttpRequest> last;
        // The next "/account/delete" is refused with this reason, after deleting when set.
        struct DeleteRefusal {
            std::string reason;
            bool deleted = false;
        };
        std::optional<DeleteRefusal> delete_refusal;
    };

    std::shared_ptr<db::Connection> conn_;
    AuthOptions options_;
    std::string origin_;
    std::shared_ptr<TestState> test_ = std::make_shared<TestState>();
};

} // namespace relay
