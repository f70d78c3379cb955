// The sign-in session and the conventions every HTTP call to the relay follows; browser sign-in
// through the relay (start, loopback hand-over, result polls) and sign-up.
//
// Every call here blocks its caller's thread; a login runs from `start` to the end of `wait`.
#pragma once

#include "core/net/error.h"
#include "core/net/http.h"
#include "core/records/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// ---- verifier and challenge (RFC 7636, S256) ----

// Fills the span with random bytes, or fails with the source's description.
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;
// The operating system's random source.
RandomSource system_random();

// Unpadded base64url (RFC 4648 section 5).
std::string b64_url(std::span<const std::uint8_t> bytes);
// 43 characters of base64url from 32 random bytes, or Error::Connection
// "the system's random source failed: {}".
net::Result<std::string> new_verifier(const RandomSource &random = system_random());
// base64url of SHA-256 over the verifier's bytes.
std::string challenge_for(std::string_view verifier);

// ---- the loopback listener and the browser's hand-over ----

// A TCP socket owned by value; closed when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket &operator=(Socket &&o) noexcept;
    Socket(const Socket &) = delete;
    ~Socket();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A listener on 127.0.0.1 with a port the system chose.
struct Listener {
    Socket socket;
    std::uint16_t port = 0;
};

// The signed-in page (104 bytes) and the not-found page (75 bytes) the listener answers.
constexpr std::string_view signed_in_page =
    "<!doctype html><meta charset=\"utf-8\"><title>quendal</title><p>Logged in. You can go back to "
    "quendal.</p>";
constexpr std::string_view not_found_page =
    "<!doctype html><meta charset=\"utf-8\"><title>quendal</title><p>not found</p>";

// The first line of the request head (without its line end) read byte by byte from an accepted
// connection within `limit`; none when the head does not end (CR LF CR LF or LF LF) within
// 16,384 bytes or in time, the peer ends first, a read fails, or the head is not UTF-8.
std::optional<std::string> read_request_head(const Socket &connection,
                                             std::chrono::milliseconds limit);
// The hand-over code of a line "GET /done?...": the last "code" when the last "login" equals
// `login_id` and the code is not empty; values are not percent-decoded. None otherwise.
std::optional<std::string> done_code(std::string_view line, std::string_view login_id);
// Writes a whole HTTP/1.1 answer with the page as text/html; Error::Connection
// "answering the browser failed: {}" when writing fails.
net::Result<void> answer_page(const Socket &connection, std::uint16_t status,
                              std::string_view reason, std::string_view page);

// ---- starting, waiting, collecting ----

struct LoginStarted {
    std::optional<Listener> listener; // only from `start`
    std::string login;                // the server's id of this login
    std::string url;                  // the sign-in page the browser opens
    std::optional<std::string> code;  // a hand-over code the server gave at once
    std::string base;                 // the normalised server base address
};

// A started login with the verifier that proves it is ours.
struct Begun {
    LoginStarted started;
    std::string verifier;
};

// Opens the loopback listener, makes a verifier and starts a login for `provider` with its
// challenge and the listener's port. Fails with the listener's, the random source's or
// `ask_start`'s error; the listener is closed then.
net::Result<Begun> start(std::string_view server, std::string_view provider,
                         const RandomSource &random = system_random());
// Starts a login of the server's test provider for `subject` (e-mail "{subject}@test.invalid");
// no listener: such a login ends through the code of the start answer.
net::Result<Begun> start_test(std::string_view server, std::string_view subject);
// POSTs the body to "{base}/auth/start"; reads "login", "url" and an optional "code".
net::Result<LoginStarted> ask_start(std::string_view server, const ::json::Sorted &body);

struct LoginResult {
    using Session = ::login::Session;
    struct Signup {
        std::string token; // "signup" of the answer
        std::string email;
    };
    std::variant<Session, Signup> value;
};

struct Polled {
    enum class Kind {
        Waiting,   // "waiting": true
        NeedsCode, // 403 to a request without a hand-over code
        NotYours,  // 403 to a request with a hand-over code
        Refused,   // the answer carried an "error" text (in `error`)
        Done,      // a session or a sign-up (in `result`)
    };
    Kind kind = Kind::Waiting;
    std::string error;
    std::optional<LoginResult> result;
};

// One request for the result at "{base}/auth/result". A malformed answer is Error::Protocol
// naming only the answer's keys, never a value.
net::Result<Polled> poll_result(std::string_view server, std::string_view login_id,
                                std::string_view verifier,
                                const std::optional<std::string> &code = std::nullopt);
// One result request with the hand-over code; Done gives the result, anything else fails.
net::Result<LoginResult> collect(std::string_view server, std::string_view login_id,
                                 std::string_view verifier, std::string_view code);

// The waits of `wait`; tests make them short.
struct WaitTimes {
    std::chrono::milliseconds deadline = std::chrono::seconds(600);
    std::chrono::milliseconds poll = std::chrono::seconds(2);
    std::chrono::milliseconds head = std::chrono::seconds(10);
};

// Ends a `wait` from another thread: once cancel() was called, the wait ends at once (a request
// to the relay under way is finished first) with the plain error "the login was cancelled".
class WaitCancel {
public:
    WaitCancel();
    ~WaitCancel();
    WaitCancel(const WaitCancel &) = delete;
    WaitCancel &operator=(const WaitCancel &) = delete;
    void cancel();
    bool cancelled() const;
    int fd() const { return fd_; } // readable once cancelled

private:
    int fd_;
};

// Waits for the login's end: the start answer's code at once, else the browser's hand-over on
// the listener or a poll, whichever gives the outcome first; Error::Timeout "the login was not
// finished" after the deadline; "the login was cancelled" once `cancel` (when given) is
// cancelled. The listener is closed when it returns.
net::Result<LoginResult> wait(LoginStarted started, std::string_view verifier,
                              const WaitTimes &times = {}, const WaitCancel *cancel = nullptr);

// ---- sign-up and the checks of answered values ----

// Finishes a sign-up at "{base}/signup" under `nickname`; the session holds `account_key`.
net::Result<Session> signup(std::string_view server, std::string_view token,
                            std::string_view nickname, std::span<const std::uint8_t> account_key,
                            const std::optional<std::string> &invitation = std::nullopt);

// A name (a-z, then 1 to 23 of a-z, 0-9, '_', '-'), one '.', and three digits 0-9.
bool valid_nickname(std::string_view text);
// Error::Protocol "the server answered a nickname that does not fit the rule: {}".
net::Result<void> check_nickname(std::string_view nickname);
// Error::Protocol "the server answered a person that is not 32 hex characters: {}".
net::Result<void> check_person(std::string_view person);
// 32 bytes from 64 lower-case hexadecimal digits, or Error::Protocol
// "the server answered an account key that is not 32 bytes of lower-case hex: {}".
net::Result<std::vector<std::uint8_t>> account_key_from(std::string_view text);

// Three uniformly drawn decimal digits ("000" to "999"), or Error::Message
// "the system's random source failed; a nickname's digits could not be made".
net::Result<std::string> suggest_digits(const RandomSource &random = system_random());

} // namespace login
