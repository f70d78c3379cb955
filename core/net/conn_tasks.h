// The read, write and watch tasks of an open session. Included only by the unit that builds
// them for one kind of stream.
#pragma once

#include "core/net/conn_session.h"

#include <algorithm>

namespace net::conn_open {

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
        auto [ec, n] = co_await net::ws::read(s->ws, buf);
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
        auto v = ::json::parse_sorted(text);
        if (!v) {
            s->report({Incoming::SocketFailed{"a frame that is not JSON: " + v.error().bare()}});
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
            co_await net::ws::write_some(s->ws, fin, asio::buffer(text.data() + at, n));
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
        co_await net::ws::close(s->ws, websocket::close_code::normal);
}

template <class S> void start_tasks(std::shared_ptr<S> s) {
    auto ex = s->ws.get_executor();
    asio::co_spawn(ex, read_loop(s), asio::detached);
    asio::co_spawn(ex, write_loop(s), asio::detached);
    asio::co_spawn(ex, watch_loop(s), asio::detached);
}

} // namespace net::conn_open
