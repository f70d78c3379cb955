/*
 * Drives relay::Auth in process, without a network: requests are built as Beast messages and
 * handed to call, which answers JSON paths, or to page, which answers the browser's sign-in page.
 * A sign-up goes through start, result and signup in that order, since each step sends on a value
 * from the answer before it. The start carries a challenge and the result carries the verifier it
 * was made from. Both functions return nothing for a path they do not handle. Command lines are
 * checked through relay::parse_options, which fills the same options that Auth is opened with.
 */
#include "relay/src/auth.h"
#include "relay/src/server.h"

#include "core/records/json.h"
#include "core/testing/test_support.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace {

// The relay's one database connection on a file (or in memory).
std::shared_ptr<db::Connection> connection(const std::filesystem::path &path) {
    auto c = db::Connection::open(path, true);
    EXPECT_TRUE(c) << c.error().text;
    return std::make_shared<db::Connection>(std::move(*c));
}

namespace http = boost::beast::http;

// The number 11 is Beast's way of writing HTTP/1.1. prepare_payload must come after the body is
// set, because it derives the Content-Length header from it.
relay::HttpRequest request(http::verb method, std::string target, std::string body = {}) {
    relay::HttpRequest req{method, target, 11};
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
}

// The S256 challenge of a verifier, written out here on its own.
std::string challenge_of(std::string_view verifier) {
    // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one "=". Cutting to
    // 43 drops that padding, and the loop then swaps the two characters that differ in base64url.
    std::string t = encoding::b64(crypto::sha256(crypto::view(verifier)));
    t.resize(43);
    for (auto &c : t)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return t;
}

// Posts a JSON body and returns the parsed answer, checking the status on the way. With no answer,
// or one that does not parse, it returns an empty value, so the test goes on to its own
// expectations instead of dereferencing nothing.
json::Sorted call(relay::Auth &auth, std::string target, const json::Sorted &body,
                  unsigned expect = 200) {
    auto res = auth.call(request(http::verb::post, std::move(target), json::write(body)));
    EXPECT_TRUE(res);
    if (!res)
        return {};
    EXPECT_EQ(res->result_int(), expect) << res->body();
    auto parsed = json::parse_sorted(res->body());
    return parsed ? *parsed : json::Sorted();
}

// Shared by the tests: a start sends challenge_of(verifier), and the matching result sends the
// verifier itself.
const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// A test-provider login for `subject`, signed up as `nickname`; the session token.
std::string sign_up(relay::Auth &auth, const std::string &subject, const std::string &nickname) {
    // With the "test" provider the subject and the e-mail address are given at the start, and the
    // answer already holds the code. No page has to be visited, unlike the github login further
    // down.
    auto started = call(auth, "/auth/start",
                        {{"provider", "test"},
                         {"challenge", challenge_of(verifier)},
                         {"subject", subject},
                         {"email", subject + "@x"}});
    auto result =
        call(auth, "/auth/result",
             {{"login", started["login"]}, {"verifier", verifier}, {"code", started["code"]}});
    // The account key has to be 64 lower-case hexadecimal digits, which a repeated "b" satisfies.
    auto signed_up = call(auth, "/signup",
                          {{"signup", result["signup"]},
                           {"nickname", nickname},
                           {"accountKey", std::string(64, 'b')}});
    // A missing session becomes an empty string, which the caller has to check for.
    return signed_up.value("session", std::string());
}

TEST(RelayAuth, SessionsAreBearerTokensKeptInTheDatabase) {
    test_support::TempDir dir;
    const auto db = dir.path() / "relay.db";
    std::string token, person;
    {
        // This Auth is gone at the end of the block. The one opened afterwards on the same file
        // can recognise the token only if the session was stored there.
        auto auth = relay::Auth::open(connection(db), {});
        ASSERT_TRUE(auth) << auth.error().text;
        token = sign_up(*auth, "gina", "gina.001");
        ASSERT_FALSE(token.empty());
        // The result has two layers: the outer one tells whether the lookup worked, the inner one
        // whether the token belongs to a person. Both are checked before the double dereference.
        auto who = auth->session_person(token);
        ASSERT_TRUE(who && *who);
        person = **who;
        EXPECT_EQ(person.size(), 32u);
    }
    auto auth = relay::Auth::open(connection(db), {});
    ASSERT_TRUE(auth);
    auto who = auth->session_person(token);
    ASSERT_TRUE(who);
    // An optional without a person compares unequal to the string, so this also fails when the
    // token is unknown.
    EXPECT_EQ(*who, person);
    auto req = request(http::verb::post, "/devices");
    req.set(http::field::authorization, "Bearer " + token);
    EXPECT_EQ(auth->bearer_person(req).value(), person);
    // The whole token has to match, so one extra character is enough to name nobody. Here and
    // below, value() succeeds and holds no person: a bad header counts as not signed in, not as an
    // error.
    req.set(http::field::authorization, "Bearer " + token + "x");
    EXPECT_FALSE(auth->bearer_person(req).value());
    req.set(http::field::authorization, "Basic " + token);
    EXPECT_FALSE(auth->bearer_person(req).value());
    req.erase(http::field::authorization);
    EXPECT_FALSE(auth->bearer_person(req).value());
    // Other paths are not the sign-in's.
    EXPECT_FALSE(auth->call(request(http::verb::post, "/devices")));
    // The path /auth/start is answered by call, so page leaves it alone even though it belongs to
    // the sign-in.
    EXPECT_FALSE(auth->page(request(http::verb::get, "/auth/start")));
}

TEST(RelayAuth, SignInPageFinishesOneLoginAndRedirectsToTheLoopback) {
    auto auth = relay::Auth::open(connection(":memory:"), {});
    ASSERT_TRUE(auth);
    // The origin has to be set before the start, whose answer builds the page's address from it.
    auth->set_origin("http://127.0.0.1:9");
    auto started =
        call(*auth, "/auth/start",
             {{"provider", "github"}, {"challenge", challenge_of(verifier)}, {"port", 4242}});
    const auto id = started["login"].get<std::string>();
    EXPECT_EQ(started["url"], "http://127.0.0.1:9/auth/page?login=" + id);
    // For this provider the code is handed out only through the redirect, not to whoever made the
    // start.
    EXPECT_FALSE(started.contains("code"));

    auto shown = auth->page(request(http::verb::get, "/auth/page?login=" + id));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->result_int(), 200u);
    EXPECT_NE(shown->body().find("value=\"" + id + "\""), std::string::npos);
    // The login decodes to "<b>". The 404 page must not contain it as raw markup.
    auto unknown = auth->page(request(http::verb::get, "/auth/page?login=%3Cb%3E"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->result_int(), 404u);
    EXPECT_EQ(unknown->body().find("<b>"), std::string::npos);

    const std::string form = "login=" + id + "&subject=h+1&email=h%40x.org";
    auto finished = auth->page(request(http::verb::post, "/auth/page", form));
    ASSERT_TRUE(finished);
    // Status 303 makes the browser fetch the new location with GET instead of posting the form
    // again.
    EXPECT_EQ(finished->result_int(), 303u);
    const std::string location(finished->at(http::field::location));
    const std::string prefix = "http://127.0.0.1:4242/done?code=";
    ASSERT_TRUE(location.starts_with(prefix)) << location;
    EXPECT_TRUE(location.ends_with("&login=" + id)) << location;
    // The location reads prefix, code, then "&login=" and the id, so the code is the 64 characters
    // right after the prefix.
    const auto code = location.substr(prefix.size(), 64);
    // The login is finished once.
    auto twice = auth->page(request(http::verb::post, "/auth/page", form));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->result_int(), 404u);

    // Finishing the page a second time was refused, yet the code from the first time still gets
    // its result.
    auto result =
        call(*auth, "/auth/result", {{"login", id}, {"verifier", verifier}, {"code", code}});
    EXPECT_EQ(result["email"], "h@x.org");
    EXPECT_TRUE(result["signup"].is_string());
}

TEST(RelayAuth, RefusesMalformedStartsAndSignUps) {
    auto auth = relay::Auth::open(connection(":memory:"), {});
    ASSERT_TRUE(auth);
    const auto challenge = challenge_of(verifier);
    // One refused request: where it goes, what it sends, and the status and "refused" text
    // expected back.
    struct Case {
        const char *target;
        json::Sorted body;
        unsigned status;
        std::string refused;
    };
    // Apart from its one mistake each start is well formed, so the text shows which check refused
    // it. The sign-up token "t" is unknown in all three sign-ups, yet the first two get 400 for
    // the nickname and the key: the form of the fields is checked before the token is looked up.
    // Only the last, with both fields in order, reaches the 401.
    const std::vector<Case> cases = {
        {"/auth/start",
         {{"provider", "apple"}, {"challenge", challenge}, {"port", 1}},
         400,
         "unknown provider \"apple\""},
        {"/auth/start",
         {{"provider", "google"}, {"challenge", "short"}, {"port", 1}},
         400,
         "the challenge must be 43 characters of base64url"},
        {"/auth/start",
         {{"provider", "google"}, {"challenge", challenge}},
         400,
         "the start needs a port from 1 to 65535"},
        {"/auth/start",
         {{"provider", "google"}, {"challenge", challenge}, {"port", 70000}},
         400,
         "the start needs a port from 1 to 65535"},
        {"/auth/start",
         {{"provider", "test"}, {"challenge", challenge}},
         400,
         "a test start needs a subject and an e-mail address"},
        {"/auth/result", {{"login", "x"}}, 400, "the result needs a login and a verifier"},
        {"/signup",
         {{"signup", "t"}, {"nickname", "Ab.123"}, {"accountKey", std::string(64, 'b')}},
         400,
         "the nickname does not fit the rule: \"Ab.123\""},
        {"/signup",
         {{"signup", "t"}, {"nickname", "ab.123"}, {"accountKey", std::string(64, 'B')}},
         400,
         "the account key must be 64 lower-case hexadecimal digits"},
        {"/signup",
         {{"signup", "t"}, {"nickname", "ab.123"}, {"accountKey", std::string(64, 'b')}},
         401,
         "this sign-up is not known or has expired; log in again"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(json::write(c.body));
        auto answer = call(*auth, c.target, c.body, c.status);
        EXPECT_EQ(answer.value("refused", std::string()), c.refused);
    }
    // An unknown login is reported with status 200, call's default, and an "error" member, unlike
    // the malformed requests above with their 4xx status and "refused".
    auto unknown = call(*auth, "/auth/result", {{"login", "nope"}, {"verifier", verifier}});
    EXPECT_EQ(unknown["error"], "this login is not known or has expired; start again");
    auto get = auth->call(request(http::verb::get, "/auth/start"));
    ASSERT_TRUE(get);
    // The path is known but the method is wrong, so there is an answer, 405, rather than none.
    EXPECT_EQ(get->result_int(), 405u);
}

TEST(RelayAuth, OptionsSetTheSignUpTimeAndInvitations) {
    // The strings own the characters that argv points to, so the vector must not change once the
    // pointers are taken.
    std::vector<std::string> args = {
        "quendal-relay", "--signup-seconds", "5", "--invitation", "a", "--invitation", "b"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    auto o = relay::parse_options(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->auth.signup_time, std::chrono::seconds(5));
    EXPECT_EQ(o->auth.invitations, (std::vector<std::string>{"a", "b"}));
    // A count of 2 cuts the command line off after "--signup-seconds", which leaves the option
    // without its value.
    auto missing = relay::parse_options(2, argv.data());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "--signup-seconds needs a value");
}

} // namespace

namespace {

TEST(RelayAuth, TestPathsKeepTheLastRequestAndAnswerSetAnswersOnce) {
    relay::AuthOptions options;
    auto plain = relay::Auth::open(connection(":memory:"), options);
    ASSERT_TRUE(plain);
    // Without test_ops the test paths are no paths of the sign-in.
    EXPECT_FALSE(plain->call(request(http::verb::post, "/test/http-last", R"({"path":"/x"})")));

    options.test_ops = true;
    auto auth = relay::Auth::open(connection(":memory:"), options);
    ASSERT_TRUE(auth);
    // Nothing has been sent to /signup on this Auth yet, so there is no request to show.
    auto none = call(*auth, "/test/http-last", {{"path", "/signup"}}, 404);
    EXPECT_EQ(none["refused"], "no request to /signup came yet");

    // A set answer goes to the next request of its path only, whatever the path.
    call(*auth, "/test/http-next", {{"path", "/devices"}, {"status", 403}, {"body", "{\"a\":1}"}});
    // The space after the colon matters: the body is compared below as text, which shows that it
    // is kept as sent and not written anew from parsed JSON.
    auto req = request(http::verb::post, "/devices", R"({"b": 2})");
    req.set(http::field::authorization, "Bearer t");
    auto scripted = auth->call(req);
    ASSERT_TRUE(scripted);
    EXPECT_EQ(scripted->result_int(), 403u);
    EXPECT_EQ(scripted->body(), "{\"a\":1}");
    EXPECT_FALSE(auth->call(req)); // then /devices is the server's again

    auto last = call(*auth, "/test/http-last", {{"path", "/devices"}});
    EXPECT_EQ(last["method"], "POST");
    EXPECT_EQ(last["target"], "/devices");
    EXPECT_EQ(last["body"], R"({"b": 2})");
    // Header names are recorded in lower case, although Beast writes this one as "Authorization".
    EXPECT_EQ(last["headers"]["authorization"], "Bearer t");

    // A status of 99 lies below 100, the lowest that HTTP has.
    auto bad =
        call(*auth, "/test/http-next", {{"path", "/signup"}, {"status", 99}, {"body", ""}}, 400);
    EXPECT_EQ(bad["refused"], "/test/http-next needs a status and a body text");

    std::vector<std::string> args = {"quendal-relay", "--test-ops"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    auto o = relay::parse_options(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(o) << o.error();
    EXPECT_TRUE(o->auth.test_ops);
}

} // namespace
