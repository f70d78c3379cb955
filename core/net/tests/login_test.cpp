// Browser sign-in and sign-up: the loopback listener, the result polls and the sign-up against
// the stand-in relay (its own sign-in page played by a real HTTP client), and the answer checks
// against a scripted HTTP server.
#include "core/net/http.h"
#include "core/net/login.h"

#include "core/records/json.h"
#include "core/testing/relay_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::RelayProcess;

// 32 bytes of 0x5a, so its lower-case hex form is "5a" repeated 32 times. ResultFormsAndRequests
// compares that hex with the body of the sign-up request.
const std::vector<std::uint8_t> account_key(32, 0x5a);

// The EXPECT only records a failed start and still returns the object, because an ASSERT cannot be
// used in a function that returns a value. The caller then goes on with port 0 and fails at its
// first request.
std::unique_ptr<RelayProcess> start_relay(std::vector<std::string> args = {}) {
    auto r = std::make_unique<RelayProcess>(QUENDAL_RELAY_PATH, std::move(args));
    EXPECT_NE(r->port(), 0) << "the relay did not start";
    return r;
}

// Returns a connected socket that the caller must close, or -1 with errno as connect left it.
// Tests rely on that errno to tell a refused connection, meaning a closed port, from other
// failures.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, so the reason connect failed is kept across it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // Bounds each recv at 15 seconds, so a listener that never answers fails the test instead of
    // hanging it.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends the bytes as they stand (nothing for a silent browser) and reads until the other end
// closes.
std::string talk(std::uint16_t port, std::string_view bytes) {
    int fd = connect_loopback(port);
    if (fd < 0)
        return "(no connection)";
    // send may take fewer bytes than it is given, so the rest is sent again. A failed send ends
    // only this loop: the listener may answer before it has read a very long head, and that answer
    // must still be read. MSG_NOSIGNAL turns a closed connection into an error return instead of a
    // SIGPIPE that would end the test program.
    for (std::string_view left = bytes; !left.empty();) {
        auto n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string got;
    char buf[4096];
    // Both an orderly close (0) and a timeout or reset (-1) end the reading, and whatever came
    // until then is returned. Callers compare it with a complete answer, so a cut one shows up as
    // a mismatch.
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

// Builds the listener's whole answer byte for byte, including the order and case of the headers,
// since the tests compare complete strings. For the 75-byte not-found page the length header reads
// "content-length: 75".
std::string page_answer(int status, std::string_view reason, std::string_view page) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
           std::to_string(page.size()) + "\r\nconnection: close\r\n\r\n" + std::string(page);
}

// The browser: a libcurl request, optionally a form POST, optionally following redirects.
struct Fetched {
    // Stays 0 when the transfer itself failed, which no HTTP answer can give, so a check on the
    // status also catches a lost connection.
    long status = 0;
    // final_url is the address of the last request made, after any redirects. location is the
    // target of a redirect that was not followed, and is empty when there was none.
    std::string body, final_url, location;
};

// libcurl's write callback: it may run several times for one body, so it appends. It must return
// the number of bytes taken, because libcurl treats any other number as an error and aborts the
// transfer.
std::size_t append(char *data, std::size_t size, std::size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

Fetched browse(const std::string &url, const std::optional<std::string> &form, bool follow) {
    Fetched f;
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Setting the fields also makes the request a POST. libcurl keeps only the pointer to them, so
    // the string must live until curl_easy_perform has returned, which the caller's reference
    // ensures here.
    if (form)
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
        char *u = nullptr;
        // The strings curl_easy_getinfo hands out belong to the handle, so they are copied before
        // curl_easy_cleanup frees them. Either pointer may be null, and constructing a std::string
        // from null is not allowed.
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &u);
        f.final_url = u ? u : "";
        char *loc = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
        f.location = loc ? loc : "";
    }
    curl_easy_cleanup(c);
    return f;
}

// The relay's sign-in page for a started login: shown, then filled in and sent.
struct PageLogin {
    // Holds copies because the LoginStarted they come from is moved into login::wait while the
    // browser thread still needs them. The tests build a PageLogin in the lambda's capture, which
    // is evaluated before the move.
    std::string url, base, login;
    explicit PageLogin(const login::LoginStarted &s) : url(s.url), base(s.base), login(s.login) {}
};

Fetched sign_in_on_page(const PageLogin &started, const std::string &subject,
                        const std::string &email, bool follow) {
    auto shown = browse(started.url, std::nullopt, false);
    EXPECT_EQ(shown.status, 200);
    EXPECT_NE(shown.body.find("name=\"subject\""), std::string::npos) << shown.body;
    return browse(started.base + "/auth/page",
                  "login=" + started.login + "&subject=" + subject + "&email=" + email, follow);
}

// A small HTTP server answering each request from a script, keeping what it was asked.
class ScriptedServer {
public:
    struct Asked {
        std::string path, body;
    };
    using Script = std::function<std::pair<int, std::string>(const Asked &)>;

    // Port 0 from the zeroed address lets the kernel choose a free port, which getsockname then
    // reads back. The socket already listens when the constructor returns, so a client may connect
    // before the thread first polls. The script runs on the server's thread, so whatever it refers
    // to must outlive this object.
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts in the constructor's body because serve uses mutex_ and asked_, which
        // are declared after thread_. Started from the initialiser list, it could reach them
        // before they were constructed.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        // The flag has to be set before the join, or serve would never leave its loop. The socket
        // is closed only after the join, when no thread uses it any more. A script that is still
        // blocked holds up the destructor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, since the server's thread may add a request at any
    // moment and a reference would be read while the vector grows.
    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    // Handles one connection at a time and one request on each. While a script blocks, later
    // connections stay in the kernel's queue and are not answered.
    void serve() {
        while (!stop_) {
            // The 20 ms limit makes the loop look at stop_ again even when nobody connects. A
            // plain accept would block and the destructor's join with it.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string in;
            char buf[4096];
            std::size_t head_end;
            // A request may arrive in pieces, so reading goes on until the blank line that ends
            // the head. The last piece may already hold part or all of the body, which stays in
            // the same buffer.
            while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            // The client closed or failed before its head was complete. Nothing is recorded and
            // the script is not asked.
            if (head_end == std::string::npos) {
                ::close(c);
                continue;
            }
            std::size_t length = 0;
            std::string head = in.substr(0, head_end);
            // Header names are case-insensitive, so a lower-cased copy is searched. The original
            // in is left alone because the path and body are taken from it.
            for (auto &ch : head)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // 15 is the length of "content-length:". stoul skips the blank after the colon and
            // stops at the carriage return. Without the header the length stays 0 and the body is
            // empty.
            if (auto at = head.find("content-length:"); at != std::string::npos)
                length = std::stoul(head.substr(at + 15));
            // The request ends at head_end + 4 + length, the 4 being the blank line's CR LF CR LF.
            // With a 100-byte head and a length of 20, reading goes on until 124 bytes are there.
            while (in.size() < head_end + 4 + length) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            auto first = in.substr(0, in.find("\r\n"));
            // Takes what lies between the first two blanks. In "POST /auth/result HTTP/1.1" they
            // are at 4 and 17, so 12 characters from position 5 give "/auth/result".
            auto sp = first.find(' ');
            Asked a{first.substr(sp + 1, first.find(' ', sp + 1) - sp - 1),
                    in.substr(head_end + 4, length)};
            {
                std::lock_guard lock(mutex_);
                // The request is recorded before the script runs, and the lock is released in
                // between. A test can therefore see through asked() that a request has arrived
                // while its script is still blocked, which
                // BrowsersQueuedWhenAPollEndsTheLoginGetTheirPages depends on.
                asked_.push_back(a);
            }
            auto [status, body] = script_(a);
            // The reason phrase is "X" for every status. The "Internal Server Error" that one test
            // expects after a 500 is therefore not taken from this line but supplied on the
            // client's side.
            std::string out = "HTTP/1.1 " + std::to_string(status) +
                              " X\r\ncontent-type: application/json\r\ncontent-length: " +
                              std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor sets it on one thread while serve reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards asked_, which the server's thread extends while tests read it.
    std::mutex mutex_;
    std::vector<Asked> asked_;
};

const std::string person_a = "0123456789abcdef0123456789abcdef";
// 64 hex digits, which decode to 32 bytes of 0xaa.
const std::string key_hex = std::string(64, 'a');

// A complete, well-formed session answer. The token can be chosen so that a test can plant a
// recognisable one and look for it in error messages.
std::string session_answer(std::string session = "the-token") {
    json::Sorted a = json::Sorted::object();
    a["person"] = person_a;
    a["nickname"] = "ab.123";
    a["session"] = session;
    a["accountKey"] = key_hex;
    return json::write(a);
}

// A scripted relay whose logins are "L1": polls wait, a result request with a code gets a
// session.
ScriptedServer::Script waiting_relay(std::optional<std::string> start_code = std::nullopt) {
    // The start code is captured by value, since the script outlives this call. With a start code,
    // the answer to /auth/start already carries the hand-over code, as for a login that needs no
    // browser.
    return [start_code](const ScriptedServer::Asked &a) -> std::pair<int, std::string> {
        if (a.path == "/auth/start") {
            json::Sorted s = json::Sorted::object();
            s["login"] = "L1";
            s["url"] = "https://accounts.example/";
            if (start_code)
                s["code"] = *start_code;
            return {200, json::write(s)};
        }
        // Requests to any path but /auth/start are judged by their body alone:
        // {"login":"L1","verifier":"v"} is told to wait, while the same body with a "code" key
        // gets the session.
        auto body = json::parse_sorted(a.body);
        if (body && body->contains("code"))
            return {200, session_answer()};
        return {200, R"({"waiting":true})"};
    };
}

// Gives one entry for each result request in the order they came, with "(none)" for a poll that
// carried no code. Comparing the list with {"X"} thus proves both that X was sent and that no
// other result request was made.
std::vector<std::string> codes_asked(ScriptedServer &server) {
    std::vector<std::string> out;
    for (const auto &a : server.asked())
        if (a.path == "/auth/result") {
            auto body = json::parse_sorted(a.body);
            out.push_back(body && body->contains("code") ? (*body)["code"].get<std::string>()
                                                         : "(none)");
        }
    return out;
}

// The reference points into r, which must outlive it. If the result is a sign-up, std::get throws
// and the test fails there.
const login::Session &session_of(const login::LoginResult &r) {
    return std::get<login::Session>(r.value);
}

// ---- end to end with the stand-in relay ----

TEST(LoginRelay, GoogleSignInSignUpAndTakenNickname) {
    auto relay = start_relay();
    auto begun = login::start(relay->base(), "google");
    ASSERT_TRUE(begun) << begun.error().message();
    auto &started = begun->started;
    ASSERT_TRUE(started.listener);
    // A browser login has no hand-over code at the start. The code reaches the listener later, in
    // the redirect to /done.
    EXPECT_FALSE(started.code);
    EXPECT_EQ(started.base, relay->base());
    EXPECT_TRUE(started.url.starts_with(relay->base() + "/auth/page?login=")) << started.url;
    // Read now because the listener moves into login::wait together with started.
    const auto port = started.listener->port;

    // No polls within the wait: the hand-over's result request is the only one.
    const login::WaitTimes times{30s, 1h, 5s};
    // The browser needs its own thread: following the redirect, it asks the listener for a page,
    // and that page is served only while login::wait runs on this one.
    auto browser = std::async(std::launch::async, [page = PageLogin(started)] {
        return sign_in_on_page(page, "alice-sub", "alice%40example.org", true);
    });
    // Only started is moved out of begun, so the verifier beside it can still be passed by the
    // same expression.
    auto done = login::wait(std::move(begun->started), begun->verifier, times);
    auto page = browser.get();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, login::signed_in_page);
    EXPECT_EQ(page.body.size(), 104u);
    EXPECT_TRUE(
        page.final_url.starts_with("http://127.0.0.1:" + std::to_string(port) + "/done?code="))
        << page.final_url;
    // The relay has not seen this subject before, so the login ends in a sign-up token and an
    // e-mail address instead of a session.
    auto *new_person = std::get_if<login::LoginResult::Signup>(&done->value);
    ASSERT_NE(new_person, nullptr);
    EXPECT_EQ(new_person->email, "alice@example.org");

    auto session = login::signup(relay->base(), new_person->token, "alice.001", account_key);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_TRUE(login::check_person(session->person));
    EXPECT_EQ(session->nickname, "alice.001");
    EXPECT_FALSE(session->token.empty());
    EXPECT_EQ(session->account_key, account_key);
    EXPECT_EQ(session->bearer(), "Bearer " + session->token);

    // The token was for one sign-up only.
    auto again = login::signup(relay->base(), new_person->token, "alice.002", account_key);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "the server refused: this sign-up has expired; log in again");

    // Another person asking for the same nickname gets the relay's reason.
    auto bob = login::start(relay->base(), "github");
    ASSERT_TRUE(bob) << bob.error().message();
    auto bob_browser = std::async(std::launch::async, [page = PageLogin(bob->started)] {
        return sign_in_on_page(page, "bob-sub", "bob%40example.org", true);
    });
    auto bob_done = login::wait(std::move(bob->started), bob->verifier, times);
    bob_browser.get();
    ASSERT_TRUE(bob_done) << bob_done.error().message();
    auto &bob_signup = std::get<login::LoginResult::Signup>(bob_done->value);
    // Bob's sign-up token is fresh and unused, so the nickname is the one thing left to refuse.
    auto taken = login::signup(relay->base(), bob_signup.token, "alice.001", account_key);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), net::Error::Kind::Refused);
    EXPECT_EQ(taken.error().message(), "the server refused: that nickname is taken: \"alice.001\"");

    // Signing in again as alice gives a session of the account made above.
    auto back = login::start(relay->base(), "google");
    ASSERT_TRUE(back);
    auto back_browser = std::async(std::launch::async, [page = PageLogin(back->started)] {
        return sign_in_on_page(page, "alice-sub", "alice%40example.org", true);
    });
    auto back_done = login::wait(std::move(back->started), back->verifier, times);
    back_browser.get();
    ASSERT_TRUE(back_done) << back_done.error().message();
    // This login sent no nickname and no account key, so both values below come from what the
    // relay stored at the sign-up. The session token is a new one for each sign-in.
    const auto &s = session_of(*back_done);
    EXPECT_EQ(s.person, session->person);
    EXPECT_EQ(s.nickname, "alice.001");
    EXPECT_EQ(s.account_key, account_key);
    EXPECT_NE(s.token, session->token);
}

// Two logins are open at once, and neither redirect is followed. The hand-over codes are read from
// the redirects instead of reaching a listener, so the test can combine each code with a verifier
// or login it does not belong to.
TEST(LoginRelay, WrongVerifierNeverGetsASession) {
    auto relay = start_relay();
    auto a = login::start(relay->base(), "google");
    auto b = login::start(relay->base(), "google");
    ASSERT_TRUE(a && b);
    auto code_of = [](const Fetched &f) {
        // Cuts the value out of "code=...&login=...". With "code=abc&" at position 28 the
        // ampersand is at 36, and 36 - 28 - 5 gives the 3 characters from 33 on. The redirect must
        // hold a code, so the length is meaningless without one.
        auto at = f.location.find("code=");
        return f.location.substr(at + 5, f.location.find('&', at) - at - 5);
    };
    auto a_page = sign_in_on_page(PageLogin(a->started), "dora", "dora%40example.org", false);
    auto b_page = sign_in_on_page(PageLogin(b->started), "emil", "emil%40example.org", false);
    // Copied because a->started is moved into login::wait further down, while the last polls still
    // need the id.
    const std::string a_login = a->started.login;
    ASSERT_EQ(a_page.status, 303);
    EXPECT_TRUE(a_page.location.starts_with(
        "http://127.0.0.1:" + std::to_string(a->started.listener->port) + "/done?code="))
        << a_page.location;
    EXPECT_NE(a_page.location.find("&login=" + a->started.login), std::string::npos);
    const auto a_code = code_of(a_page), b_code = code_of(b_page);
    // A well-formed verifier, but not the one this login was started with.
    auto wrong = login::new_verifier();
    ASSERT_TRUE(wrong);

    // A wrong verifier is refused in two ways: without a code the poll reports NeedsCode, and with
    // one, even the login's own code, it reports NotYours. Both are results of a working exchange,
    // not errors, so polled itself holds a value.
    auto polled = login::poll_result(relay->base(), a->started.login, *wrong);
    ASSERT_TRUE(polled) << polled.error().message();
    EXPECT_EQ(polled->kind, login::Polled::Kind::NeedsCode);
    polled = login::poll_result(relay->base(), a->started.login, *wrong, a_code);
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->kind, login::Polled::Kind::NotYours);
    // Another login's code with the right verifier.
    polled = login::poll_result(relay->base(), a->started.login, a->verifier, b_code);
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->kind, login::Polled::Kind::NotYours);
    // collect has no later attempt to wait for, so it turns the NotYours that poll_result reports
    // as a kind into an error.
    auto collected = login::collect(relay->base(), a->started.login, *wrong, a_code);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().message(), "the server refused: this is not your login");

    // Polls answered 403 keep the wait going until its deadline.
    auto waited = login::wait(std::move(a->started), *wrong, {600ms, 100ms, 10s});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "the login was not finished");

    // The right verifier gets the result, once.
    auto right = login::poll_result(relay->base(), a_login, a->verifier);
    ASSERT_TRUE(right) << right.error().message();
    // None of the refused requests above used up the result, so it is still there for the right
    // verifier. Handing it out ends the login, and the same request then gets Refused.
    ASSERT_EQ(right->kind, login::Polled::Kind::Done);
    EXPECT_EQ(std::get<login::LoginResult::Signup>(right->result->value).email, "dora@example.org");
    auto gone = login::poll_result(relay->base(), a_login, a->verifier);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind, login::Polled::Kind::Refused);
    // Trying b's code on a's login did not spend it, so b can still be collected with its own
    // verifier.
    auto b_result = login::collect(relay->base(), b->started.login, b->verifier, b_code);
    ASSERT_TRUE(b_result) << b_result.error().message();
}

// A login begun with start_test has its hand-over code from the start and opens no listener, so
// login::wait can ask for the result at once with its default times.
TEST(LoginRelay, TestStartEndsAtOnce) {
    auto relay = start_relay();
    auto begun = login::start_test(relay->base(), "carol");
    ASSERT_TRUE(begun) << begun.error().message();
    EXPECT_FALSE(begun->started.listener);
    ASSERT_TRUE(begun->started.code);
    auto login_id = begun->started.login;
    auto done = login::wait(std::move(begun->started), begun->verifier);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(std::get<login::LoginResult::Signup>(done->value).email, "carol@test.invalid");
    // The result was given to that one request; the login is over.
    auto after = login::poll_result(relay->base(), login_id, begun->verifier);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->kind, login::Polled::Kind::Refused);

    // Against a scripted relay: a start answer with a code leads to exactly one result request
    // carrying it, even with a listener open.
    ScriptedServer scripted(waiting_relay("at-once"));
    auto with_listener = login::start(scripted.base(), "google");
    ASSERT_TRUE(with_listener) << with_listener.error().message();
    ASSERT_TRUE(with_listener->started.listener);
    auto at_once = login::wait(std::move(with_listener->started), with_listener->verifier);
    ASSERT_TRUE(at_once) << at_once.error().message();
    EXPECT_EQ(session_of(*at_once).token, "the-token");
    EXPECT_EQ(codes_asked(scripted), std::vector<std::string>{"at-once"});

    // With neither a code nor a listener nothing could ever end the login, so login::wait must
    // give an error instead of running to its deadline.
    login::LoginStarted bare;
    bare.base = scripted.base();
    bare.login = "L1";
    auto no_listener = login::wait(std::move(bare), "v");
    ASSERT_FALSE(no_listener);
    EXPECT_EQ(no_listener.error().message(),
              "the server sent something unexpected: this login has no loopback listener to "
              "wait on");
}

TEST(LoginRelay, SignupRefusals) {
    {
        // With a lifetime of 0 seconds the sign-up token has expired by the time it is used, so
        // the test needs no sleep.
        auto relay = start_relay({"--signup-seconds", "0"});
        auto begun = login::start_test(relay->base(), "late");
        ASSERT_TRUE(begun);
        auto done = login::wait(std::move(begun->started), begun->verifier);
        ASSERT_TRUE(done) << done.error().message();
        auto late =
            login::signup(relay->base(), std::get<login::LoginResult::Signup>(done->value).token,
                          "late.001", account_key);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message(),
                  "the server refused: this sign-up has expired; log in again");
    }
    auto relay = start_relay({"--invitation", "welcome-1"});
    auto begun = login::start_test(relay->base(), "fred");
    ASSERT_TRUE(begun);
    auto done = login::wait(std::move(begun->started), begun->verifier);
    ASSERT_TRUE(done) << done.error().message();
    // The same token serves all three attempts below. The last one succeeds only because a refusal
    // over the invitation does not use the token up.
    const auto token = std::get<login::LoginResult::Signup>(done->value).token;
    auto none = login::signup(relay->base(), token, "fred.001", account_key);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "the server refused: this server needs an invitation to sign up");
    // A missing and a wrong invitation give different messages. MalformedResultAndSignupAnswers
    // shows that the client chooses between them by whether it sent one, as both follow a 403 with
    // an empty body.
    auto bad = login::signup(relay->base(), token, "fred.001", account_key, "welcome-2");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "the server refused: that invitation is not valid");
    auto good = login::signup(relay->base(), token, "fred.001", account_key, "welcome-1");
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(good->nickname, "fred.001");
}

// ---- the loopback listener ----

TEST(LoginListener, CasesWhileTheWaitGoesOn) {
    const std::string not_found = page_answer(404, "Not Found", login::not_found_page);
    const std::string signed_in = page_answer(200, "OK", login::signed_in_page);
    EXPECT_EQ(login::signed_in_page.size(), 104u);
    EXPECT_EQ(login::not_found_page.size(), 75u);
    struct Case {
        const char *name;
        std::string request;
        std::optional<std::string> handed_over; // none: the 404 page
    };
    // The first eight requests must get the 404 page and leave the wait running; the last four end
    // it. A code is passed on as the browser wrote it, so a%2Bb is not decoded to a+b, and of a
    // repeated code the last counts: A then B gives B. Bare LF line ends and blanks after the HTTP
    // version are accepted.
    const std::vector<Case> cases = {
        {"another login", "GET /done?code=X&login=L2 HTTP/1.1\r\nHost: a\r\n\r\n", {}},
        {"an empty code", "GET /done?code=&login=L1 HTTP/1.1\r\n\r\n", {}},
        {"no code", "GET /done?login=L1&code HTTP/1.1\r\n\r\n", {}},
        {"POST", "POST /done?code=X&login=L1 HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc", {}},
        {"another path", "GET /other?code=X&login=L1 HTTP/1.1\r\n\r\n", {}},
        {"a head over 16,384 bytes",
         "GET /done?code=X&login=L1 HTTP/1.1\r\nx-pad: " + std::string(17000, 'a') + "\r\n\r\n",
         {}},
        {"a head that is not UTF-8", "GET /done?code=X&login=L1 HTTP/1.1\r\nx: \xff\r\n\r\n", {}},
        {"silence", "", {}},
        {"an LF LF head", "GET /done?code=X&login=L1 HTTP/1.1\nHost: a\n\n", "X"},
        {"code twice", "GET /done?login=L1&code=A&code=B HTTP/1.1\r\n\r\n", "B"},
        {"a percent-encoded code", "GET /done?code=a%2Bb&login=L1 HTTP/1.1\r\n\r\n", "a%2Bb"},
        {"trailing blanks", "GET /done?code=Y&login=L1 HTTP/1.1 \t\r\n\r\n", "Y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so that codes_asked starts from an empty list.
        ScriptedServer scripted(waiting_relay());
        auto begun = login::start(scripted.base(), "google");
        ASSERT_TRUE(begun) << begun.error().message();
        const auto port = begun->started.listener->port;
        // The lambda uses begun by reference. As waiting is declared later it is destroyed first,
        // and the destructor of a future from std::async blocks until the thread ends, so begun
        // outlives the thread even when an assertion leaves early.
        auto waiting = std::async(std::launch::async, [&begun] {
            // The times are the deadline, the gap between polls and how long one browser may take
            // to send its request. Polls an hour apart leave the hand-over as the only source of
            // result requests, and 300 ms keeps the silent browser's case short.
            return login::wait(std::move(begun->started), begun->verifier, {20s, 1h, 300ms});
        });
        EXPECT_EQ(talk(port, c.request), c.handed_over ? signed_in : not_found);
        if (!c.handed_over) {
            // The wait went on: the right hand-over still ends it.
            EXPECT_EQ(talk(port, "GET /done?code=good&login=L1 HTTP/1.1\r\n\r\n"), signed_in);
        }
        auto done = waiting.get();
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(session_of(*done).token, "the-token");
        // Exactly one result request, with the accepted code. A refused browser request must not
        // have led to one.
        EXPECT_EQ(codes_asked(scripted),
                  std::vector<std::string>{c.handed_over ? *c.handed_over : "good"});
    }
}

// The deadline must end the wait even while a connected browser has sent nothing, and must release
// the port too.
TEST(LoginListener, DeadlineEndsTheWaitAndClosesThePort) {
    auto relay = start_relay();
    auto begun = login::start(relay->base(), "google");
    ASSERT_TRUE(begun) << begun.error().message();
    const auto port = begun->started.listener->port;
    const auto began = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&begun] {
        return login::wait(std::move(begun->started), begun->verifier, {700ms, 100ms, 10s});
    });
    // A silent browser gets the 404 page when the deadline comes, not after 10 s.
    EXPECT_EQ(talk(port, ""), page_answer(404, "Not Found", login::not_found_page));
    auto done = waiting.get();
    // The 5 seconds lie between the 700 ms deadline and the 10 seconds a silent browser is
    // otherwise given, so the check tells which of the two ended the wait and still leaves room
    // for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), net::Error::Kind::Timeout);
    EXPECT_EQ(done.error().message(), "the login was not finished");
    // connect_loopback leaves the reason in errno, which the next line reads, so nothing that
    // could change errno may come between them.
    EXPECT_EQ(connect_loopback(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(LoginListener, ACancelEndsTheWaitAtOnceAndClosesThePort) {
    auto relay = start_relay();
    auto begun = login::start(relay->base(), "google");
    ASSERT_TRUE(begun) << begun.error().message();
    const auto port = begun->started.listener->port;
    // The wait holds a pointer to this object, so it must live until the waiting thread is done.
    // Being declared before the future ensures that.
    login::WaitCancel cancel;
    EXPECT_FALSE(cancel.cancelled());
    // Polls far apart and a far deadline: only the cancel can end this wait soon.
    auto waiting = std::async(std::launch::async, [&] {
        return login::wait(std::move(begun->started), begun->verifier, {1h, 1h, 10s}, &cancel);
    });
    // The wait goes on while nothing ends it: a browser that is not the hand-over is answered.
    EXPECT_EQ(talk(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"),
              page_answer(404, "Not Found", login::not_found_page));
    cancel.cancel();
    auto done = waiting.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "the login was cancelled");
    EXPECT_EQ(connect_loopback(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    // A cancel made before the wait ends it before anything is asked, code or not.
    auto again = login::start(relay->base(), "google");
    ASSERT_TRUE(again) << again.error().message();
    // A cancel stays set. The object used for the first wait therefore ends the second one as
    // well, and a new login that should run needs a new WaitCancel.
    EXPECT_TRUE(cancel.cancelled());
    auto before = login::wait(std::move(again->started), again->verifier, {}, &cancel);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message(), "the login was cancelled");
}

TEST(LoginListener, BrowsersQueuedWhenAPollEndsTheLoginGetTheirPages) {
    // The first poll is held until two browsers wait in the listener's queue, then gives the
    // session: the login ends by the poll, and the browsers get their pages, not a reset.
    std::promise<void> queued;
    // std::function needs a callable that can be copied, and a std::future cannot be. A
    // shared_future can, and it may also be waited on from the lambda's const call operator.
    std::shared_future<void> browsers_in = queued.get_future().share();
    ScriptedServer scripted(
        [browsers_in](const ScriptedServer::Asked &a) -> std::pair<int, std::string> {
            // The start must be answered at once, or login::start would block this thread before
            // it could release the promise. Only the result requests are held.
            if (a.path == "/auth/start")
                return waiting_relay()(a);
            browsers_in.wait();
            return {200, session_answer()};
        });
    auto begun = login::start(scripted.base(), "google");
    ASSERT_TRUE(begun) << begun.error().message();
    const auto port = begun->started.listener->port;
    auto waiting = std::async(std::launch::async, [&begun] {
        return login::wait(std::move(begun->started), begun->verifier, {20s, 50ms, 10s});
    });
    // The server records a request before running its script, so a non-empty list means the first
    // poll is now held. A hand-over that connected earlier could be taken by the wait and end the
    // login through its code instead.
    while (codes_asked(scripted).empty())
        std::this_thread::sleep_for(5ms);
    struct Browser {
        std::string request, page;
        int fd = -1;
    };
    std::vector<Browser> browsers = {
        {"GET /done?code=C&login=L1 HTTP/1.1\r\n\r\n",
         page_answer(200, "OK", login::signed_in_page)},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", page_answer(404, "Not Found", login::not_found_page)},
    };
    for (auto &b : browsers) {
        b.fd = connect_loopback(port);
        ASSERT_GE(b.fd, 0);
        // The connection waits in the listener's queue, but the kernel already accepts its bytes,
        // so the whole request is there when the login ends.
        ASSERT_EQ(::send(b.fd, b.request.data(), b.request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(b.request.size()));
    }
    queued.set_value();
    auto done = waiting.get();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(session_of(*done).token, "the-token");
    // The one result request is the poll without a code. The hand-over code C got its page but was
    // not sent to the server.
    EXPECT_EQ(codes_asked(scripted), std::vector<std::string>{"(none)"});
    for (auto &b : browsers) {
        std::string got;
        char buf[4096];
        ssize_t n;
        // n is kept after the loop because it tells the two endings apart: 0 is an orderly close,
        // while -1 would mean a reset or a timeout, which strerror then names.
        while ((n = ::recv(b.fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(n, 0) << std::strerror(errno);
        EXPECT_EQ(got, b.page);
        ::close(b.fd);
    }
    EXPECT_EQ(connect_loopback(port), -1);
}

// ---- answers of the wrong form ----

TEST(LoginAnswers, MalformedResultAndSignupAnswers) {
    struct Case {
        const char *name;
        bool signup; // else auth/result
        int status;
        std::string body;
        std::string error;
        // The default lets the rows leave the invitation out. Only the refused-invitation row
        // needs one.
        std::optional<std::string> invitation = std::nullopt;
    };
    const std::string proto = "the server sent something unexpected: ";
    const std::string upper_person = "0123456789ABCDEF0123456789ABCDEF";
    // Starts from a valid answer and changes one thing in it, so the expected error can come only
    // from that change. The planted SECRET-TOKEN is looked for in each message below.
    auto result = [&](std::function<void(json::Sorted &)> change) {
        auto a = json::parse_sorted(session_answer("SECRET-TOKEN")).value();
        change(a);
        return json::write(a);
    };
    // The sign-up answer is built without an account key, because the client has just sent its own
    // and needs none back.
    auto signed_up = [&](std::function<void(json::Sorted &)> change) {
        json::Sorted a = json::Sorted::object();
        a["person"] = person_a;
        a["nickname"] = "ab.123";
        a["session"] = "SECRET-TOKEN";
        change(a);
        return json::write(a);
    };
    // An answer of no known form is described by its key names in sorted order, not by their
    // values: {"signup":"SECRET-TOKEN"} is reported as "signup". For a refused status the relay's
    // text is used: "refused" goes before "error", and a body that is not JSON is quoted without
    // its outer blanks, so "  teapot \n" becomes teapot.
    const std::vector<Case> cases = {
        {"upper-case person", false, 200, result([&](auto &a) { a["person"] = upper_person; }),
         proto + "the server answered a person that is not 32 hex characters: \"" + upper_person +
             "\""},
        {"short person", false, 200, result([](auto &a) { a["person"] = "abc"; }),
         proto + "the server answered a person that is not 32 hex characters: \"abc\""},
        {"upper-case key", false, 200,
         result([](auto &a) { a["accountKey"] = std::string(64, 'A'); }),
         proto + "the server answered an account key that is not 32 bytes of lower-case hex: \"" +
             std::string(64, 'A') + "\""},
        {"short key", false, 200, result([](auto &a) { a["accountKey"] = "abcd"; }),
         proto + "the server answered an account key that is not 32 bytes of lower-case hex: "
                 "\"abcd\""},
        {"no account key", false, 200, result([](auto &a) { a.erase("accountKey"); }),
         proto + "the auth/result answer has no account key"},
        {"a nickname off the rule", false, 200, result([](auto &a) { a["nickname"] = "Ab.123"; }),
         proto + "the server answered a nickname that does not fit the rule: \"Ab.123\""},
        {"a session with a number for a person", false, 200,
         result([](auto &a) { a["person"] = 5; }),
         proto + "the auth/result answer is not waiting, an error, a session or a sign-up: "
                 "\"accountKey\", \"nickname\", \"person\", \"session\""},
        {"a sign-up without e-mail", false, 200, R"({"signup":"SECRET-TOKEN"})",
         proto + "the auth/result answer is not waiting, an error, a session or a sign-up: "
                 "\"signup\""},
        {"waiting false", false, 200, R"({"waiting":false})",
         proto + "the auth/result answer is not waiting, an error, a session or a sign-up: "
                 "\"waiting\""},
        {"an empty object", false, 200, "{}",
         proto + "the auth/result answer is not waiting, an error, a session or a sign-up: no "
                 "keys"},
        {"a list", false, 200, R"(["SECRET-TOKEN"])",
         proto + "the auth/result answer is not waiting, an error, a session or a sign-up: not "
                 "an object"},
        {"another status", false, 500, R"({"error":"boom"})",
         "the server refused: the server answered 500 Internal Server Error: boom"},
        {"no person", true, 200, signed_up([](auto &a) { a.erase("person"); }),
         proto + "the signup answer has no person"},
        {"upper-case person", true, 200, signed_up([&](auto &a) { a["person"] = upper_person; }),
         proto + "the server answered a person that is not 32 hex characters: \"" + upper_person +
             "\""},
        {"no nickname", true, 200, signed_up([](auto &a) { a.erase("nickname"); }),
         proto + "the signup answer has no nickname"},
        {"another nickname", true, 200, signed_up([](auto &a) { a["nickname"] = "bob.001"; }),
         proto + "the server answered the nickname \"bob.001\", not the one sent (\"ab.123\")"},
        {"no session", true, 200, signed_up([](auto &a) { a.erase("session"); }),
         proto + "the signup answer has no session"},
        {"expired", true, 401, R"({"refused":"old"})",
         "the server refused: this sign-up has expired; log in again"},
        {"invitation needed", true, 403, "",
         "the server refused: this server needs an invitation to sign up"},
        {"invitation refused", true, 403, "", "the server refused: that invitation is not valid",
         "inv-1"},
        {"taken", true, 409, R"({"refused":"taken, sorry","error":"x"})",
         "the server refused: taken, sorry"},
        {"another status", true, 418, "  teapot \n",
         "the server refused: the server answered 418: teapot"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.signup ? "signup: " : "auth/result: ") + c.name);
        ScriptedServer scripted([&c](const ScriptedServer::Asked &) {
            return std::pair<int, std::string>{c.status, c.body};
        });
        std::string message;
        if (c.signup) {
            // The nickname sent here must be the "ab.123" that signed_up answers with, because the
            // client compares the two and reports any difference as an error of its own.
            auto r = login::signup(scripted.base(), "tok", "ab.123", account_key, c.invitation);
            ASSERT_FALSE(r);
            message = r.error().message();
        } else {
            auto r = login::poll_result(scripted.base(), "L1", "v");
            ASSERT_FALSE(r);
            message = r.error().message();
        }
        EXPECT_EQ(message, c.error);
        // A message may quote a person, nickname or account key of the wrong form, but it must not
        // contain any of the session or sign-up token.
        EXPECT_EQ(message.find("SECRET"), std::string::npos);
    }

    // Here the status is 200 but the body cannot be read at all, which is reported as a failed
    // connection and not as an unexpected answer.
    ScriptedServer not_json([](const ScriptedServer::Asked &) {
        return std::pair<int, std::string>{200, "not json"};
    });
    auto r = login::poll_result(not_json.base(), "L1", "v");
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message().starts_with("the connection failed: the server's answer is not JSON: "))
        << r.error().message();
}

// The relay answers the next request to `path` with 200 and `body` as it stands.
void answer_next(const std::string &base, const std::string &path, const std::string &body) {
    // The ASSERTs leave only this helper, so after a failure here the calling test goes on with
    // its next step.
    auto client = net::HttpClient::make(20s);
    ASSERT_TRUE(client);
    net::HttpRequest request;
    request.method = "POST";
    request.url = base + "/test/http-next";
    request.header("content-type", "application/json");
    login::protocol(request);
    // The planned answer travels as a string inside this JSON, so text that is itself broken JSON,
    // or holds a control character, can be handed over unchanged.
    request.body = json::write(json::Sorted{{"path", path}, {"status", 200}, {"body", body}});
    auto response = client->send(request);
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_EQ(response->status, 200) << response->body;
}

// A relay's 200 answer that is not JSON may hold a session or sign-up token: the error names
// where the reader stopped and why, never a byte of the answer, for every sign-in call.
TEST(LoginAnswers, AnAnswerThatIsNotJsonNamesNoByteOfIt) {
    auto relay = start_relay({"--test-ops"});
    // No three characters in a row from this token may occur in the expected errors, because the
    // loop below searches for each such piece. Its length of 13 also fixes the column numbers in
    // the table.
    const std::string token = "Zq7Xw9KpT0k3n";
    const std::string not_json = "the connection failed: the server's answer is not JSON: ";
    struct Body {
        std::string text, error;
    };
    // The columns follow from the texts. {"session":" has 12 characters and the token 13, so the
    // missing quote is noticed at column 26, one past the end. {"signup":" has 11, which puts the
    // control character at column 25. The error for a repeated key gives neither a position nor
    // the key, as the key here is the token.
    const Body bodies[] = {
        {R"({"session":")" + token,
         "parse error at line 1, column 26: syntax error while parsing value - invalid string: "
         "missing closing quote"},
        {token, "parse error at line 1, column 1: syntax error while parsing value - invalid "
                "literal"},
        {R"({"signup":")" + token + "\x01\"}",
         "parse error at line 1, column 25: syntax error while parsing value - invalid string: a "
         "control character that is not escaped"},
        {R"({")" + token + R"(":1,")" + token + R"(":2})", "a key that occurs twice in one object"},
    };
    using Call = std::function<std::string()>;
    // Each path must be the one its call sends its request to, since the planned answer is given
    // to the next request for that path. The texts in brackets stand for an unexpected success and
    // make the comparison fail readably.
    const std::pair<std::string, Call> calls[] = {
        {"/auth/start",
         [&] {
             auto r = login::start_test(relay->base(), "carol");
             return r ? std::string("(started)") : r.error().message();
         }},
        {"/auth/result",
         [&] {
             auto r = login::poll_result(relay->base(), "L1", "v");
             return r ? std::string("(polled)") : r.error().message();
         }},
        {"/signup",
         [&] {
             auto r = login::signup(relay->base(), "tok", "ab.123", account_key, std::nullopt);
             return r ? std::string("(signed up)") : r.error().message();
         }},
    };
    for (const auto &[path, call] : calls) {
        for (const Body &b : bodies) {
            SCOPED_TRACE(path + ": " + b.text);
            // One planned answer serves one request, so it is set anew before each of the twelve
            // calls.
            answer_next(relay->base(), path, b.text);
            const std::string got = call();
            EXPECT_EQ(got, not_json + b.error);
            // Looks for each run of three characters, so a quoted fragment is caught as well as
            // the whole token. For 13 characters that makes 11 runs, starting at 0 to 10. Writing
            // at + 3 on the left avoids an unsigned underflow for a token shorter than three.
            for (std::size_t at = 0; at + 3 <= token.size(); ++at)
                EXPECT_EQ(got.find(token.substr(at, 3)), std::string::npos) << got;
        }
    }
}

TEST(LoginAnswers, ResultFormsAndRequests) {
    // Written by the test and read on the server's thread without a lock. This works because a new
    // answer is set only after the previous call has returned. It is declared before the server so
    // that it outlives the server's thread.
    std::pair<int, std::string> next;
    ScriptedServer scripted([&next](const ScriptedServer::Asked &) { return next; });
    auto poll = [&](std::pair<int, std::string> answer, std::optional<std::string> code = {}) {
        next = std::move(answer);
        // The two slashes are added on purpose: the path checked further down is still
        // "/auth/result", so slashes at the end of a base address are dropped before the path is
        // joined on.
        auto r = login::poll_result(scripted.base() + "//", "L1", "the-verifier", code);
        EXPECT_TRUE(r) << r.error().message();
        // A failed poll has no value to return, so a default Polled lets the test run on and
        // report its other checks.
        return r ? *r : login::Polled{};
    };
    // While "waiting" is true an "error" beside it is ignored. Once it is false, the error decides
    // and the login counts as refused.
    EXPECT_EQ(poll({200, R"({"waiting":true,"error":"x"})"}).kind, login::Polled::Kind::Waiting);
    auto refused = poll({200, R"({"waiting":false,"error":"the provider said no"})"});
    EXPECT_EQ(refused.kind, login::Polled::Kind::Refused);
    EXPECT_EQ(refused.error, "the provider said no");
    // The same 403 answer is read in two ways, depending only on whether the request carried a
    // code.
    EXPECT_EQ(poll({403, "{}"}).kind, login::Polled::Kind::NeedsCode);
    EXPECT_EQ(poll({403, "{}"}, "C").kind, login::Polled::Kind::NotYours);
    auto signup = poll({200, R"({"signup":"S","email":"e@x"})"});
    ASSERT_EQ(signup.kind, login::Polled::Kind::Done);
    EXPECT_EQ(std::get<login::LoginResult::Signup>(signup.result->value).token, "S");
    auto session = poll({200, session_answer()}, "C");
    ASSERT_EQ(session.kind, login::Polled::Kind::Done);
    EXPECT_EQ(session_of(*session.result).account_key, std::vector<std::uint8_t>(32, 0xaa));
    EXPECT_EQ(session_of(*session.result).person, person_a);

    next = {200, R"({"waiting":true})"};
    // "Waiting" is a normal answer to a poll, but collect sends the hand-over code, after which
    // the result must be ready, so here it is an error.
    auto still = login::collect(scripted.base(), "L1", "v", "C");
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message(),
              "the server sent something unexpected: the server is still waiting after the "
              "hand-over code");
    next = {200, R"({"error":"expired"})"};
    auto expired = login::collect(scripted.base(), "L1", "v", "C");
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message(), "the server refused: expired");

    // The answer has no account key and the sign-up still succeeds.
    next = {200, R"({"nickname":"ab.123","person":")" + person_a + R"(","session":"s"})"};
    ASSERT_TRUE(login::signup(scripted.base(), "tok", "ab.123", account_key, "inv"));
    std::string key_5a;
    for (int i = 0; i < 32; ++i)
        key_5a += "5a";
    auto asked = scripted.asked();
    ASSERT_GE(asked.size(), 4u);
    EXPECT_EQ(asked[0].path, "/auth/result");
    EXPECT_EQ(asked[0].body, R"({"login":"L1","verifier":"the-verifier"})");
    // The fourth request is the second 403 poll, the first that was given a code. An absent code
    // is left out of the body altogether, as the first request shows, and is not sent as null.
    EXPECT_EQ(asked[3].body, R"({"code":"C","login":"L1","verifier":"the-verifier"})");
    EXPECT_EQ(asked.back().path, "/signup");
    EXPECT_EQ(asked.back().body, R"({"accountKey":")" + key_5a +
                                     R"(","invitation":"inv","nickname":"ab.123","signup":"tok"})");
}

// ---- rules and encodings ----

TEST(Login, NicknameRule) {
    // One letter and 23 more characters make 24, the longest name allowed before the dot. A
    // further letter in front makes 25 and is refused, just as the single letter of "a.123" is too
    // short.
    const std::string name24 = "a" + std::string(23, 'b');
    // The accepted form is a lower-case ASCII letter, then 1 to 23 lower-case letters, digits, "-"
    // or "_", then one dot and exactly three ASCII digits. The full-width digits are refused
    // although Unicode counts them as digits.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ab.123", true},
        {"a_-b.000", true},
        {name24 + ".999", true},
        {"a9-z_.042", true},
        {"a.123", false},
        {"Ab.123", false},
        {"ab.12", false},
        {"ab.1234", false},
        {"ab.12a", false},
        {"ab.c.123", false},
        {"b" + name24 + ".123", false},
        {"ab123", false},
        {"9b.123", false},
        {"_b.123", false},
        {"ab.", false},
        {"", false},
        {"aé.123", false},
        {"ab .123", false},
        {"ab.123 ", false},
        {"ab.１２３", false},
    };
    for (const auto &[text, ok] : cases) {
        EXPECT_EQ(login::valid_nickname(text), ok) << text;
        // Both functions must agree on each text: one answers yes or no, the other returns an
        // error for a name that does not fit.
        EXPECT_EQ(login::check_nickname(text).has_value(), ok) << text;
    }
}

TEST(Login, SuggestDigits) {
    // Makes a random source that hands out the given numbers one per call, lowest byte first: 1999
    // is 0x7cf and fills four bytes as cf 07 00 00. The list sits behind a shared_ptr so that
    // copies of the source continue the same sequence. An empty list plays a failing system
    // source.
    auto source = [](std::vector<std::uint32_t> values) {
        auto left = std::make_shared<std::vector<std::uint32_t>>(std::move(values));
        return [left](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
            if (left->empty())
                return std::unexpected("no entropy");
            auto v = left->front();
            left->erase(left->begin());
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = static_cast<std::uint8_t>(v >> (8 * i));
            return {};
        };
    };
    // The digits are the number modulo 1000, padded to three places, so 7 gives "007" and 1999
    // gives "999".
    EXPECT_EQ(login::suggest_digits(source({7})).value(), "007");
    EXPECT_EQ(login::suggest_digits(source({1999})).value(), "999");
    // 4,294,967,000 and above are drawn again.
    EXPECT_EQ(login::suggest_digits(source({4'294'967'000u, 4'294'967'295u, 42})).value(), "042");
    // The highest number accepted. A 32-bit draw has 4,294,967,296 values, 296 more than a
    // multiple of 1000, and taking those too would make 000 to 295 slightly likelier than the
    // rest.
    EXPECT_EQ(login::suggest_digits(source({4'294'966'999u})).value(), "999");
    auto failed = login::suggest_digits(source({}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), net::Error::Kind::Message);
    EXPECT_EQ(failed.error().message(),
              "the system's random source failed; a nickname's digits could not be made");
    // Without an argument the system's own source is used, so only the length of the result can be
    // checked.
    auto real = login::suggest_digits();
    ASSERT_TRUE(real);
    EXPECT_EQ(real->size(), 3u);

    // Unlike suggest_digits, new_verifier puts the source's own reason into its error.
    auto no_verifier = login::new_verifier(source({}));
    ASSERT_FALSE(no_verifier);
    EXPECT_EQ(no_verifier.error().message(),
              "the connection failed: the system's random source failed: no entropy");
}

TEST(Login, VerifierAndChallenge) {
    // RFC 7636 Appendix B.
    const std::vector<std::uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                              125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                              191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    // 32 bytes are 256 bits, which fill 43 characters of 6 bits each. The "=" that ordinary base64
    // would add is left out.
    EXPECT_EQ(login::b64_url(octets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    // The challenge is the SHA-256 hash of the verifier's characters, not of the 32 bytes behind
    // them, in the same encoding.
    EXPECT_EQ(login::challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Checks the two characters in which this alphabet differs from ordinary base64: fb ff splits
    // into 62, 63 and 60, which are "-", "_" and "8". The lone fb below gives 62 and 48, "-" and
    // "w", with no padding.
    EXPECT_EQ(login::b64_url(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
    EXPECT_EQ(login::b64_url(std::vector<std::uint8_t>{0xfb}), "-w");

    auto form = [](const std::string &s) {
        return s.size() == 43 &&
               s.find_first_not_of(
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                   std::string::npos;
    };
    // The verifiers are random, and about one in four holds neither "-" nor "_". Repeating the
    // check makes it very unlikely that a wrong alphabet goes unnoticed.
    for (int i = 0; i < 20; ++i) {
        auto v = login::new_verifier();
        ASSERT_TRUE(v);
        EXPECT_TRUE(form(*v)) << *v;
        EXPECT_TRUE(form(login::challenge_for(*v)));
    }
}

} // namespace
