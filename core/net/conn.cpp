#include "core/net/conn.h"
#include "core/net/tls_client.h"
#include "core/net/ws_target.h"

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

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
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

std::expected<std::vector<std::string>, std::string> resolve_host(const std::string &host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0)
        return std::unexpected(std::string(::gai_strerror(rc)));
    std::vector<std::string> out;
    for (auto *a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void *bytes =
            a->ai_family == AF_INET6
                ? static_cast<const void *>(
                      &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr)
                : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            ::inet_ntop(a->ai_family, bytes, text, sizeof text))
            out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
}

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

using Target = WsTarget;

template <class Stream> struct Session : std::enable_shared_from_this<Session<Stream>> {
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
    // Bounds a closing handshake once one has begun; then the socket is shut.
    asio::steady_timer closing;
    bool closing_armed = false;
    // Bounds each piece of a frame being sent.
    asio::steady_timer write_limit;
    // Looks for a closing handshake that the websocket began by itself.
    asio::steady_timer watch;
    // Whether a task has told the client why the connection ends; later causes stay unsaid.
    bool reported = false;

    template <class... A>
    Session(asio::io_context &io, std::shared_ptr<ssl::context> ctx, A &&...stream_args)
        : tls(std::move(ctx)), ws(std::forward<A>(stream_args)...), pong_wait(io), wake(io),
          closing(io), write_limit(io), watch(io) {}

    // Sends the first reason the connection ends; false when one was sent already.
    bool report(Incoming item) {
        if (reported)
            return false;
        reported = true;
        incoming->send(std::move(item));
        return true;
    }
};

// Shuts both directions of the socket: every pending read ends (at the end of the stream) and
// every pending write fails, so a websocket operation waiting on a silent relay completes.
template <class S> void shut(S &s) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(s.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Gives a closing handshake that has begun timing.close; then shuts the socket.
template <class S> void arm_closing(S &s) {
    if (s.closing_armed)
        return;
    s.closing_armed = true;
    s.closing.expires_after(s.timing.close);
    s.closing.async_wait([weak = s.weak_from_this()](boost::system::error_code ec) {
        if (ec)
            return;
        if (auto live = weak.lock())
            shut(*live);
    });
}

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

// The close the relay sent, as the client's item.
template <class S> Incoming close_item(S &s) {
    auto r = s.ws.reason();
    std::optional<std::uint16_t> code;
    if (r.code != websocket::close_code::none)
        code = static_cast<std::uint16_t>(r.code);
    return {Incoming::Closed{code, std::string(r.reason.c_str())}};
}

template <class S> asio::awaitable<void> read_loop(std::shared_ptr<S> s) {
    struct Sender {
        IncomingChannel &ch;
        ~Sender() { ch.sender_done(); }
    } sender{*s->incoming};
    // A close frame ends the connection at once. The websocket then answers it and waits for
    // the relay to end the stream; that wait gets timing.close.
    s->ws.control_callback([raw = s.get()](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close)
            return;
        raw->report(close_item(*raw));
        arm_closing(*raw);
    });
    beast::flat_buffer buf;
    for (;;) {
        auto [ec, n] = co_await s->ws.async_read(buf, use_tuple);
        if (ec == websocket::error::closed) {
            s->report(close_item(*s));
            break;
        }
        if (is_end_of_stream(ec)) {
            s->report({Incoming::Closed{std::nullopt, "the connection ended"}});
            break;
        }
        if (ec) {
            s->report({Incoming::SocketFailed{"the socket failed: " + ec.message()}});
            break;
        }
        if (!s->ws.got_text()) {
            s->report({Incoming::SocketFailed{"a binary frame"}});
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
            s->report({Incoming::SocketFailed{"a frame that is not JSON: " + v.error().message()}});
            break;
        }
        if (!s->incoming->send({Incoming::Frame{std::move(*v)}}))
            break;
    }
    s->ws.control_callback();
    s->reader_alive = false;
    s->pong_wait.cancel();
    s->watch.cancel();
    s->incoming->send({Incoming::Ended{}});
}

// A frame that breaks the protocol (text that is not UTF-8, a frame past the size limit) makes
// the websocket begin its own closing handshake inside the pending read, with no word to its
// caller until the relay ends the stream; this watch bounds that handshake too.
template <class S> asio::awaitable<void> watch_loop(std::shared_ptr<S> s) {
    using std::chrono::milliseconds;
    const auto every = std::clamp(s->timing.close / 4, milliseconds(10), milliseconds(1000));
    while (s->reader_alive) {
        s->watch.expires_after(every);
        co_await s->watch.async_wait(use_tuple);
        if (s->reader_alive && !s->ws.is_open())
            arm_closing(*s);
    }
}

// A piece of a frame that is not sent within timing.write: the relay takes nothing more.
template <class S> void write_stalled(S &s) {
    s.dead->store(true);
    s.report({Incoming::SocketFailed{"nothing could be sent for 10 s; the connection is dead"}});
    shut(s);
}

// The largest piece of a frame sent in one go; each piece has its own time bound, so a large
// frame on a slow but moving link is not cut off.
constexpr std::size_t write_piece = 64 * 1024;

// Sends one text frame; false when the send failed or stalled.
template <class S> asio::awaitable<bool> send_frame(std::shared_ptr<S> s, std::string_view text) {
    s->ws.text(true);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(text.size() - at, write_piece);
        const bool fin = at + n == text.size();
        s->write_limit.expires_after(s->timing.write);
        s->write_limit.async_wait([weak = s->weak_from_this()](boost::system::error_code ec) {
            if (ec)
                return;
            if (auto live = weak.lock())
                write_stalled(*live);
        });
        auto [ec, sent] =
            co_await s->ws.async_write_some(fin, asio::buffer(text.data() + at, n), use_tuple);
        s->write_limit.cancel();
        if (ec)
            co_return false;
        at += n;
    } while (at < text.size());
    co_return true;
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
            if (!co_await send_frame(s, *text))
                break;
            continue;
        }
        if (closed)
            break;
        if (Clock::now() >= next_ping) {
            next_ping = std::max(next_ping + s->timing.ping, Clock::now());
            const auto seen = s->pongs;
            if (!co_await send_frame(s, "ping"))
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
                s->report({Incoming::SocketFailed{"no pong within 10 s; the connection is dead"}});
                break;
            }
            continue;
        }
        s->wake.expires_at(next_ping);
        co_await s->wake.async_wait(use_tuple);
    }
    // A relay that no longer answers must not hold the closing handshake open. When the
    // websocket is closing already (the relay's close, or a broken frame), that handshake is
    // the one under way.
    arm_closing(*s);
    if (s->ws.is_open())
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

// One look-up running on a thread of its own, which the open may stop waiting for.
struct Lookup {
    std::mutex mu;
    bool done = false;
    std::expected<std::vector<std::string>, std::string> result;
    std::function<void()> notify; // cleared once the open stops waiting
};

// The addresses of the target's host, looked up by the request's resolver (the system's by
// default) on a thread of its own: a resolver that stalls keeps its thread, not the open. An
// empty error text means the open's bound ran out first.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>>
resolve_within(asio::any_io_executor ex, const Target &t, const OpenRequest &req,
               Clock::time_point open_end) {
    using Out = std::expected<std::vector<tcp::endpoint>, std::string>;
    unsigned short port = 0;
    auto [pend, pec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    if (pec != std::errc() || pend != t.port.data() + t.port.size())
        co_return Out(std::unexpect, "the port " + t.port + " is not a port number");
    boost::system::error_code ip_ec;
    auto ip = asio::ip::make_address(t.host, ip_ec);
    if (!ip_ec)
        co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};

    auto lookup = std::make_shared<Lookup>();
    auto woken = std::make_shared<asio::steady_timer>(ex);
    woken->expires_at(open_end);
    lookup->notify = [ex, woken] { asio::post(ex, [woken] { woken->cancel(); }); };
    struct StopWaiting {
        Lookup &l;
        ~StopWaiting() {
            std::lock_guard lock(l.mu);
            l.notify = nullptr;
        }
    } stop{*lookup};
    std::thread([lookup, host = t.host, fn = req.resolve ? req.resolve : ResolveFn(resolve_host)] {
        auto found = fn(host);
        std::lock_guard lock(lookup->mu);
        lookup->result = std::move(found);
        lookup->done = true;
        if (lookup->notify)
            lookup->notify();
    }).detach();
    co_await woken->async_wait(use_tuple);

    std::lock_guard lock(lookup->mu);
    lookup->notify = nullptr;
    if (!lookup->done)
        co_return Out(std::unexpect, "");
    if (!lookup->result)
        co_return Out(std::unexpect, lookup->result.error());
    std::vector<tcp::endpoint> out;
    for (const auto &a : *lookup->result) {
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(a, ec);
        if (!ec)
            out.emplace_back(addr, port);
    }
    if (out.empty())
        co_return Out(std::unexpect, "the host " + t.host + " has no address");
    co_return out;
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

    // The name, inside the open's bound
    auto endpoints = co_await resolve_within(s->ws.get_executor(), t, req, open_end);
    if (!endpoints) {
        if (endpoints.error().empty())
            co_return std::unexpected(timeout_error(Wait::Open, req.base));
        co_return std::unexpected(
            Error::connection("the connection to " + req.base + " failed: " + endpoints.error()));
    }

    // TCP
    auto &tcp_layer = beast::get_lowest_layer(s->ws);
    tcp_layer.expires_at(open_end);
    auto [cec, ep] = co_await tcp_layer.async_connect(*endpoints, use_tuple);
    if (cec)
        co_return std::unexpected(failed(cec));

    // TLS
    if constexpr (secure) {
        auto &stream = s->ws.next_layer();
        if (auto hec = co_await tls_client_handshake(stream, t.host))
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
    asio::co_spawn(ex, watch_loop(s), asio::detached);
    co_return Result<void>{};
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
    auto target = parse_ws_target(req.url);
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
