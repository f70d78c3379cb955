/*
 * Signs people in over HTTP and keeps their accounts and sessions in the database. A start stores
 * a login with the caller's challenge; the sign-in page or a test start then supplies the subject
 * and e-mail and makes a code. The result call shows the verifier behind the challenge and
 * receives either a session, when the sign-in is known, or a signup token, which the signup call
 * turns into a person and a session. Requests enter through page for the HTML form and through
 * call for the JSON endpoints.
 */
#include "relay/src/auth.h"
#include "relay/src/server_state.h"

#include "core/net/login.h"
#include "core/records/json.h"
#include "core/records/quoted.h"
#include "core/records/utf8.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include <boost/algorithm/string/case_conv.hpp>

#include <algorithm>

namespace relay {

namespace http = boost::beast::http;

namespace {

// A login, and the code it hands over, last this long after the start.
constexpr std::int64_t login_time_ms = 15 * 60 * 1000;

// A logins row has two states: code_hash, subject and email are null while the sign-in is open and
// are filled together when it is done. Its port is null for a test start, which has no page. The
// key on sign_in_subjects ties a provider and subject to one person at most, while one person may
// have several rows. IF NOT EXISTS lets the text run again on an existing database, but it does
// not alter a table that is already there.
const char *const auth_schema = "CREATE TABLE IF NOT EXISTS logins ("
                                " id TEXT PRIMARY KEY,"
                                " provider TEXT NOT NULL,"
                                " challenge TEXT NOT NULL,"
                                " port INTEGER,"
                                " started_ms INTEGER NOT NULL,"
                                " code_hash TEXT,"
                                " subject TEXT,"
                                " email TEXT);"
                                "CREATE TABLE IF NOT EXISTS people ("
                                " person TEXT PRIMARY KEY,"
                                " nickname TEXT NOT NULL UNIQUE,"
                                " account_key BLOB NOT NULL,"
                                " email TEXT NOT NULL);"
                                "CREATE TABLE IF NOT EXISTS sign_in_subjects ("
                                " provider TEXT NOT NULL,"
                                " subject TEXT NOT NULL,"
                                " person TEXT NOT NULL REFERENCES people(person),"
                                " PRIMARY KEY (provider, subject));"
                                "CREATE TABLE IF NOT EXISTS signups ("
                                " token_hash TEXT PRIMARY KEY,"
                                " provider TEXT NOT NULL,"
                                " subject TEXT NOT NULL,"
                                " email TEXT NOT NULL,"
                                " expires_ms INTEGER NOT NULL);"
                                "CREATE TABLE IF NOT EXISTS sessions ("
                                " token_hash TEXT PRIMARY KEY,"
                                " person TEXT NOT NULL REFERENCES people(person),"
                                " created_ms INTEGER NOT NULL)";

// A fresh random token: 32 bytes as 64 hexadecimal digits.
std::string new_token() {
    return encoding::hex(crypto::random_bytes(32));
}

// Tokens and codes are kept only as their SHA-256.
std::string token_hash(std::string_view token) {
    // No salt is mixed in, so the same token yields the same text and a row can be found by
    // equality in SQL.
    return encoding::hex(crypto::sha256(crypto::view(token)));
}

// base64url without padding of SHA-256 over the verifier (RFC 7636, S256).
std::string s256(std::string_view verifier) {
    // SHA-256 gives 32 bytes, which is 44 base64 characters ending in one equals sign; without it
    // 43 remain, the length is_challenge asks for.
    std::string t = encoding::b64(crypto::sha256(crypto::view(verifier)));
    while (!t.empty() && t.back() == '=')
        t.pop_back();
    std::replace(t.begin(), t.end(), '+', '-');
    std::replace(t.begin(), t.end(), '/', '_');
    return t;
}

bool is_challenge(std::string_view s) {
    return s.size() == 43 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
           });
}

// True for an empty text too, so the caller has to check the length as well.
bool lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Title and body go into the page as they are, so callers must pass text from outside through
// html_escape first. The policy's default-src 'none' means that the page cannot load scripts,
// styles or images.
HttpResponse html_answer(const HttpRequest &req, http::status status, std::string_view title,
                         std::string_view body_html) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set("content-security-policy", "default-src 'none'; form-action 'self'");
    res.body() = "<!doctype html><meta charset=\"utf-8\"><title>" + std::string(title) +
                 "</title>" + std::string(body_html);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// Reads the input once, so the ampersand that starts a replacement is not itself escaped again.
// Quotes are covered because show_page puts text into a quoted attribute.
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The fields of an application/x-www-form-urlencoded body; none when a %-escape is bad.
std::optional<std::vector<std::pair<std::string, std::string>>> form_fields(std::string_view body) {
    auto decode = [](std::string_view s) -> std::optional<std::string> {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out += ' ';
            } else if (s[i] == '%') {
                // An escape needs two more characters: in a%4 the index is 1 and the size 3, so 1
                // + 2 < 3 fails and the whole form is refused, while a%41 passes and gives aA.
                auto byte =
                    i + 2 < s.size() ? encoding::hex_decode(s.substr(i + 1, 2)) : std::nullopt;
                if (!byte)
                    return std::nullopt;
                out += static_cast<char>((*byte)[0]);
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> fields;
    while (!body.empty()) {
        auto amp = body.find('&');
        // Splits before decoding, so %26 and %3D inside a value do not act as separators. The body
        // a=1&&b yields a with 1 and b with an empty value; the empty part between the ampersands
        // is skipped.
        auto part = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (part.empty())
            continue;
        auto eq = part.find('=');
        auto key = decode(part.substr(0, eq));
        auto value =
            decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (!key || !value)
            return std::nullopt;
        fields.emplace_back(std::move(*key), std::move(*value));
    }
    return fields;
}

// A short text a person typed: UTF-8 without control characters, 1 to `max` bytes.
bool fair_text(std::string_view s, std::size_t max) {
    if (s.empty() || s.size() > max || utf8::has_control(s))
        return false;
    for (std::size_t i = 0; i < s.size();) {
        auto c = utf8::at(s, i);
        // The replacement character passes when its own three bytes stand in the text; where the
        // decoder reports it for other bytes, the text is refused.
        if (c.code == 0xFFFD && s.substr(i, 3) != "\xEF\xBF\xBD")
            return false;
        i += c.size;
    }
    return true;
}

// The pointer refers into body, so it is valid just as long as body lives and the field is
// unchanged. Null covers both a missing field and one of another type.
const std::string *text_field(const json::Sorted &body, const char *key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get_ptr<const std::string *>() : nullptr;
}

// Drops the query, so /auth/page?login=x compares equal to /auth/page. A target that does not
// parse gives an empty path, which matches none of the endpoints.
std::string login_path_of(const HttpRequest &req) {
    auto target = boost::urls::parse_origin_form(req.target());
    return target ? std::string(target->path()) : std::string();
}

} // namespace

HttpResponse json_answer(const HttpRequest &req, http::status status, const json::Sorted &body) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = json::write(body);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// Puts the reason in the field refused, which lets a client tell it from the error field that call
// uses for a failed database.
HttpResponse refusal(const HttpRequest &req, http::status status, std::string text) {
    json::Sorted body = json::Sorted::object();
    body["refused"] = std::move(text);
    return json_answer(req, status, body);
}

// Sets the wait first, so that creating the tables waits up to five seconds for a lock held by
// another connection instead of failing at once.
db::Result<Auth> Auth::open(std::shared_ptr<db::Connection> conn, AuthOptions options) {
    if (auto r = conn->set_busy_timeout_ms(5000); !r)
        return std::unexpected(r.error());
    if (auto r = conn->exec(auth_schema); !r)
        return std::unexpected(r.error());
    return Auth(std::move(conn), std::move(options));
}

// An empty result means that the request is for another path. Failures here are answered as HTML,
// unlike in call, which answers in JSON.
std::optional<HttpResponse> Auth::page(const HttpRequest &request) {
    if (login_path_of(request) != "/auth/page")
        return std::nullopt;
    db::Result<HttpResponse> res = request.method() == http::verb::get ? show_page(request)
                                   : request.method() == http::verb::post
                                       ? finish_page(request)
                                       : html_answer(request, http::status::method_not_allowed,
                                                     "not allowed", "<p>GET or POST only.</p>");
    if (!res)
        return html_answer(request, http::status::internal_server_error, "failed",
                           "<p>The relay's database failed.</p>");
    return std::move(*res);
}

// Serves two control paths and otherwise plays scripted answers. http-next queues a status and
// body for a path, http-last tells what was last sent to it, and a request to another path is
// recorded and then answered from its queue. An empty result lets call go on with the real
// handler. The queues and recorded requests outlive a single request, hence the mutex.
std::optional<HttpResponse> Auth::test_call(const std::string &path, const HttpRequest &req) {
    if (path == "/test/http-next" || path == "/test/http-last") {
        auto body = json::parse_sorted(req.body());
        const std::string *of = body && body->is_object() ? text_field(*body, "path") : nullptr;
        if (!of)
            return refusal(req, http::status::bad_request, path + " needs a path");
        std::lock_guard lock(test_->mutex);
        if (path == "/test/http-next") {
            auto status = body->find("status");
            const std::string *text = text_field(*body, "body");
            if (status == body->end() || !status->is_number_unsigned() ||
                status->get<std::uint64_t>() < 100 || status->get<std::uint64_t>() > 599 || !text)
                return refusal(req, http::status::bad_request,
                               "/test/http-next needs a status and a body text");
            test_->next[*of].push_back(
                {static_cast<unsigned>(status->get<std::uint64_t>()), *text});
            json::Sorted ok = json::Sorted::object();
            ok["ok"] = true;
            return json_answer(req, http::status::ok, ok);
        }
        auto it = test_->last.find(*of);
        if (it == test_->last.end())
            return refusal(req, http::status::not_found, "no request to " + *of + " came yet");
        json::Sorted answer = json::Sorted::object();
        answer["method"] = std::string(it->second.method_string());
        answer["target"] = std::string(it->second.target());
        answer["body"] = it->second.body();
        json::Sorted headers = json::Sorted::object();
        // Lower-cased names give tests one spelling; of headers repeated under one name, the last
        // value stays.
        for (const auto &field : it->second)
            headers[boost::algorithm::to_lower_copy(std::string(field.name_string()))] =
                std::string(field.value());
        answer["headers"] = std::move(headers);
        return json_answer(req, http::status::ok, answer);
    }
    std::lock_guard lock(test_->mutex);
    test_->last.insert_or_assign(path, req);
    auto it = test_->next.find(path);
    if (it == test_->next.end() || it->second.empty())
        return std::nullopt;
    // Moved out before pop_front destroys the entry. Queued answers are given in the order they
    // were added, one per request.
    Scripted scripted = std::move(it->second.front());
    it->second.pop_front();
    HttpResponse res{static_cast<http::status>(scripted.status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(scripted.body);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// Picks a member function by path and runs it once the method check has passed. The test hook
// comes first, so a scripted answer replaces the real one and also skips the POST check. An empty
// result tells the caller that the path is not one of these.
std::optional<HttpResponse> Auth::call(const HttpRequest &request) {
    auto path = login_path_of(request);
    if (options_.test_ops)
        if (auto answer = test_call(path, request))
            return answer;
    db::Result<HttpResponse> (Auth::*handler)(const HttpRequest &) = nullptr;
    if (path == "/auth/start")
        handler = &Auth::start;
    else if (path == "/auth/result")
        handler = &Auth::result;
    else if (path == "/signup")
        handler = &Auth::signup;
    else if (path == "/account/delete")
        handler = &Auth::delete_account;
    else if (options_.test_ops && path == "/test/account-delete-refusal")
        handler = &Auth::refuse_next_deletion;
    else
        return std::nullopt;
    if (request.method() != http::verb::post)
        return refusal(request, http::status::method_not_allowed, path + " takes POST");
    auto res = (this->*handler)(request);
    if (!res) {
        json::Sorted body = json::Sorted::object();
        body["error"] = "the relay's database failed: " + res.error().text;
        return json_answer(request, http::status::internal_server_error, body);
    }
    return std::move(*res);
}

// Opens a login and hands back its id and page address. The caller keeps the verifier and sends
// its hash as the challenge, so that result can later recognise the same caller.
db::Result<HttpResponse> Auth::start(const HttpRequest &req) {
    auto body = json::parse_sorted(req.body());
    if (!body || !body->is_object())
        return refusal(req, http::status::bad_request, "the body is not a JSON object");
    auto *provider = text_field(*body, "provider");
    auto *challenge = text_field(*body, "challenge");
    if (!provider)
        return refusal(req, http::status::bad_request, "the start needs a provider");
    if (*provider != "google" && *provider != "github" && *provider != "test")
        return refusal(req, http::status::bad_request,
                       "unknown provider " + quoted::quote(*provider));
    if (!challenge || !is_challenge(*challenge))
        return refusal(req, http::status::bad_request,
                       "the challenge must be 43 characters of base64url");
    const auto now = now_ms();
    // Clears logins older than 15 minutes, that is 900000 ms: at now 1900000 a start at 1000000 is
    // kept and one at 999999 goes. The readers apply the same limit themselves, since old rows
    // stay until another start reaches this line.
    if (auto r = conn_->run("DELETE FROM logins WHERE started_ms < ?1", now - login_time_ms); !r)
        return std::unexpected(r.error());
    const std::string id = encoding::hex(crypto::random_bytes(16));
    json::Sorted answer = json::Sorted::object();
    answer["login"] = id;
    answer["url"] = origin_ + "/auth/page?login=" + id;

    // A test start needs no page: the subject and e-mail come with the request, the code is made
    // at once and the row is complete when it is inserted. Its port stays null, which keeps the
    // page queries from finding it.
    if (*provider == "test") {
        auto *subject = text_field(*body, "subject");
        auto *email = text_field(*body, "email");
        if (!subject || !fair_text(*subject, 256) || !email || !fair_text(*email, 254))
            return refusal(req, http::status::bad_request,
                           "a test start needs a subject and an e-mail address");
        const std::string code = new_token();
        if (auto r = conn_->run("INSERT INTO logins (id, provider, challenge, started_ms, "
                                "code_hash, subject, email) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                id, *provider, *challenge, now, token_hash(code), *subject, *email);
            !r)
            return std::unexpected(r.error());
        answer["code"] = code;
        return json_answer(req, http::status::ok, answer);
    }
    auto port = body->find("port");
    if (port == body->end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
        port->get<std::uint64_t>() > 65535)
        return refusal(req, http::status::bad_request, "the start needs a port from 1 to 65535");
    if (auto r = conn_->run("INSERT INTO logins (id, provider, challenge, port, started_ms) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)",
                            id, *provider, *challenge,
                            static_cast<std::int64_t>(port->get<std::uint64_t>()), now);
        !r)
        return std::unexpected(r.error());
    return json_answer(req, http::status::ok, answer);
}

db::Result<HttpResponse> Auth::show_page(const HttpRequest &req) {
    auto target = boost::urls::parse_origin_form(req.target());
    std::string id;
    if (target)
        if (auto it = target->params().find("login"); it != target->params().end())
            id = (*it).value;
    // Finds the login only while it is open: no code yet, a port to return to and not past its
    // time. The outer result carries a database error and the inner optional a missing row, hence
    // the two tests and the double star below.
    auto provider = conn_->query_text("SELECT provider FROM logins WHERE id = ?1 AND "
                                      "code_hash IS NULL AND port IS NOT NULL AND started_ms >= ?2",
                                      id, now_ms() - login_time_ms);
    if (!provider)
        return std::unexpected(provider.error());
    if (!*provider)
        return html_answer(req, http::status::not_found, "sign-in not found",
                           "<p>This sign-in is not known, has ended or has expired.</p>");
    const std::string name = **provider == "google" ? "Google" : "GitHub";
    return html_answer(
        req, http::status::ok, "quendal-relay sign-in",
        "<h1>Sign in (" + html_escape(name) +
            " stand-in)</h1><p>This relay signs you in as the account you name here.</p>"
            "<form method=\"post\" action=\"/auth/page\">"
            "<input type=\"hidden\" name=\"login\" value=\"" +
            html_escape(id) +
            "\"><p><label>Subject <input name=\"subject\" required maxlength=\"256\"></label></p>"
            "<p><label>E-mail <input name=\"email\" type=\"email\" required maxlength=\"254\">"
            "</label></p><p><button>Sign in</button></p></form>");
}

// Completes an open login from the posted form and sends the browser on to the waiting program
// with the code. Setting code_hash closes the login for the page, so posting the form again finds
// no row.
db::Result<HttpResponse> Auth::finish_page(const HttpRequest &req) {
    auto fields = form_fields(req.body());
    if (!fields)
        return html_answer(req, http::status::bad_request, "bad form",
                           "<p>The form is not readable.</p>");
    std::string id, subject, email;
    // Unknown fields are ignored, and of a repeated field the last value counts.
    for (const auto &[k, v] : *fields) {
        if (k == "login")
            id = v;
        else if (k == "subject")
            subject = v;
        else if (k == "email")
            email = v;
    }
    if (!fair_text(subject, 256) || !fair_text(email, 254) || email.find('@') == std::string::npos)
        return html_answer(req, http::status::bad_request, "bad form",
                           "<p>Give a subject and an e-mail address.</p>");
    auto port = conn_->query_int("SELECT port FROM logins WHERE id = ?1 AND code_hash IS NULL AND "
                                 "port IS NOT NULL AND started_ms >= ?2",
                                 id, now_ms() - login_time_ms);
    if (!port)
        return std::unexpected(port.error());
    if (!*port)
        return html_answer(req, http::status::not_found, "sign-in not found",
                           "<p>This sign-in is not known, has ended or has expired.</p>");
    const std::string code = new_token();
    if (auto r = conn_->run("UPDATE logins SET code_hash = ?2, subject = ?3, email = ?4 "
                            "WHERE id = ?1",
                            id, token_hash(code), subject, email);
        !r)
        return std::unexpected(r.error());
    // Status 303 makes the browser fetch the new address with GET instead of posting the form
    // again; a stored port of 8123 leads to that port on the browser's own machine. Neither value
    // needs escaping: the code is fresh hexadecimal, and the id has matched a stored one.
    HttpResponse res{http::status::see_other, req.version()};
    res.set(http::field::location,
            "http://127.0.0.1:" + std::to_string(**port) + "/done?code=" + code + "&login=" + id);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// Ends a login for the caller that holds the verifier. It can be asked repeatedly: while the
// sign-in is open it answers waiting and leaves the row, and afterwards it gives a session or a
// signup token. The code may be left out, but one that is sent must fit.
db::Result<HttpResponse> Auth::result(const HttpRequest &req) {
    auto body = json::parse_sorted(req.body());
    if (!body || !body->is_object())
        return refusal(req, http::status::bad_request, "the body is not a JSON object");
    auto *id = text_field(*body, "login");
    auto *verifier = text_field(*body, "verifier");
    if (!id || !verifier)
        return refusal(req, http::status::bad_request, "the result needs a login and a verifier");
    const std::string *code = nullptr;
    if (body->contains("code")) {
        code = text_field(*body, "code");
        if (!code)
            return refusal(req, http::status::bad_request, "the code must be a text");
    }
    struct Row {
        std::string provider, challenge;
        std::optional<std::string> code_hash, subject, email;
    };
    auto row = conn_->row(
        "SELECT provider, challenge, code_hash, subject, email FROM logins "
        "WHERE id = ?1 AND started_ms >= ?2",
        [](db::Statement &s) {
            return Row{s.text(0), s.text(1), s.opt_text(2), s.opt_text(3), s.opt_text(4)};
        },
        *id, now_ms() - login_time_ms);
    if (!row)
        return std::unexpected(row.error());
    json::Sorted answer = json::Sorted::object();
    // An unknown or expired login is answered with status 200 and an error text, whereas a wrong
    // verifier or code gets 403.
    if (!*row) {
        answer["error"] = "this login is not known or has expired; start again";
        return json_answer(req, http::status::ok, answer);
    }
    const Row &login = **row;
    // Checked before the state is told, so a caller without the right verifier does not learn
    // whether the sign-in is done.
    if (s256(*verifier) != login.challenge)
        return refusal(req, http::status::forbidden, "the verifier does not fit this login");
    if (code && (!login.code_hash || token_hash(*code) != *login.code_hash))
        return refusal(req, http::status::forbidden, "this code is not for this login");
    // Past this point subject and email hold values too, because both places that write code_hash
    // write them in the same statement; the dereferences below rely on that.
    if (!login.code_hash) {
        answer["waiting"] = true;
        return json_answer(req, http::status::ok, answer);
    }

    // The result is given once: the login ends here.
    auto tx = db::Transaction::immediate(*conn_);
    if (!tx)
        return std::unexpected(tx.error());
    // The deletion shares a transaction with the new session or signup row, so they take effect
    // together at the commit.
    if (auto r = conn_->run("DELETE FROM logins WHERE id = ?1", *id); !r)
        return std::unexpected(r.error());
    struct Person {
        std::string person, nickname;
        db::Bytes account_key;
    };
    auto person = conn_->row(
        "SELECT p.person, p.nickname, p.account_key FROM sign_in_subjects s "
        "JOIN people p ON p.person = s.person "
        "WHERE s.provider = ?1 AND s.subject = ?2",
        [](db::Statement &s) {
            return Person{s.text(0), s.text(1), s.blob(2)};
        },
        login.provider, *login.subject);
    if (!person)
        return std::unexpected(person.error());
    if (*person) {
        auto session = new_session((*person)->person);
        if (!session)
            return std::unexpected(session.error());
        answer["person"] = (*person)->person;
        answer["nickname"] = (*person)->nickname;
        answer["accountKey"] = encoding::hex((*person)->account_key);
        answer["session"] = *session;
    } else {
        // A sign-in without an account gets a signup token instead of a session. Provider and
        // subject wait in the signups row, so signup takes them from there and not from the
        // client.
        const std::string token = new_token();
        if (auto r = conn_->run("INSERT INTO signups (token_hash, provider, subject, email, "
                                "expires_ms) VALUES (?1, ?2, ?3, ?4, ?5)",
                                token_hash(token), login.provider, *login.subject, *login.email,
                                now_ms() + std::chrono::milliseconds(options_.signup_time).count());
            !r)
            return std::unexpected(r.error());
        answer["signup"] = token;
        answer["email"] = *login.email;
    }
    // The answer with its plain token goes out after the commit, so a client does not receive a
    // token whose row was not stored.
    if (auto r = tx->commit(); !r)
        return std::unexpected(r.error());
    return json_answer(req, http::status::ok, answer);
}

// Turns a signup token into an account and its first session. Checks of the request's form come
// before the transaction, those against the database inside it. The signup row is deleted near the
// end, so a refusal over the nickname or invitation leaves the token usable for another try until
// it expires.
db::Result<HttpResponse> Auth::signup(const HttpRequest &req) {
    auto body = json::parse_sorted(req.body());
    if (!body || !body->is_object())
        return refusal(req, http::status::bad_request, "the body is not a JSON object");
    auto *token = text_field(*body, "signup");
    auto *nickname = text_field(*body, "nickname");
    auto *key = text_field(*body, "accountKey");
    if (!token || !nickname || !key)
        return refusal(req, http::status::bad_request,
                       "the sign-up needs a signup token, a nickname and an account key");
    const std::string *invitation = nullptr;
    if (body->contains("invitation")) {
        invitation = text_field(*body, "invitation");
        if (!invitation)
            return refusal(req, http::status::bad_request, "the invitation must be a text");
    }
    if (!login::valid_nickname(*nickname))
        return refusal(req, http::status::bad_request,
                       "the nickname does not fit the rule: " + quoted::quote(*nickname));
    // The length and digit tests run before decoding, so 64 digits become the 32 bytes stored in
    // people.
    auto account_key =
        key->size() == 64 && lower_hex(*key) ? encoding::hex_decode(*key) : std::nullopt;
    if (!account_key)
        return refusal(req, http::status::bad_request,
                       "the account key must be 64 lower-case hexadecimal digits");

    const auto now = now_ms();
    auto tx = db::Transaction::immediate(*conn_);
    if (!tx)
        return std::unexpected(tx.error());
    // Rows whose time is up go first, so the lookup below needs no time condition. The immediate
    // transaction already holds the write lock, which keeps other connections from changing the
    // tables between the checks and the inserts.
    if (auto r = conn_->run("DELETE FROM signups WHERE expires_ms <= ?1", now); !r)
        return std::unexpected(r.error());
    struct Pending {
        std::string provider, subject, email;
    };
    auto pending = conn_->row(
        "SELECT provider, subject, email FROM signups WHERE token_hash = ?1",
        [](db::Statement &s) {
            return Pending{s.text(0), s.text(1), s.text(2)};
        },
        token_hash(*token));
    if (!pending)
        return std::unexpected(pending.error());
    if (!*pending) {
        // Commits although the request is refused, so that the clearing of expired rows lasts.
        if (auto r = tx->commit(); !r)
            return std::unexpected(r.error());
        return refusal(req, http::status::unauthorized,
                       "this sign-up is not known or has expired; log in again");
    }
    // An empty list means that no invitation is needed, and one sent anyway is not compared. A
    // valid one is not used up here, so several people may sign up with it.
    if (!options_.invitations.empty()) {
        if (!invitation)
            return refusal(req, http::status::forbidden, "this relay needs an invitation");
        if (std::find(options_.invitations.begin(), options_.invitations.end(), *invitation) ==
            options_.invitations.end())
            return refusal(req, http::status::forbidden, "the invitation is not valid");
    }
    // The UNIQUE column would stop a duplicate too, but as a database error with status 500;
    // asking first gives a clear 409.
    auto taken = conn_->query_int("SELECT 1 FROM people WHERE nickname = ?1", *nickname);
    if (!taken)
        return std::unexpected(taken.error());
    if (*taken)
        return refusal(req, http::status::conflict,
                       "that nickname is taken: " + quoted::quote(*nickname));
    // Two logins of the same new subject each get a signup token; once the first has made an
    // account, the second ends here.
    auto known = conn_->query_int("SELECT 1 FROM sign_in_subjects WHERE provider = ?1 AND "
                                  "subject = ?2",
                                  (*pending)->provider, (*pending)->subject);
    if (!known)
        return std::unexpected(known.error());
    if (*known)
        return refusal(req, http::status::conflict,
                       "this sign-in already has an account; log in again");

    const std::string person = encoding::hex(crypto::random_bytes(16));
    // The person goes in first because the rows in sign_in_subjects and sessions refer to it.
    if (auto r = conn_->run("INSERT INTO people (person, nickname, account_key, email) "
                            "VALUES (?1, ?2, ?3, ?4)",
                            person, *nickname, *account_key, (*pending)->email);
        !r)
        return std::unexpected(r.error());
    if (auto r = conn_->run("INSERT INTO sign_in_subjects (provider, subject, person) "
                            "VALUES (?1, ?2, ?3)",
                            (*pending)->provider, (*pending)->subject, person);
        !r)
        return std::unexpected(r.error());
    if (auto r = conn_->run("DELETE FROM signups WHERE token_hash = ?1", token_hash(*token)); !r)
        return std::unexpected(r.error());
    auto session = new_session(person);
    if (!session)
        return std::unexpected(session.error());
    if (auto r = tx->commit(); !r)
        return std::unexpected(r.error());
    json::Sorted answer = json::Sorted::object();
    answer["person"] = person;
    answer["nickname"] = *nickname;
    answer["session"] = *session;
    return json_answer(req, http::status::ok, answer);
}

// Opens no transaction of its own: both callers have one open, so the session is stored together
// with their other changes.
db::Result<std::string> Auth::new_session(std::string_view person) {
    std::string token = new_token();
    if (auto r = conn_->run("INSERT INTO sessions (token_hash, person, created_ms) "
                            "VALUES (?1, ?2, ?3)",
                            token_hash(token), person, now_ms());
        !r)
        return std::unexpected(r.error());
    return token;
}

db::Result<std::optional<std::string>> Auth::session_person(std::string_view token) {
    return conn_->query_text("SELECT person FROM sessions WHERE token_hash = ?1",
                             token_hash(token));
}

// A missing header or another scheme gives the same empty optional as an unknown token, so callers
// see one case for nobody signed in, apart from a database error. The rest of the value after the
// scheme and its space is the token: Bearer abc gives abc.
db::Result<std::optional<std::string>> Auth::bearer_person(const HttpRequest &request) {
    auto it = request.find(http::field::authorization);
    constexpr std::string_view scheme = "Bearer ";
    if (it == request.end() || !it->value().starts_with(scheme))
        return std::optional<std::string>{};
    return session_person(it->value().substr(scheme.size()));
}

} // namespace relay
