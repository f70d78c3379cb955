/*
 * Logs a person in through the browser and gives back either a session or a sign-up token that
 * signup turns into a session. start listens on the loopback address and sends the server the port
 * and the hash of a fresh verifier. wait then asks the server for the result at intervals and
 * meanwhile accepts browser connections, until one brings the hand-over code for this login.
 * collect sends that code with the verifier and takes the final answer. The verifier from start
 * must be kept for wait, and what the server answers is checked before it goes into a Session.
 */
#include "core/net/login.h"

#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/quoted.h"
#include "crypto/crypto.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace login {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_error(int err) {
    return std::strerror(err);
}

// Milliseconds from now until `t`, rounded up, at least 0.
int millis_until(Clock::time_point t) {
    // Rounding up matters for the loops around poll: with 0.4 ms left, rounding down would give a
    // timeout of 0 and a busy loop until the time is reached. The upper bound of 1,000,000,000 ms
    // keeps the value within an int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1'000'000'000));
}

// Strict decoding: refuses stray or missing continuation bytes, overlong forms, surrogates and
// values above U+10FFFF. For a lead byte, n is the number of continuation bytes and cp starts with
// the lead's payload bits. E2 82 AC starts at 2, becomes 0x82 and ends as U+20AC. Empty text
// passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte would be at index i + n, so that index must lie inside the
        // text. This check is what lets the loop below read without a test of its own.
        if (i + n >= s.size())
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The smallest code point that needs n continuation bytes, indexed by n. C0 80 decodes to
        // 0 with n = 1, which is below 0x80, so it is refused as overlong.
        static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// True for empty text, so callers must check the length themselves, as check_person and
// account_key_from do.
bool lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Text of nothing but white space gives an empty string: find_last_not_of then returns npos, which
// must not reach the substr.
std::string rtrim(std::string_view s) {
    auto end = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
}

// The status with its phrase, as in "404 Not Found".
std::string status_text(long status) {
    std::string out = std::to_string(status);
    if (auto phrase = net::reason_phrase(status); !phrase.empty())
        out += " " + std::string(phrase);
    return out;
}

// Turns an unexpected HTTP status into a Refused error that carries the server's own reason.
// Callers handle the statuses with a special meaning first and leave the rest to this.
net::Error answered(const net::HttpResponse &response) {
    return net::Error::refused("the server answered " + status_text(response.status) + ": " +
                               net::server_reason(response.body));
}

net::Result<json::Sorted> answer_json(const net::HttpResponse &response) {
    auto parsed = json::parse_sorted(response.body);
    if (!parsed)
        return std::unexpected(
            net::Error::connection("the server's answer is not JSON: " + parsed.error().bare()));
    return std::move(*parsed);
}

// POSTs `body` as JSON to "{base}{path}" with the protocol header.
net::Result<net::HttpResponse> post_json(std::string_view base, std::string_view path,
                                         const json::Sorted &body) {
    auto client = http_client();
    if (!client)
        return std::unexpected(client.error());
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::string(base) + std::string(path);
    request.header("content-type", "application/json");
    protocol(request);
    request.body = json::write(body);
    return client->send(request);
}

// Null when the value is not an object, the key is missing or the field is not a string, so
// callers treat a field of the wrong type as absent. The pointer leads into `v` and is good only
// while that value lives unchanged.
const json::Sorted *text_at(const json::Sorted &v, const char *key) {
    if (!v.is_object())
        return nullptr;
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? &*it : nullptr;
}

// The answer's keys, sorted and quoted, for errors that must not show the values.
std::string key_list(const json::Sorted &v) {
    if (!v.is_object())
        return "not an object";
    if (v.empty())
        return "no keys";
    std::string out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!out.empty())
            out += ", ";
        out += quoted::quote(it.key());
    }
    return out;
}

// Ends the connection so that the browser reads the whole page: no more writing, then what it
// still sends is read and dropped for a short while before the socket closes.
void linger_close(Socket &connection) {
    ::shutdown(connection.fd(), SHUT_WR);
    // Closing a socket with unread input makes TCP send a reset, which can throw away a page the
    // browser has not read yet. Two limits end the draining: 200 ms in total, since the end time
    // is fixed before the loop, and 1 MiB, for a peer that keeps sending.
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    char buf[4096];
    for (std::size_t total = 0; total < (1u << 20);) {
        pollfd p{connection.fd(), POLLIN, 0};
        if (::poll(&p, 1, millis_until(until)) <= 0)
            break;
        auto n = ::recv(connection.fd(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    // Assigning an empty Socket closes the descriptor at once and leaves the caller's object
    // holding -1, so its destructor does not close it again.
    connection = Socket();
}

} // namespace

std::string Session::bearer() const {
    return "Bearer " + token;
}

net::HttpRequest &protocol(net::HttpRequest &request) {
    return request.header(std::string(protocol_header), std::string(protocol_version));
}

net::Result<net::HttpClient> http_client() {
    return net::HttpClient::make(std::chrono::seconds(30));
}

RandomSource system_random() {
    return [](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
        if (auto r = crypto::fill_random(out); !r)
            return std::unexpected(r.error().message());
        return {};
    };
}

// Base64 with the URL alphabet and no "=" padding. Three bytes give four characters, a remaining
// single byte gives two and a remaining pair gives three, so 32 bytes become 43 characters.
std::string b64_url(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    // The missing bytes count as zero bits, and only characters that hold real bits are written.
    // The single byte FF gives the values 63 and 48, so "_w".
    if (auto rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2)
            v |= bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2)
            out += alphabet[(v >> 6) & 63];
    }
    return out;
}

net::Result<std::string> new_verifier(const RandomSource &random) {
    // The raw bytes are held in a crypto::Secret, and 32 of them encode to 43 characters, the
    // shortest verifier that PKCE (RFC 7636) allows. When the random source fails there is an
    // error and no weaker substitute.
    crypto::Secret bytes(32);
    if (auto r = random(bytes); !r)
        return std::unexpected(
            net::Error::connection("the system's random source failed: " + r.error()));
    return b64_url(bytes);
}

// PKCE's S256 form: the hash covers the verifier's text as sent, not the 32 bytes behind it. Only
// this value goes out with the start request; the verifier itself follows in poll_result.
std::string challenge_for(std::string_view verifier) {
    return b64_url(crypto::sha256(crypto::view(verifier)));
}

Socket &Socket::operator=(Socket &&o) noexcept {
    // Without the self-assignment test the descriptor would be closed and then kept. The exchange
    // leaves -1 in the source, so one descriptor has one owner and is closed once.
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Reads a request up to its blank line and returns the first line without its line end. None on a
// timeout, a closed or failed connection, 16384 bytes without a blank line, or bytes that are not
// UTF-8. The limit covers the whole head and does not start again with each byte, so a browser
// that sends slowly cannot stretch it.
std::optional<std::string> read_request_head(const Socket &connection,
                                             std::chrono::milliseconds limit) {
    constexpr std::size_t max_head = 16384;
    const auto until = Clock::now() + limit;
    std::string buf;
    for (;;) {
        // Tested before the size limit, so a head that ends exactly at 16384 bytes still counts.
        // Bare line feeds are accepted as well as CR LF.
        if (buf.ends_with("\r\n\r\n") || buf.ends_with("\n\n"))
            break;
        if (buf.size() >= max_head)
            return std::nullopt;
        // The remaining time is worked out anew on each pass, so an interrupted poll does not add
        // to the limit.
        pollfd p{connection.fd(), POLLIN, 0};
        int ready = ::poll(&p, 1, millis_until(until));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        // One byte per call means nothing after the blank line is taken from the socket.
        // linger_close later drains what is left.
        char c;
        auto n = ::recv(connection.fd(), &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        buf += c;
    }
    if (!valid_utf8(buf))
        return std::nullopt;
    auto line = buf.substr(0, buf.find('\n'));
    if (line.ends_with('\r'))
        line.pop_back();
    return line;
}

// Gives the code from a request line such as "GET /done?code=abc&login=L1 HTTP/1.1", here "abc"
// when login_id is "L1". The order of the parameters does not matter, and a repeated one takes its
// last value. Values are compared and returned as sent, without percent-decoding. None for another
// method or path, a missing or different login, or an empty code, so a tab left over from another
// login cannot finish this one.
std::optional<std::string> done_code(std::string_view line, std::string_view login_id) {
    std::vector<std::string_view> pieces;
    constexpr std::string_view blanks = " \t\r\n\f\v";
    for (std::size_t i = line.find_first_not_of(blanks); i != std::string_view::npos;) {
        auto end = line.find_first_of(blanks, i);
        // substr takes npos as "to the end", which covers a last word with no blank after it;
        // setting i to npos then ends the loop.
        pieces.push_back(line.substr(i, end == std::string_view::npos ? end : end - i));
        i = end == std::string_view::npos ? end : line.find_first_not_of(blanks, end);
    }
    constexpr std::string_view prefix = "/done?";
    if (pieces.size() < 2 || pieces[0] != "GET" || !pieces[1].starts_with(prefix))
        return std::nullopt;
    std::string_view query = pieces[1].substr(prefix.size());
    std::optional<std::string_view> code, login;
    for (;;) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        // Splits at the first "=", so "code=a=b" gives "a=b". A part without "=" is skipped.
        if (auto eq = part.find('='); eq != std::string_view::npos) {
            auto key = part.substr(0, eq);
            if (key == "code")
                code = part.substr(eq + 1);
            else if (key == "login")
                login = part.substr(eq + 1);
        }
        if (amp == std::string_view::npos)
            break;
        query = query.substr(amp + 1);
    }
    if (!login || *login != login_id || !code || code->empty())
        return std::nullopt;
    return std::string(*code);
}

net::Result<void> answer_page(const Socket &connection, std::uint16_t status,
                              std::string_view reason, std::string_view page) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
                      std::to_string(page.size()) + "\r\nconnection: close\r\n\r\n";
    out += page;
    std::string_view left = out;
    while (!left.empty()) {
        // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a browser that has already gone into an error return; otherwise SIGPIPE would by
        // default end the whole program.
        auto n = ::send(connection.fd(), left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(
                net::Error::connection("answering the browser failed: " + system_error(errno)));
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The request that start and start_test share; they differ in the body they pass. The result has
// no listener yet, and start adds its own afterwards. An answer without a login or a url is a
// protocol error, while the code is optional.
net::Result<LoginStarted> ask_start(std::string_view server, const json::Sorted &body) {
    auto base = net::server_base(server);
    if (!base)
        return std::unexpected(base.error());
    auto response = post_json(*base, "/auth/start", body);
    if (!response)
        return std::unexpected(response.error());
    if (response->status != 200)
        return std::unexpected(answered(*response));
    auto answer = answer_json(*response);
    if (!answer)
        return std::unexpected(answer.error());
    auto *login_id = text_at(*answer, "login");
    if (!login_id)
        return std::unexpected(net::Error::protocol("the auth/start answer has no login"));
    auto *url = text_at(*answer, "url");
    if (!url)
        return std::unexpected(net::Error::protocol("the auth/start answer has no url"));
    LoginStarted started;
    started.login = login_id->get<std::string>();
    started.url = url->get<std::string>();
    // When the server sends a code right away, no browser has to bring one, and wait goes straight
    // to collect.
    if (auto *code = text_at(*answer, "code"))
        started.code = code->get<std::string>();
    // Keeps the base that server_base made from the given address, so that wait sends its requests
    // to the same server as this one.
    started.base = *base;
    return started;
}

// The listener must exist before the server is asked, because its port is part of the request. It
// is already listening when the url comes back, so a browser that returns early is queued until
// wait accepts it.
net::Result<Begun> start(std::string_view server, std::string_view provider,
                         const RandomSource &random) {
    Listener listener;
    listener.socket = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
    // Binding to the loopback address keeps other machines from connecting.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The tests stop at the first call that fails, so bind and listen do not run on a missing
    // socket and errno belongs to the step that went wrong.
    if (listener.socket.fd() < 0 ||
        ::bind(listener.socket.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener.socket.fd(), 16) != 0)
        return std::unexpected(net::Error::connection("the app could not listen on 127.0.0.1: " +
                                                      system_error(errno)));
    socklen_t len = sizeof addr;
    if (::getsockname(listener.socket.fd(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return std::unexpected(net::Error::connection("the app's listening port is not known: " +
                                                      system_error(errno)));
    listener.port = ntohs(addr.sin_port);

    auto verifier = new_verifier(random);
    if (!verifier)
        return std::unexpected(verifier.error());
    json::Sorted body = json::Sorted::object();
    body["provider"] = std::string(provider);
    body["challenge"] = challenge_for(*verifier);
    body["port"] = listener.port;
    auto started = ask_start(server, body);
    if (!started)
        return std::unexpected(started.error());
    // Handed over only once the server has accepted the start. On the earlier returns the local
    // listener closes its socket by itself.
    started->listener = std::move(listener);
    return Begun{std::move(*started), std::move(*verifier)};
}

// Starts a login with the "test" provider, without a port or a listener. wait can finish such a
// login only if the answer carried a code; otherwise it reports that there is no listener.
net::Result<Begun> start_test(std::string_view server, std::string_view subject) {
    auto verifier = new_verifier();
    if (!verifier)
        return std::unexpected(verifier.error());
    json::Sorted body = json::Sorted::object();
    body["provider"] = "test";
    body["challenge"] = challenge_for(*verifier);
    body["subject"] = std::string(subject);
    body["email"] = std::string(subject) + "@test.invalid";
    auto started = ask_start(server, body);
    if (!started)
        return std::unexpected(started.error());
    return Begun{std::move(*started), std::move(*verifier)};
}

// Asks once for the state of a login, with or without the hand-over code. Failed requests,
// unexpected statuses and malformed answers come back as errors. What the server says about the
// login itself, its refusal included, comes back as a Polled kind, so that the caller decides what
// ends the wait.
net::Result<Polled> poll_result(std::string_view server, std::string_view login_id,
                                std::string_view verifier, const std::optional<std::string> &code) {
    auto base = net::server_base(server);
    if (!base)
        return std::unexpected(base.error());
    json::Sorted body = json::Sorted::object();
    body["login"] = std::string(login_id);
    body["verifier"] = std::string(verifier);
    if (code)
        body["code"] = *code;
    auto response = post_json(*base, "/auth/result", body);
    if (!response)
        return std::unexpected(response.error());
    Polled polled;
    // The same status has two meanings: without a code the server wants one, and with a code it
    // did not accept it for this login.
    if (response->status == 403) {
        polled.kind = code ? Polled::Kind::NotYours : Polled::Kind::NeedsCode;
        return polled;
    }
    if (response->status != 200)
        return std::unexpected(answered(*response));
    auto answer = answer_json(*response);
    if (!answer)
        return std::unexpected(answer.error());
    const auto &a = *answer;
    // Only the value true counts as waiting; with "waiting": false the answer must match one of
    // the forms below.
    if (a.is_object() && a.contains("waiting") && a["waiting"] == true) {
        polled.kind = Polled::Kind::Waiting;
        return polled;
    }
    if (auto *error = text_at(a, "error")) {
        polled.kind = Polled::Kind::Refused;
        polled.error = error->get<std::string>();
        return polled;
    }
    auto *person = text_at(a, "person");
    auto *nickname = text_at(a, "nickname");
    auto *session = text_at(a, "session");
    // All three fields are needed to count as a session. If one is missing, the answer is tried as
    // a sign-up and otherwise ends in the error at the bottom, which lists the keys alone because
    // the values may be tokens.
    if (person && nickname && session) {
        Session s;
        s.person = person->get<std::string>();
        s.nickname = nickname->get<std::string>();
        // The person and the nickname are checked before the key is read, and an answer that
        // breaks a rule fails as a whole; no partly filled Session gets out.
        if (auto r = check_person(s.person); !r)
            return std::unexpected(r.error());
        if (auto r = check_nickname(s.nickname); !r)
            return std::unexpected(r.error());
        auto *key = text_at(a, "accountKey");
        if (!key)
            return std::unexpected(
                net::Error::protocol("the auth/result answer has no account key"));
        auto account_key = account_key_from(key->get<std::string>());
        if (!account_key)
            return std::unexpected(account_key.error());
        s.account_key = std::move(*account_key);
        s.token = session->get<std::string>();
        polled.kind = Polled::Kind::Done;
        polled.result = LoginResult{std::move(s)};
        return polled;
    }
    // The login worked but there is no account yet. The token is what signup sends on, together
    // with the nickname and the account key.
    auto *signup_token = text_at(a, "signup");
    auto *email = text_at(a, "email");
    if (signup_token && email) {
        polled.kind = Polled::Kind::Done;
        polled.result = LoginResult{
            LoginResult::Signup{signup_token->get<std::string>(), email->get<std::string>()}};
        return polled;
    }
    return std::unexpected(net::Error::protocol(
        "the auth/result answer is not waiting, an error, a session or a sign-up: " + key_list(a)));
}

// The last request of a login, made once the code is known. Only Done succeeds: a server that
// still waits although it has the code breaks the protocol, and asking again is not tried.
net::Result<LoginResult> collect(std::string_view server, std::string_view login_id,
                                 std::string_view verifier, std::string_view code) {
    auto polled = poll_result(server, login_id, verifier, std::string(code));
    if (!polled)
        return std::unexpected(polled.error());
    switch (polled->kind) {
    case Polled::Kind::Done:
        return std::move(*polled->result);
    case Polled::Kind::Waiting:
    case Polled::Kind::NeedsCode:
        return std::unexpected(
            net::Error::protocol("the server is still waiting after the hand-over code"));
    case Polled::Kind::NotYours:
        return std::unexpected(net::Error::refused("this is not your login"));
    case Polled::Kind::Refused:
        // Leaves the switch for the return below, which gives the server's refusal text.
        break;
    }
    return std::unexpected(net::Error::refused(polled->error));
}

namespace {

// When a poll ends the login, the browsers already queued on the listener get their page (the
// signed-in page for this login's hand-over) instead of a reset as the listener closes. Only a
// few are answered, each within a short wait for its head.
void answer_queued_browsers(int listen_fd, std::string_view login_id,
                            std::chrono::milliseconds head) {
    // At most four browsers with up to a second each for the head and 200 ms for the draining, so
    // these waits delay a finished login by 4.8 seconds at the worst. A shorter `head` lowers
    // that.
    const auto limit = std::min(head, std::chrono::milliseconds(1000));
    for (int answered = 0; answered < 4;) {
        // A timeout of 0 takes only connections that are already queued; the function returns as
        // soon as there is none.
        pollfd p{listen_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        Socket connection(fd);
        auto line = read_request_head(connection, limit);
        // The code in the line is not used, since the login is already done. It only decides which
        // page the browser gets.
        const bool ours = line && done_code(rtrim(*line), login_id);
        auto r = ours ? answer_page(connection, 200, "OK", signed_in_page)
                      : answer_page(connection, 404, "Not Found", not_found_page);
        if (r)
            linger_close(connection);
        // Counts connections whose answer failed too, so broken ones cannot keep the loop going.
        ++answered;
    }
}

} // namespace

// An eventfd can be waited on in the same poll call as the listener, so cancelling wakes a
// sleeping wait at once. If none can be made, fd_ is negative, cancel does nothing and cancelled
// stays false.
WaitCancel::WaitCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaitCancel::~WaitCancel() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Adds 1 to the event counter. wait only polls the descriptor and does not read it, so it stays
// readable and the cancellation holds for later checks too.
void WaitCancel::cancel() {
    std::uint64_t one = 1;
    if (fd_ >= 0)
        (void)!::write(fd_, &one, sizeof one);
}

// Asks with a timeout of 0, so it does not block and leaves the counter as it is.
bool WaitCancel::cancelled() const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) == 1;
}

// Waits until the login is done, refused, cancelled or past its deadline. There are two ways to
// finish: a poll of the server that already has the result, or a browser that brings the code to
// the listener. `started` is taken by value, so the listener closes on each way out.
net::Result<LoginResult> wait(LoginStarted started, std::string_view verifier,
                              const WaitTimes &times, const WaitCancel *cancel) {
    auto cancelled = [&] { return cancel && cancel->cancelled(); };
    if (cancelled())
        return std::unexpected(net::Error::message_error("the login was cancelled"));
    if (started.code) {
        // The listener is closed before the request, so the port is not held open while the server
        // answers.
        started.listener.reset();
        return collect(started.base, started.login, verifier, *started.code);
    }
    if (!started.listener)
        return std::unexpected(
            net::Error::protocol("this login has no loopback listener to wait on"));
    const int listen_fd = started.listener->socket.fd();
    const auto deadline = Clock::now() + times.deadline;
    // The first poll comes one interval after the start, which leaves the browser time to bring
    // the code itself.
    auto next_poll = Clock::now() + times.poll;
    for (;;) {
        if (cancelled())
            return std::unexpected(net::Error::message_error("the login was cancelled"));
        const auto now = Clock::now();
        if (now >= deadline)
            return std::unexpected(net::Error::timeout("the login was not finished"));
        if (now >= next_poll) {
            next_poll = now + times.poll;
            auto polled = poll_result(started.base, started.login, verifier);
            // Only a "not yet" answer keeps the wait going; a request that fails ends it with that
            // error.
            if (!polled)
                return std::unexpected(polled.error());
            if (polled->kind == Polled::Kind::Refused)
                return std::unexpected(net::Error::refused(polled->error));
            if (polled->kind == Polled::Kind::Done) {
                answer_queued_browsers(listen_fd, started.login, times.head);
                return std::move(*polled->result);
            }
            // Back to the top, because the request took time and the login may have been cancelled
            // or have reached its deadline meanwhile.
            continue; // Waiting, NeedsCode; NotYours cannot come without a code
        }
        // poll ignores a negative descriptor, so without a WaitCancel the second entry has no
        // effect. The timeout ends at the deadline or the next server poll, whichever is earlier.
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
        int ready = ::poll(p, 2, millis_until(std::min(deadline, next_poll)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(
                net::Error::connection("accepting the browser failed: " + system_error(errno)));
        // A timeout or a cancellation needs no work here: the checks at the top of the loop find
        // out which it was.
        if (ready == 0 || !(p[0].revents & POLLIN))
            continue;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The connection can be gone again between poll and accept, and that must not end the
            // login. Other errors do end it.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
                continue;
            return std::unexpected(
                net::Error::connection("accepting the browser failed: " + system_error(errno)));
        }
        Socket connection(fd);
        // Reading the head must not run past the deadline: with 400 ms left and a head limit of 2
        // s, the browser gets 400 ms. The lower bound of zero covers a deadline that has just
        // passed.
        const auto head_limit =
            std::min(times.head, std::chrono::ceil<std::chrono::milliseconds>(
                                     std::max(deadline - Clock::now(), Clock::duration::zero())));
        std::optional<std::string> code;
        if (auto line = read_request_head(connection, head_limit))
            code = done_code(rtrim(*line), started.login);
        // Browsers also ask for other things, such as an icon, and anything on this machine can
        // connect. Those requests get the not-found page and the wait goes on.
        if (!code) {
            if (auto r = answer_page(connection, 404, "Not Found", not_found_page); !r)
                return std::unexpected(r.error());
            linger_close(connection);
            continue;
        }
        // The page goes out before the code is exchanged, so the browser does not have to wait for
        // the server's answer.
        if (auto r = answer_page(connection, 200, "OK", signed_in_page); !r)
            return std::unexpected(r.error());
        linger_close(connection);
        started.listener.reset();
        return collect(started.base, started.login, verifier, *code);
    }
}

// Creates the account with the token from a login that ended in a sign-up. The nickname must come
// back exactly as sent, and the account key in the Session is the caller's own, as the answer is
// not read for one.
net::Result<Session> signup(std::string_view server, std::string_view token,
                            std::string_view nickname, std::span<const std::uint8_t> account_key,
                            const std::optional<std::string> &invitation) {
    auto base = net::server_base(server);
    if (!base)
        return std::unexpected(base.error());
    json::Sorted body = json::Sorted::object();
    body["signup"] = std::string(token);
    body["nickname"] = std::string(nickname);
    body["accountKey"] = net::hex(account_key);
    if (invitation)
        body["invitation"] = *invitation;
    auto response = post_json(*base, "/signup", body);
    if (!response)
        return std::unexpected(response.error());
    // These statuses get a message the person can act on. The meaning of 403 depends on the
    // request: with an invitation it was not accepted, without one the server asks for it. For 409
    // the server's own reason is passed on.
    switch (response->status) {
    case 200:
        break;
    case 401:
        return std::unexpected(net::Error::refused("this sign-up has expired; log in again"));
    case 403:
        return std::unexpected(
            net::Error::refused(invitation ? "that invitation is not valid"
                                           : "this server needs an invitation to sign up"));
    case 409:
        return std::unexpected(net::Error::refused(net::server_reason(response->body)));
    default:
        return std::unexpected(answered(*response));
    }
    auto answer = answer_json(*response);
    if (!answer)
        return std::unexpected(answer.error());
    Session s;
    auto *person = text_at(*answer, "person");
    if (!person)
        return std::unexpected(net::Error::protocol("the signup answer has no person"));
    s.person = person->get<std::string>();
    if (auto r = check_person(s.person); !r)
        return std::unexpected(r.error());
    auto *answered_nickname = text_at(*answer, "nickname");
    if (!answered_nickname)
        return std::unexpected(net::Error::protocol("the signup answer has no nickname"));
    s.nickname = answered_nickname->get<std::string>();
    // Compared before the rule is checked, so a changed name is reported as such. The rule still
    // has to be checked afterwards, since the nickname sent was not checked here.
    if (s.nickname != nickname)
        return std::unexpected(
            net::Error::protocol("the server answered the nickname " + quoted::quote(s.nickname) +
                                 ", not the one sent (" + quoted::quote(nickname) + ")"));
    if (auto r = check_nickname(s.nickname); !r)
        return std::unexpected(r.error());
    auto *session = text_at(*answer, "session");
    if (!session)
        return std::unexpected(net::Error::protocol("the signup answer has no session"));
    s.token = session->get<std::string>();
    s.account_key.assign(account_key.begin(), account_key.end());
    return s;
}

// A name of 2 to 24 characters that starts with a letter a to z, then a dot and exactly three
// digits, as in "otter.042". The split is at the first dot, so "otter.x.042" fails: its digits
// part is "x.042".
bool valid_nickname(std::string_view text) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos)
        return false;
    auto name = text.substr(0, dot);
    auto digits = text.substr(dot + 1);
    // The length is tested first, so name[0] is not read from an empty name.
    if (name.size() < 2 || name.size() > 24 || name[0] < 'a' || name[0] > 'z')
        return false;
    for (char c : name.substr(1))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return digits.size() == 3 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

net::Result<void> check_nickname(std::string_view nickname) {
    if (!valid_nickname(nickname))
        return std::unexpected(
            net::Error::protocol("the server answered a nickname that does not fit the rule: " +
                                 quoted::quote(nickname)));
    return {};
}

// 32 characters of lower-case hex. Upper-case digits are refused too, so one person id has just
// one spelling.
net::Result<void> check_person(std::string_view person) {
    if (person.size() != 32 || !lower_hex(person))
        return std::unexpected(
            net::Error::protocol("the server answered a person that is not 32 hex characters: " +
                                 quoted::quote(person)));
    return {};
}

net::Result<std::vector<std::uint8_t>> account_key_from(std::string_view text) {
    // The length and the alphabet are checked before decoding, so upper-case hex or a key of
    // another size gives none and ends in the error below.
    auto bytes = text.size() == 64 && lower_hex(text) ? net::hex_decode(text) : std::nullopt;
    if (!bytes)
        return std::unexpected(net::Error::protocol(
            "the server answered an account key that is not 32 bytes of lower-case hex: " +
            quoted::quote(text)));
    return std::move(*bytes);
}

net::Result<std::string> suggest_digits(const RandomSource &random) {
    // The highest multiple of 1000 that fits in 32 bits. The 296 values from it up are drawn
    // again, since they would make 000 to 295 slightly more likely than the rest.
    constexpr std::uint32_t bound = 4'294'967'000u; // 1000 * 4,294,967
    for (;;) {
        std::uint8_t b[4];
        if (!random(b))
            return std::unexpected(net::Error::message_error(
                "the system's random source failed; a nickname's digits could not be made"));
        // The last byte is widened to unsigned first, because shifting it by 24 as an int could
        // reach the sign bit. The bytes 12 04 00 00 (hex) give 1042.
        std::uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
        if (v >= bound)
            continue;
        auto n = v % 1000;
        std::string out(3, '0');
        // Filled from the right, so the zeros already in place stay as leading zeros: 1042 leaves
        // n = 42, which writes 2, 4 and 0 and gives "042".
        for (int i = 2; i >= 0; --i, n /= 10)
            out[i] = static_cast<char>('0' + n % 10);
        return out;
    }
}

} // namespace login
