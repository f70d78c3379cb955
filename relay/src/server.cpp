#include "relay/src/server.h"

#include "core/records/connect.h"
#include "core/records/json.h"
#include "core/records/quoted.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"
#include "relay/src/answers.h"
#include "relay/src/asks.h"
#include "relay/src/auth.h"
#include "relay/src/directory.h"
#include "relay/src/file_http.h"
#include "relay/src/file_store.h"
#include "relay/src/invites.h"
#include "relay/src/key_resets.h"
#include "relay/src/membership.h"
#include "relay/src/pair_socket.h"
#include "relay/src/pairing.h"
#include "relay/src/reports.h"
#include "relay/src/rooms.h"
#include "relay/src/settings.h"
#include "relay/src/updates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <variant>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t close_unknown_device = 4401;
constexpr auto request_time = std::chrono::seconds(30);
constexpr auto hello_time = std::chrono::seconds(10);
constexpr std::uint64_t body_limit = 1024 * 1024; // of a request read whole

std::expected<unsigned, std::string> parse_unsigned(std::string_view text, unsigned max) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > max)
        return std::unexpected("not a number up to " + std::to_string(max) + ": " +
                               quoted::quote(text));
    return v;
}

// A signed-in connection as the other connections see it: something to push frames to.
struct Pushable {
    virtual ~Pushable() = default;
    virtual void push(std::string frame) = 0;
};

struct Server {
    Options options;
    Directory directory;
    Auth auth;
    RoomLog rooms;
    SettingsStore settings;
    RequestAnswers answers;
    Invites invites;
    Membership membership;
    FileStore files;
    Reports reports;
    // The signed-in connections by identity. The relay runs on one thread.
    std::multimap<std::string, std::weak_ptr<Pushable>> live;
    // "testDrop": ops whose next request drops its connection, and whether it is carried out.
    std::map<std::string, bool> drops;
    KeyResets key_resets;
    Asks asks;
    Pairings pairings;

    PushFn pusher() {
        return [this](const std::string &identity, const std::string &frame) {
            push_to(identity, frame, nullptr);
        };
    }

    void push_to_person(const std::string &person, const std::string &frame, const Pushable *skip) {
        const std::string prefix = person + "/";
        for (auto it = live.lower_bound(prefix); it != live.end() && it->first.starts_with(prefix);
             ++it)
            if (auto conn = it->second.lock(); conn && conn.get() != skip)
                conn->push(frame);
    }

    void push_to(const std::string &identity, const std::string &frame, const Pushable *skip) {
        auto [from, to] = live.equal_range(identity);
        for (auto it = from; it != to; ++it)
            if (auto conn = it->second.lock(); conn && conn.get() != skip)
                conn->push(frame);
    }
};

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string reply_text(std::uint64_t id, json::Sorted fields) {
    fields["t"] = "re";
    fields["id"] = id;
    return json::write(fields);
}

// One signed-in connection: its websocket and the queue of what it sends.
template <class Stream> struct Conn : Pushable, std::enable_shared_from_this<Conn<Stream>> {
    struct Close {
        websocket::close_reason reason;
    };
    using Out = std::variant<std::string, Close>;

    websocket::stream<Stream> ws;
    std::shared_ptr<Server> server;
    std::string identity;
    std::deque<Out> queue;
    bool writing = false;
    bool muted = false;
    bool drop_reply = false; // the next reply drops the connection instead ("testDrop")

    Conn(websocket::stream<Stream> &&s, std::shared_ptr<Server> srv, std::string id)
        : ws(std::move(s)), server(std::move(srv)), identity(std::move(id)) {}

    void send(Out out) {
        queue.push_back(std::move(out));
        if (writing)
            return;
        writing = true;
        asio::co_spawn(ws.get_executor(), drain(this->shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> drain(std::shared_ptr<Conn> self) {
        while (!self->queue.empty()) {
            auto out = std::move(self->queue.front());
            self->queue.pop_front();
            boost::system::error_code ec;
            if (auto *text = std::get_if<std::string>(&out)) {
                self->ws.text(true);
                std::tie(ec, std::ignore) =
                    co_await self->ws.async_write(asio::buffer(*text), use_tuple);
            } else {
                std::tie(ec) =
                    co_await self->ws.async_close(std::get<Close>(out).reason, use_tuple);
            }
            if (ec) {
                self->queue.clear();
                break;
            }
        }
        self->writing = false;
    }

    void push(std::string frame) override { send(std::move(frame)); }
    void reply(std::uint64_t id, json::Sorted fields) {
        if (drop_reply)
            return drop();
        send(reply_text(id, std::move(fields)));
    }
    // Ends the connection at once, as a broken network would: no close frame, no reply.
    void drop() {
        queue.clear();
        boost::system::error_code ec;
        auto &socket = beast::get_lowest_layer(ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
    void refuse(std::uint64_t id, std::string err) {
        json::Sorted f = json::Sorted::object();
        f["err"] = std::move(err);
        reply(id, std::move(f));
    }

    // The test requests, only with --test-ops.
    bool test_op(const std::string &op, std::uint64_t id, const json::Sorted &frame) {
        json::Sorted ok = json::Sorted::object();
        ok["ok"] = true;
        if (op == "testPush") {
            auto it = frame.find("frames");
            if (it == frame.end() || !it->is_array()) {
                refuse(id, "testPush needs a list of frames");
                return true;
            }
            for (const auto &f : *it)
                send(f.is_string() ? f.get<std::string>() : json::write(f));
            reply(id, ok);
        } else if (op == "testDelay") {
            auto it = frame.find("ms");
            auto ms = it != frame.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
            asio::co_spawn(ws.get_executor(), delayed(this->shared_from_this(), id, ms),
                           asio::detached);
        } else if (op == "testDrop") {
            auto it = frame.find("op");
            if (it == frame.end() || !it->is_string()) {
                refuse(id, "testDrop needs an op");
                return true;
            }
            server->drops.insert_or_assign(it->get<std::string>(), frame.value("handled", false));
            reply(id, ok);
        } else if (op == "testMute") {
            muted = true;
            reply(id, ok);
        } else if (op == "testClose") {
            auto code = frame.value("code", 1000u);
            send(Close{websocket::close_reason(static_cast<websocket::close_code>(code),
                                               frame.value("reason", std::string()))});
        } else {
            return false;
        }
        return true;
    }

    static asio::awaitable<void> delayed(std::shared_ptr<Conn> self, std::uint64_t id,
                                         std::uint64_t ms) {
        asio::steady_timer t(self->ws.get_executor(), std::chrono::milliseconds(ms));
        co_await t.async_wait(use_tuple);
        json::Sorted ok = json::Sorted::object();
        ok["ok"] = true;
        self->reply(id, ok);
    }

    void request(const json::Sorted &frame) {
        auto id_it = frame.find("id");
        auto t_it = frame.find("t");
        if (id_it == frame.end() || !id_it->is_number_unsigned() ||
            id_it->get<std::uint64_t>() == 0 || t_it == frame.end() || !t_it->is_string()) {
            json::Sorted push = json::Sorted::object();
            push["t"] = "error";
            push["err"] = "a request needs a text \"t\" and a positive whole number \"id\"";
            send(json::write(push));
            return;
        }
        const auto id = id_it->get<std::uint64_t>();
        const auto op = t_it->get<std::string>();
        if (server->options.test_ops && test_op(op, id, frame))
            return;
        if (server->options.test_ops && !op.starts_with("test"))
            server->rooms.note_last(op, frame);
        if (auto dropped = server->drops.find(op); dropped != server->drops.end()) {
            const bool handled = dropped->second;
            server->drops.erase(dropped);
            if (!handled)
                return drop();
            drop_reply = true;
        }
        if (server->options.test_ops)
            if (auto scripted = server->rooms.scripted_answer(op)) {
                reply(id, std::move(*scripted));
                return;
            }
        if (auto answer = server->pairings.handle(identity, op, frame, server->pusher(),
                                                  Pairings::Clock::now())) {
            reply(id, std::move(*answer));
            return;
        }
        if (auto answer = server->directory.handle(identity, op, frame, server->options.test_ops)) {
            reply(id, std::move(*answer));
            return;
        }
        auto answer = server->settings.handle(identity, op, frame, server->options.test_ops);
        if (!answer)
            answer = server->answers.handle(identity, op, frame, server->options.test_ops);
        if (!answer)
            answer = server->asks.handle(identity, op, frame);
        if (!answer)
            answer = server->invites.handle(identity, op, frame, server->options.test_ops,
                                            server->auth.origin(), now_ms());
        if (!answer)
            answer = server->membership.handle(identity, op, frame, server->options.test_ops);
        if (!answer)
            answer = server->files.handle(identity, op, frame, server->options.test_ops, now_ms());
        if (!answer)
            answer = server->reports.handle(identity, op, frame, now_ms());
        if (!answer)
            answer = server->rooms.handle(identity, op, frame, server->options.test_ops, now_ms());
        if (!answer)
            answer =
                server->key_resets.handle(identity, op, frame, server->options.test_ops, now_ms());
        if (answer) {
            reply(id, std::move(answer->reply));
            for (const auto &push : answer->pushes) {
                for (const auto &to : push.to)
                    server->push_to(to, push.frame, this);
                if (!push.person.empty())
                    server->push_to_person(push.person, push.frame, this);
            }
            return;
        }
        refuse(id, "unknown request " + quoted::quote(op));
    }

    static asio::awaitable<void> serve(std::shared_ptr<Conn> self) {
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await self->ws.async_read(buf, use_tuple);
            if (ec)
                break;
            std::string text = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            if (!self->ws.got_text()) {
                self->send(Close{websocket::close_reason(websocket::close_code::unknown_data,
                                                         "frames are text")});
                break;
            }
            if (text == "ping") {
                if (!self->muted)
                    self->send(std::string("pong"));
                continue;
            }
            auto frame = json::parse_sorted(text);
            if (!frame || !frame->is_object()) {
                self->send(Close{websocket::close_reason(websocket::close_code::bad_payload,
                                                         "a frame that is not a JSON object")});
                break;
            }
            self->request(*frame);
        }
    }
};

template <class Stream>
asio::awaitable<void> respond(Stream &stream, const http::request<http::string_body> &req,
                              http::status status, std::string key, std::string text) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    json::Sorted body = json::Sorted::object();
    body[key] = std::move(text);
    res.body() = json::write(body);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, use_tuple);
}

// The challenge sign-in on an accepted websocket; then the connection's requests.
template <class Stream>
asio::awaitable<void> sign_in(std::shared_ptr<Server> server, websocket::stream<Stream> ws,
                              std::string identity) {
    auto close = [&](std::uint16_t code, std::string reason) -> asio::awaitable<void> {
        co_await ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(code), reason), use_tuple);
    };
    const auto nonce = crypto::random_bytes(connect_proof::nonce_size);
    json::Sorted challenge = json::Sorted::object();
    challenge["t"] = "challenge";
    challenge["nonce"] = encoding::hex(nonce);
    std::vector<std::string> first = server->options.test_first;
    if (!server->options.test_no_challenge)
        first.push_back(json::write(challenge));
    for (const auto &text : first) {
        ws.text(true);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(text), use_tuple);
        if (wec)
            co_return;
    }

    beast::get_lowest_layer(ws).expires_after(hello_time);
    beast::flat_buffer buf;
    auto [rec, rn] = co_await ws.async_read(buf, use_tuple);
    if (rec)
        co_return;
    auto hello = json::parse_sorted(beast::buffers_to_string(buf.data()));
    if (!hello || !hello->is_object() || hello->value("t", json::Sorted()) != "hello")
        co_return co_await close(websocket::close_code::policy_error, "expected a hello");
    auto proofs = hello->value("proofs", json::Sorted());
    if (!proofs.is_array() || proofs.size() != 1 || !proofs[0].is_object())
        co_return co_await close(websocket::close_code::policy_error,
                                 "a hello holds exactly one proof");
    const auto &proof = proofs[0];
    auto proof_id = proof.value("identity", json::Sorted());
    auto sig_text = proof.value("sig", json::Sorted());
    if (!proof_id.is_string() || proof_id.get<std::string>() != identity)
        co_return co_await close(close_unknown_device,
                                 "the proof is not for " + quoted::quote(identity));
    auto key = server->directory.device_key(identity);
    if (!key)
        co_return co_await close(websocket::close_code::internal_error, key.error().text);
    if (!*key)
        co_return co_await close(close_unknown_device, "unknown device");
    auto sig =
        sig_text.is_string() ? encoding::hex_decode(sig_text.get<std::string>()) : std::nullopt;
    if (!sig || !connect_proof::verify(**key, identity, nonce, *sig))
        co_return co_await close(close_unknown_device, "the connect proof does not check out");

    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto conn = std::make_shared<Conn<Stream>>(std::move(ws), server, identity);
    json::Sorted ready = json::Sorted::object();
    ready["t"] = "ready";
    if (!server->options.test_no_ready) {
        conn->send(json::write(ready));
        for (auto &welcome : server->membership.waiting_welcomes(identity))
            conn->send(std::move(welcome));
    }
    auto registered = server->live.emplace(identity, conn);
    co_await Conn<Stream>::serve(conn);
    server->live.erase(registered);
}

// The pairing socket of a new device: the person's bearer session, an open pairing not yet
// joined, then the socket's frames.
template <class Stream>
asio::awaitable<void> serve_pairing(std::shared_ptr<Server> server, Stream stream,
                                    const http::request<http::string_body> &req,
                                    const boost::urls::url_view &target) {
    if (!websocket::is_upgrade(req))
        co_return co_await respond(stream, req, http::status::bad_request, "refused",
                                   "the pairing socket needs a websocket upgrade");
    auto param = [&](std::string_view name) -> std::string {
        auto it = target.params().find(name);
        return it == target.params().end() ? std::string() : std::string((*it).value);
    };
    const std::string person = param("person"), pairing = param("pairing");
    if (person.empty() || pairing.empty())
        co_return co_await respond(stream, req, http::status::bad_request, "refused",
                                   "the pairing socket needs a person and a pairing");
    auto session = server->auth.bearer_person(req);
    if (!session)
        co_return co_await respond(stream, req, http::status::internal_server_error, "refused",
                                   session.error().text);
    if (!*session)
        co_return co_await respond(stream, req, http::status::unauthorized, "refused",
                                   "no session");
    if (**session != person)
        co_return co_await respond(stream, req, http::status::forbidden, "refused",
                                   "the session is not of this person");
    if (auto refused = server->pairings.join_refusal(person, pairing, Pairings::Clock::now()))
        co_return co_await respond(stream, req,
                                   *refused == "no such pairing" ? http::status::not_found
                                                                 : http::status::conflict,
                                   "refused", *refused);
    websocket::stream<Stream> ws(std::move(stream));
    beast::get_lowest_layer(ws).expires_never();
    auto [aec] = co_await ws.async_accept(req, use_tuple);
    if (aec)
        co_return;
    auto socket = std::make_shared<PairSocket<Stream>>(std::move(ws));
    co_await PairSocket<Stream>::serve(socket, server->pairings, server->pusher(), person, pairing,
                                       server);
}

// One HTTP request on a fresh connection: the websocket upgrade of the connection socket, or a
// plain call (none is served yet).
template <class Stream>
asio::awaitable<void> handle(std::shared_ptr<Server> server, Stream stream) {
    beast::get_lowest_layer(stream).expires_after(request_time);
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> head;
    // File bodies are streamed, not read whole, and have no limit here; other bodies keep one.
    head.body_limit(boost::none);
    if (auto [hec, hn] = co_await http::async_read_header(stream, buf, head, use_tuple); hec)
        co_return;
    if (is_update_target(head.get().target()))
        co_return co_await serve_update_call(server->options.updates_dir, server->auth.origin(),
                                             stream, head);
    if (is_file_target(head.get().target()))
        co_return co_await serve_file_call(server->files, stream, buf, head,
                                           server->options.min_protocol);
    if (head.content_length().value_or(0) > body_limit)
        co_return;
    http::request_parser<http::string_body> whole(std::move(head));
    whole.body_limit(body_limit);
    auto [ec, n] = co_await http::async_read(stream, buf, whole, use_tuple);
    if (ec)
        co_return;
    http::request<http::string_body> req = whole.release();

    // The sign-in page is opened by a browser, which sends no protocol header.
    if (auto page = server->auth.page(req)) {
        co_await http::async_write(stream, *page, use_tuple);
        co_return;
    }
    auto version_header = req.find("quendal-protocol");
    if (version_header == req.end())
        co_return co_await respond(stream, req, http::status::upgrade_required, "refused",
                                   "the quendal-protocol header is missing");
    auto version = parse_unsigned(version_header->value(), 1'000'000);
    if (!version)
        co_return co_await respond(stream, req, http::status::bad_request, "refused",
                                   "the quendal-protocol header is " + version.error());
    if (*version < server->options.min_protocol)
        co_return co_await respond(stream, req, http::status::upgrade_required, "refused",
                                   "version " + std::to_string(*version) + " is too old");

    if (auto answer = server->auth.call(req)) {
        co_await http::async_write(stream, *answer, use_tuple);
        co_return;
    }
    auto target = boost::urls::parse_origin_form(req.target());
    if (target && target->path() == "/devices") {
        if (req.method() != http::verb::post)
            co_return co_await respond(stream, req, http::status::method_not_allowed, "refused",
                                       "/devices takes POST");
        auto person = server->auth.bearer_person(req);
        if (!person)
            co_return co_await respond(stream, req, http::status::internal_server_error, "refused",
                                       person.error().text);
        if (!*person)
            co_return co_await respond(stream, req, http::status::unauthorized, "refused",
                                       "no session");
        auto entry = json::parse_sorted(req.body());
        if (!entry || !entry->is_object())
            co_return co_await respond(stream, req, http::status::bad_request, "refused",
                                       "the device entry is not a JSON object");
        auto refused = server->directory.publish(**person, *entry);
        if (!refused)
            co_return co_await respond(stream, req, http::status::internal_server_error, "refused",
                                       refused.error().text);
        if (*refused)
            co_return co_await respond(stream, req, http::status::forbidden, "refused", **refused);
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"ok":true})";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, use_tuple);
        co_return;
    }
    if (target && target->path() == "/account/reset") {
        auto answer = server->key_resets.reset(server->auth, req, now_ms());
        co_await http::async_write(stream, answer, use_tuple);
        co_return;
    }
    if (server->options.test_ops && target && target->path() == "/test/account-reset-refusal") {
        auto answer = server->key_resets.refuse_next(req);
        co_await http::async_write(stream, answer, use_tuple);
        co_return;
    }
    if (target && target->path() == "/pair")
        co_return co_await serve_pairing(server, std::move(stream), req, *target);
    if (!target || target->path() != "/connect")
        co_return co_await respond(stream, req, http::status::not_found, "error", "not found");
    if (!websocket::is_upgrade(req))
        co_return co_await respond(stream, req, http::status::bad_request, "refused",
                                   "the connection socket needs a websocket upgrade");
    auto it = target->params().find("identity");
    if (it == target->params().end() || (*it).value.empty())
        co_return co_await respond(stream, req, http::status::bad_request, "refused",
                                   "the connection socket needs an identity");
    std::string identity = (*it).value;

    websocket::stream<Stream> ws(std::move(stream));
    auto [aec] = co_await ws.async_accept(req, use_tuple);
    if (aec)
        co_return;
    co_await sign_in(server, std::move(ws), std::move(identity));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server, tcp::acceptor &acceptor,
                                  ssl::context *tls) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return;
            continue;
        }
        auto ex = acceptor.get_executor();
        if (!tls) {
            asio::co_spawn(ex, handle(server, beast::tcp_stream(std::move(socket))),
                           asio::detached);
            continue;
        }
        asio::co_spawn(
            ex,
            [server, tls, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *tls);
                beast::get_lowest_layer(stream).expires_after(request_time);
                auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
                if (hec)
                    co_return;
                co_await handle(server, std::move(stream));
            },
            asio::detached);
    }
}

// A fresh folder in the system's temporary folder, removed with everything in it when dropped.
struct TempFolder {
    std::filesystem::path path;
    static std::expected<TempFolder, std::string> make() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quendal-relay-files-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return std::unexpected(std::string("a temporary folder of files could not be made"));
        return TempFolder{pattern};
    }
    TempFolder(std::filesystem::path p) : path(std::move(p)) {}
    TempFolder(TempFolder &&o) noexcept : path(std::move(o.path)) { o.path.clear(); }
    TempFolder(const TempFolder &) = delete;
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

} // namespace

std::expected<Options, std::string> parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::expected<std::string_view, std::string> {
            if (i + 1 >= argc)
                return std::unexpected(std::string(arg) + " needs a value");
            return std::string_view(argv[++i]);
        };
        if (arg == "--test-ops" || arg == "--test-no-challenge" || arg == "--test-no-ready") {
            (arg == "--test-ops"            ? o.test_ops
             : arg == "--test-no-challenge" ? o.test_no_challenge
                                            : o.test_no_ready) = true;
            continue;
        }
        auto v = value();
        if (!v)
            return std::unexpected(v.error());
        if (arg == "--port") {
            auto port = parse_unsigned(*v, 65535);
            if (!port)
                return std::unexpected("--port: " + port.error());
            o.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--db") {
            o.db = std::string(*v);
        } else if (arg == "--device") {
            auto eq = v->find('=');
            if (eq == std::string_view::npos)
                return std::unexpected("--device takes identity=hex key, not " + quoted::quote(*v));
            auto key = encoding::hex_decode(v->substr(eq + 1));
            if (!key || key->size() != crypto::ed25519_public_size)
                return std::unexpected("--device: the key is not 64 hex digits: " +
                                       quoted::quote(v->substr(eq + 1)));
            o.devices.emplace_back(std::string(v->substr(0, eq)), std::move(*key));
        } else if (arg == "--signup-seconds") {
            auto seconds = parse_unsigned(*v, 1'000'000);
            if (!seconds)
                return std::unexpected("--signup-seconds: " + seconds.error());
            o.auth.signup_time = std::chrono::seconds(*seconds);
        } else if (arg == "--updates") {
            o.updates_dir = std::string(*v);
        } else if (arg == "--files") {
            o.files_dir = std::string(*v);
        } else if (arg == "--max-file-bytes") {
            std::uint64_t max = 0;
            auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), max);
            if (v->empty() || ec != std::errc() || end != v->data() + v->size())
                return std::unexpected("--max-file-bytes: not a whole number: " +
                                       quoted::quote(*v));
            o.max_file_bytes = max;
        } else if (arg == "--invitation") {
            o.auth.invitations.emplace_back(*v);
        } else if (arg == "--test-first") {
            o.test_first.emplace_back(*v);
        } else if (arg == "--tls-cert") {
            o.tls_cert = std::string(*v);
        } else if (arg == "--tls-key") {
            o.tls_key = std::string(*v);
        } else if (arg == "--min-protocol") {
            auto m = parse_unsigned(*v, 1'000'000);
            if (!m)
                return std::unexpected("--min-protocol: " + m.error());
            o.min_protocol = *m;
        } else {
            return std::unexpected("unknown option " + quoted::quote(arg));
        }
    }
    if (o.tls_cert.has_value() != o.tls_key.has_value())
        return std::unexpected("--tls-cert and --tls-key go together");
    o.auth.test_ops = o.test_ops;
    return o;
}

std::expected<void, std::string> run(const Options &options,
                                     const std::function<void(std::uint16_t)> &listening) {
    auto conn = db::Connection::open(options.db, true);
    if (!conn)
        return std::unexpected("the database " + options.db.string() +
                               " could not be opened: " + conn.error().text);
    auto shared = std::make_shared<db::Connection>(std::move(*conn));
    auto directory = Directory::open(shared);
    if (!directory)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + directory.error().text);
    for (const auto &[identity, key] : options.devices)
        if (auto r = directory->put_device(identity, key); !r)
            return std::unexpected("the device " + identity +
                                   " could not be stored: " + r.error().text);
    auto auth = Auth::open(shared, options.auth);
    if (!auth)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + auth.error().text);
    auto rooms = RoomLog::open(shared);
    if (!rooms)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + rooms.error().text);
    auto settings = SettingsStore::open(shared);
    if (!settings)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + settings.error().text);
    auto answers = RequestAnswers::open(shared);
    if (!answers)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + answers.error().text);
    auto membership = Membership::open(shared);
    if (!membership)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + membership.error().text);
    std::filesystem::path files_dir;
    std::optional<TempFolder> temp_files;
    if (options.files_dir) {
        files_dir = *options.files_dir;
    } else if (options.db == ":memory:") {
        auto made = TempFolder::make();
        if (!made)
            return std::unexpected(made.error());
        temp_files.emplace(std::move(*made));
        files_dir = temp_files->path;
    } else {
        files_dir = options.db.string() + ".files";
    }
    auto key_resets = KeyResets::open(shared);
    if (!key_resets)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + key_resets.error().text);
    auto files = FileStore::open(shared, files_dir, options.max_file_bytes);
    if (!files)
        return std::unexpected("the folder of files " + files_dir.string() +
                               " could not be set up: " + files.error().text);
    auto reports = Reports::open(shared);
    if (!reports)
        return std::unexpected("the database " + options.db.string() +
                               " could not be set up: " + reports.error().text);
    auto server = std::make_shared<Server>(Server{options,
                                                  std::move(*directory),
                                                  std::move(*auth),
                                                  std::move(*rooms),
                                                  std::move(*settings),
                                                  std::move(*answers),
                                                  Invites{},
                                                  std::move(*membership),
                                                  std::move(*files),
                                                  std::move(*reports),
                                                  {},
                                                  {},
                                                  std::move(*key_resets),
                                                  Asks{},
                                                  Pairings{}});

    asio::io_context io{1};
    std::optional<ssl::context> tls;
    if (options.tls_cert) {
        tls.emplace(ssl::context::tls_server);
        boost::system::error_code ec;
        tls->use_certificate_chain_file(options.tls_cert->string(), ec);
        if (!ec)
            tls->use_private_key_file(options.tls_key->string(), ssl::context::pem, ec);
        if (ec)
            return std::unexpected("the TLS certificate or key could not be read: " + ec.message());
    }
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected("listening on 127.0.0.1 failed: " + ec.message());

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &, int) { io.stop(); });
    asio::co_spawn(io, accept_loop(server, acceptor, tls ? &*tls : nullptr), asio::detached);
    server->auth.set_origin(std::string(tls ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    listening(acceptor.local_endpoint().port());
    for (;;) {
        try {
            io.run();
            return {};
        } catch (const std::exception &) {
            // One connection's handler failed; the others go on.
        }
    }
}

} // namespace relay
