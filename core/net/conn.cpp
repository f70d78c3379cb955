#include "core/net/conn.h"

#include "core/net/fields.h"
#include "core/net/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <future>
#include <thread>

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- channels ----

bool IncomingChannel::send(Incoming item) {
    {
        std::lock_guard lock(mu_);
        if (!receiver_)
            return false;
        items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
}

void IncomingChannel::sender_done() {
    {
        std::lock_guard lock(mu_);
        --senders_;
    }
    cv_.notify_all();
}

void IncomingChannel::close_receiver() {
    std::lock_guard lock(mu_);
    receiver_ = false;
    items_.clear();
}

IncomingChannel::Status IncomingChannel::try_receive(Incoming &out) {
    std::lock_guard lock(mu_);
    if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        return Status::Item;
    }
    return senders_ <= 0 ? Status::Closed : Status::Empty;
}

IncomingChannel::Status IncomingChannel::receive_for(Incoming &out,
                                                     std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !items_.empty() || senders_ <= 0; });
    if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        return Status::Item;
    }
    return senders_ <= 0 ? Status::Closed : Status::Empty;
}

bool OutgoingChannel::send(std::string text) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        if (!receiver_)
            return false;
        texts_.push_back(std::move(text));
        wake = wake_;
    }
    if (wake)
        wake();
    return true;
}

void OutgoingChannel::close_sender() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        sender_ = false;
        wake = wake_;
    }
    if (wake)
        wake();
}

void OutgoingChannel::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
}

void OutgoingChannel::close_receiver() {
    std::lock_guard lock(mu_);
    receiver_ = false;
    wake_ = nullptr;
    texts_.clear();
}

std::optional<std::string> OutgoingChannel::try_receive(bool &closed) {
    std::lock_guard lock(mu_);
    closed = !sender_;
    if (texts_.empty())
        return std::nullopt;
    auto text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

// ---- tasks ----

struct TaskHandle::Runtime {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (...) {
                    // A handler threw; the tasks it belonged to are gone, the others go on.
                }
            }
        });
    }
    void stop_thread() {
        io.stop();
        if (thread.joinable())
            thread.join();
    }
    ~Runtime() { stop_thread(); }
};

TaskHandle::TaskHandle(std::unique_ptr<Runtime> r) : runtime_(std::move(r)) {}
TaskHandle::TaskHandle(TaskHandle &&) noexcept = default;
TaskHandle &TaskHandle::operator=(TaskHandle &&) noexcept = default;
TaskHandle::~TaskHandle() = default;

Tasks &Tasks::operator=(Tasks &&other) noexcept {
    if (this != &other) {
        stop();
        handles_ = std::move(other.handles_);
    }
    return *this;
}

void Tasks::stop() {
    auto handles = std::move(handles_);
    handles_.clear();
    for (auto &h : handles) {
        TaskHandle gone = std::move(h);
    }
}

// ---- the connection ----

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            std::uint32_t cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
            static constexpr std::uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min_of[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

bool is_end_of_stream(const boost::system::error_code &ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
           ec == beast::http::error::end_of_stream;
}

struct Target {
    bool tls = false;
    std::string host; // for resolving, SNI and certificate checks
    std::string port;
    std::string host_header; // host[:port] as the address gives it
    std::string path;        // path and query
};

template <class Stream> struct Session {
    std::shared_ptr<ssl::context> tls; // must outlive the stream
    websocket::stream<Stream> ws;
    Timing timing;
    std::shared_ptr<IncomingChannel> incoming;
    std::shared_ptr<OutgoingChannel> outgoing;
    std::shared_ptr<std::atomic<bool>> dead;

    // Shared by the read and write tasks (one thread): the pong count and whether the read
    // task still runs; `pong_wait` wakes the write task when either changes.
    std::uint64_t pongs = 0;
    bool reader_alive = true;
    asio::steady_timer pong_wait;
    asio::steady_timer wake;

    template <class... A>
    Session(asio::io_context &io, std::shared_ptr<ssl::context> ctx, A &&...stream_args)
        : tls(std::move(ctx)), ws(std::forward<A>(stream_args)...), pong_wait(io), wake(io) {}
};

using Plain = Session<beast::tcp_stream>;
using Secure = Session<beast::ssl_stream<beast::tcp_stream>>;

// Reads frames until a JSON text frame; a socket time-out comes back as Timeout with no text.
template <class S> asio::awaitable<Result<json::Sorted>> next_frame(S &s) {
    beast::flat_buffer buf;
    for (;;) {
        auto [ec, n] = co_await s.ws.async_read(buf, use_tuple);
        if (ec == websocket::error::closed) {
            auto r = s.ws.reason();
            std::optional<std::uint16_t> code;
            if (r.code != websocket::close_code::none)
                code = static_cast<std::uint16_t>(r.code);
            co_return std::unexpected(close_error(code, std::string(r.reason.c_str())));
        }
        if (ec == beast::error::timeout)
            co_return std::unexpected(Error::timeout({}));
        if (is_end_of_stream(ec))
            co_return std::unexpected(Error::message_error("the connection ended"));
        if (ec)
            co_return std::unexpected(Error::connection("the socket failed: " + ec.message()));
        if (!s.ws.got_text())
            co_return std::unexpected(Error::protocol("a binary frame"));
        std::string text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (text == "pong")
            continue;
        auto v = json::parse_sorted(text);
        if (!v)
            co_return std::unexpected(
                Error::protocol("a frame that is not JSON: " + v.error().message()));
        co_return std::move(*v);
    }
}

template <class S> asio::awaitable<void> read_loop(std::shared_ptr<S> s) {
    struct Sender {
        IncomingChannel &ch;
        ~Sender() { ch.sender_done(); }
    } sender{*s->incoming};
    beast::flat_buffer buf;
    for (;;) {
        auto [ec, n] = co_await s->ws.async_read(buf, use_tuple);
        if (ec == websocket::error::closed) {
            auto r = s->ws.reason();
            std::optional<std::uint16_t> code;
            if (r.code != websocket::close_code::none)
                code = static_cast<std::uint16_t>(r.code);
            s->incoming->send({Incoming::Closed{code, std::string(r.reason.c_str())}});
            break;
        }
        if (is_end_of_stream(ec)) {
            s->incoming->send({Incoming::Closed{std::nullopt, "the connection ended"}});
            break;
        }
        // The write task's own closing handshake cancels the pending read; it has already told
        // the client why.
        if (ec == asio::error::operation_aborted)
            break;
        if (ec) {
            s->incoming->send({Incoming::SocketFailed{"the socket failed: " + ec.message()}});
            break;
        }
        if (!s->ws.got_text()) {
            s->incoming->send({Incoming::SocketFailed{"a binary frame"}});
            break;
        }
        std::string text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (text == "pong") {
            ++s->pongs;
            s->pong_wait.cancel();
            continue;
        }
        auto v = json::parse_sorted(text);
        if (!v) {
            s->incoming->send(
                {Incoming::SocketFailed{"a frame that is not JSON: " + v.error().message()}});
            break;
        }
        if (!s->incoming->send({Incoming::Frame{std::move(*v)}}))
            break;
    }
    s->reader_alive = false;
    s->pong_wait.cancel();
    s->incoming->send({Incoming::Ended{}});
}

template <class S> asio::awaitable<void> write_loop(std::shared_ptr<S> s) {
    struct Ends {
        S &s;
        ~Ends() {
            s.outgoing->close_receiver();
            s.incoming->sender_done();
        }
    } ends{*s};
    std::weak_ptr<S> weak = s;
    auto ex = s->ws.get_executor();
    s->outgoing->set_wake([weak, ex] {
        asio::post(ex, [weak] {
            if (auto s = weak.lock())
                s->wake.cancel();
        });
    });

    auto next_ping = Clock::now() + s->timing.ping;
    for (;;) {
        bool closed = false;
        if (auto text = s->outgoing->try_receive(closed)) {
            s->ws.text(true);
            auto [ec, n] = co_await s->ws.async_write(asio::buffer(*text), use_tuple);
            if (ec)
                break;
            continue;
        }
        if (closed)
            break;
        if (Clock::now() >= next_ping) {
            next_ping = std::max(next_ping + s->timing.ping, Clock::now());
            const auto seen = s->pongs;
            s->ws.text(true);
            auto [ec, n] =
                co_await s->ws.async_write(asio::buffer(std::string_view("ping")), use_tuple);
            if (ec)
                break;
            const auto deadline = Clock::now() + s->timing.pong;
            bool expired = false;
            while (s->pongs == seen && s->reader_alive) {
                s->pong_wait.expires_at(deadline);
                auto [wec] = co_await s->pong_wait.async_wait(use_tuple);
                if (!wec) {
                    expired = s->pongs == seen && s->reader_alive;
                    break;
                }
            }
            if (expired) {
                s->dead->store(true);
                s->incoming->send(
                    {Incoming::SocketFailed{"no pong within 10 s; the connection is dead"}});
                break;
            }
            continue;
        }
        s->wake.expires_at(next_ping);
        co_await s->wake.async_wait(use_tuple);
    }
    // A relay that no longer answers must not hold the closing handshake open.
    beast::get_lowest_layer(s->ws).expires_after(s->timing.pong);
    co_await s->ws.async_close(websocket::close_code::normal, use_tuple);
}

// Which wait a socket time-out belongs to.
enum class Wait { Open, Challenge, Ready };

template <class S>
Wait expire(S &s, Clock::time_point phase_end, Clock::time_point open_end, Wait phase) {
    auto &tcp_layer = beast::get_lowest_layer(s.ws);
    if (open_end <= phase_end) {
        tcp_layer.expires_at(open_end);
        return Wait::Open;
    }
    tcp_layer.expires_at(phase_end);
    return phase;
}

Error timeout_error(Wait which, const std::string &base) {
    switch (which) {
    case Wait::Challenge:
        return Error::timeout("the server did not send a challenge within 10 s");
    case Wait::Ready:
        return Error::timeout("the server did not answer ready within 10 s");
    case Wait::Open:
        break;
    }
    return Error::timeout("the connection to " + base + " did not open within 30 s");
}

template <class S>
asio::awaitable<Result<void>> open_session(std::shared_ptr<S> s, Target t, const OpenRequest &req) {
    constexpr bool secure = std::is_same_v<S, Secure>;
    const auto open_end = Clock::now() + req.timing.open;
    auto failed = [&](const boost::system::error_code &ec) {
        if (ec == beast::error::timeout)
            return timeout_error(Wait::Open, req.base);
        return Error::connection("the connection to " + req.base + " failed: " + ec.message());
    };

    // TCP
    tcp::resolver resolver(s->ws.get_executor());
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
    if (rec)
        co_return std::unexpected(failed(rec));
    auto &tcp_layer = beast::get_lowest_layer(s->ws);
    tcp_layer.expires_at(open_end);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (cec)
        co_return std::unexpected(failed(cec));

    // TLS
    if constexpr (secure) {
        auto &stream = s->ws.next_layer();
        boost::system::error_code ip_ec;
        asio::ip::make_address(t.host, ip_ec);
        if (ip_ec && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
            co_return std::unexpected(failed(boost::system::error_code(
                static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category())));
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification(t.host));
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
        if (hec)
            co_return std::unexpected(failed(hec));
    }

    // The upgrade
    s->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type &r) { r.set("quendal-protocol", "1"); }));
    websocket::response_type res;
    auto [uec] = co_await s->ws.async_handshake(res, t.host_header, t.path, use_tuple);
    if (uec == websocket::error::upgrade_declined) {
        auto reason = server_reason(utf8_lossy(res.body()));
        if (res.result_int() == 426)
            co_return std::unexpected(Error::message_error("update quendal: " + reason));
        co_return std::unexpected(Error::message_error("the server refused the connection (" +
                                                       std::to_string(res.result_int()) +
                                                       "): " + reason));
    }
    if (uec)
        co_return std::unexpected(failed(uec));

    // The challenge
    auto which = expire(*s, Clock::now() + req.timing.challenge, open_end, Wait::Challenge);
    auto challenge = co_await next_frame(*s);
    if (!challenge) {
        if (challenge.error().kind() == Error::Kind::Timeout)
            co_return std::unexpected(timeout_error(which, req.base));
        co_return std::unexpected(challenge.error());
    }
    if (field(*challenge, "t") != "challenge")
        co_return std::unexpected(Error::protocol("the server did not send a challenge first: " +
                                                  json::write(*challenge)));
    const auto &nonce_text = field(*challenge, "nonce");
    if (!nonce_text.is_string())
        co_return std::unexpected(Error::protocol("the challenge has no nonce"));
    auto nonce = hex_decode(nonce_text.template get<std::string>());
    if (!nonce)
        co_return std::unexpected(Error::protocol("the challenge's nonce is not hex"));

    // The hello. The client thread waits for this coroutine, so the store is not used twice.
    auto proof = req.prove(*nonce);
    if (!proof)
        co_return std::unexpected(Error::store(proof.error()));
    json::Sorted one = json::Sorted::object();
    one["identity"] = proof->first;
    one["sig"] = hex(proof->second);
    json::Sorted hello = json::Sorted::object();
    hello["t"] = "hello";
    hello["proofs"] = json::Sorted::array({std::move(one)});
    s->ws.text(true);
    auto [wec, wn] = co_await s->ws.async_write(asio::buffer(json::write(hello)), use_tuple);
    if (wec) {
        if (wec == beast::error::timeout)
            co_return std::unexpected(failed(wec));
        co_return std::unexpected(Error::connection("sending hello failed: " + wec.message()));
    }

    // Ready
    which = expire(*s, Clock::now() + req.timing.ready, open_end, Wait::Ready);
    for (;;) {
        auto frame = co_await next_frame(*s);
        if (!frame) {
            if (frame.error().kind() == Error::Kind::Timeout)
                co_return std::unexpected(timeout_error(which, req.base));
            co_return std::unexpected(frame.error());
        }
        if (field(*frame, "t") == "ready")
            break;
    }
    tcp_layer.expires_never();

    auto ex = s->ws.get_executor();
    asio::co_spawn(ex, read_loop(s), asio::detached);
    asio::co_spawn(ex, write_loop(s), asio::detached);
    co_return Result<void>{};
}

Result<Target> parse_target(const std::string &url) {
    auto bad = [&](const std::string &why) {
        return std::unexpected(Error::connection(url + " is not a WebSocket address: " + why));
    };
    auto u = boost::urls::parse_uri(url);
    if (!u)
        return bad(u.error().message());
    Target t;
    if (u->scheme() == "wss")
        t.tls = true;
    else if (u->scheme() != "ws")
        return bad("the scheme is not ws or wss");
    if (!u->has_authority() || u->host_address().empty())
        return bad("there is no host");
    t.host = u->host_address();
    t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
    t.host_header = u->encoded_host_and_port();
    t.path = u->encoded_target();
    if (t.path.empty() || t.path[0] != '/')
        t.path.insert(0, "/");
    return t;
}

template <class S>
Result<void> run_open(TaskHandle::Runtime &rt, std::shared_ptr<S> &&s, Target t,
                      const OpenRequest &req) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto fut = done->get_future();
    asio::co_spawn(rt.io, open_session(s, std::move(t), req),
                   [done, base = req.base](std::exception_ptr e, Result<void> r) {
                       if (!e)
                           return done->set_value(std::move(r));
                       std::string what = "an unexpected failure";
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception &x) {
                           what = x.what();
                       } catch (...) {
                       }
                       done->set_value(std::unexpected(
                           Error::connection("the connection to " + base + " failed: " + what)));
                   });
    rt.start();
    auto opened = fut.get();
    if (!opened) {
        // Sockets go before their event loop; the loop must not run while they go.
        rt.stop_thread();
        s.reset();
    } else {
        // The tasks hold the session now; let the loop's thread drop this last outside hold.
        asio::post(rt.io, [s = std::move(s)] {});
    }
    return opened;
}

} // namespace

Result<Live> open_connection(const OpenRequest &req) {
    auto target = parse_target(req.url);
    if (!target)
        return std::unexpected(target.error());
    auto rt = std::make_unique<TaskHandle::Runtime>();
    auto incoming = std::make_shared<IncomingChannel>(2);
    auto outgoing = std::make_shared<OutgoingChannel>();
    auto dead = std::make_shared<std::atomic<bool>>(false);
    auto fill = [&](auto &s) {
        s->timing = req.timing;
        s->incoming = incoming;
        s->outgoing = outgoing;
        s->dead = dead;
    };
    Result<void> opened;
    if (target->tls) {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        std::string_view roots = req.roots_pem ? std::string_view(*req.roots_pem) : builtin_roots();
        ctx->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
        if (ec)
            return std::unexpected(Error::connection("the connection to " + req.base +
                                                     " failed: the root certificates could not "
                                                     "be loaded: " +
                                                     ec.message()));
        auto s = std::make_shared<Secure>(rt->io, ctx, rt->io, *ctx);
        fill(s);
        opened = run_open(*rt, std::move(s), std::move(*target), req);
    } else {
        auto s = std::make_shared<Plain>(rt->io, nullptr, rt->io);
        fill(s);
        opened = run_open(*rt, std::move(s), std::move(*target), req);
    }
    if (!opened)
        return std::unexpected(opened.error());
    return Live{std::move(outgoing), std::move(incoming), std::move(dead),
                TaskHandle(std::move(rt))};
}

} // namespace net
