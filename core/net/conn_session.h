// A connection's session over one kind of stream and its open with the challenge sign-in.
// Included only by the units that build that kind.
#pragma once

#include "core/net/conn_open.h"
#include "core/net/fields.h"
#include "core/net/http.h"
#include "core/net/tls_client.h"
#include "core/net/ws_ops.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <future>

namespace net::conn_open {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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
using Secure = Session<TlsLayer>;

// Starts the read, write and watch tasks of an open session; built in a unit of its own per
// stream (see conn_tasks.h).
template <class S> void start_tasks(std::shared_ptr<S> s);

// Reads frames until a JSON text frame; a socket time-out comes back as Timeout with no text.
template <class S> asio::awaitable<Result<::json::Sorted>> next_frame(S &s) {
    beast::flat_buffer buf;
    for (;;) {
        auto [ec, n] = co_await net::ws::read(s.ws, buf);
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
        auto v = ::json::parse_sorted(text);
        if (!v)
            co_return std::unexpected(
                Error::protocol("a frame that is not JSON: " + v.error().bare()));
        co_return std::move(*v);
    }
}

// Sets the socket time-out to the end of this wait or of the whole open, whichever is first.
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

// GCC 12 pairs the coroutine frame's aligned allocation with the frame's own operator delete
// once both are inlined here, and warns of a mismatch that is not one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class S>
asio::awaitable<Result<void>> open_session(std::shared_ptr<S> s, WsTarget t,
                                           const OpenRequest &req) {
    constexpr bool secure = !std::is_same_v<S, Plain>;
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
    // Requests go out as soon as they are written, not after the relay's delayed ACK.
    boost::system::error_code nodelay_ec;
    tcp_layer.socket().set_option(boost::asio::ip::tcp::no_delay(true), nodelay_ec);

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
    auto uec = co_await net::ws::handshake(s->ws, res, t.host_header, t.path);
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
                                                  ::json::write(*challenge)));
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
    ::json::Sorted one = ::json::Sorted::object();
    one["identity"] = proof->first;
    one["sig"] = hex(proof->second);
    ::json::Sorted hello = ::json::Sorted::object();
    hello["t"] = "hello";
    hello["proofs"] = ::json::Sorted::array({std::move(one)});
    s->ws.text(true);
    auto [wec, wn] = co_await net::ws::write(s->ws, asio::buffer(::json::write(hello)));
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

    start_tasks(s);
    co_return Result<void>{};
}
#pragma GCC diagnostic pop

template <class S>
Result<void> run_open(TaskHandle::Runtime &rt, std::shared_ptr<S> &&s, WsTarget t,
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

// Fills in what the tasks share with the client.
template <class S> void link(S &s, const Links &links, const OpenRequest &req) {
    s.timing = req.timing;
    s.incoming = links.incoming;
    s.outgoing = links.outgoing;
    s.dead = links.dead;
}

} // namespace net::conn_open
