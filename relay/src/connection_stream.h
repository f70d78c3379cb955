// The connection socket "/connect?identity=" over one kind of stream: the upgrade, the
// challenge sign-in, then the connection's frames and the queue of what it sends. Included only
// by the unit that serves that kind of stream.
#pragma once

#include "core/net/ws_ops.h"
#include "core/records/connect.h"
#include "core/records/json.h"
#include "core/records/quoted.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"
#include "relay/src/server_state.h"
#include "relay/src/signed_in.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <memory>
#include <variant>

namespace relay::connection_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Used when the proof names another identity, when no key is stored for the device, and when the
// signature fails.
inline constexpr std::uint16_t close_unknown_device = 4401;
inline constexpr auto hello_time = std::chrono::seconds(10);

// One signed-in connection: its websocket and the queue of what it sends.
template <class Stream> struct Conn : SignedIn, std::enable_shared_from_this<Conn<Stream>> {
    // A close waits in the same queue as the texts, so what was queued before it goes out first.
    struct Close {
        websocket::close_reason reason;
    };
    using Out = std::variant<std::string, Close>;

    websocket::stream<Stream> ws;
    std::deque<Out> queue;
    // True while a drain() runs. A websocket takes one text write at a time, so send() starts a
    // drain only when none is running.
    bool writing = false;

    Conn(websocket::stream<Stream> &&s, std::shared_ptr<Server> srv, std::string id)
        : SignedIn(std::move(srv), std::move(id)), ws(std::move(s)) {}

    void send(Out out) {
        queue.push_back(std::move(out));
        if (writing)
            return;
        writing = true;
        asio::co_spawn(ws.get_executor(), drain(this->shared_from_this()), asio::detached);
    }

    // Holds the connection by shared pointer, so queued output can still go out after serve() has
    // returned.
    static asio::awaitable<void> drain(std::shared_ptr<Conn> self) {
        while (!self->queue.empty()) {
            // Taken out of the queue before the await, because send() may add to the queue and
            // drop() may clear it while the write is suspended.
            auto out = std::move(self->queue.front());
            self->queue.pop_front();
            boost::system::error_code ec;
            if (auto *text = std::get_if<std::string>(&out)) {
                self->ws.text(true);
                std::tie(ec, std::ignore) = co_await net::ws::write(self->ws, asio::buffer(*text));
            } else {
                ec = co_await net::ws::close(self->ws, std::get<Close>(out).reason);
            }
            if (ec) {
                self->queue.clear();
                break;
            }
        }
        // Nothing is awaited between finding the queue empty and this line, so on the relay's one
        // thread no send() can slip in between and be left without a drain.
        self->writing = false;
    }

    void send_text(std::string text) override { send(std::move(text)); }
    void send_close(std::uint16_t code, std::string reason) override {
        send(Close{
            websocket::close_reason(static_cast<websocket::close_code>(code), std::move(reason))});
    }
    // Ends the TCP connection without a websocket close. The read pending in serve() then fails
    // and ends its loop; errors are ignored, as the socket may already be closed.
    void drop() override {
        queue.clear();
        boost::system::error_code ec;
        auto &socket = beast::get_lowest_layer(ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
    // Weak, so whoever keeps it does not keep the connection alive.
    std::weak_ptr<SignedIn> weak_self() override {
        return std::static_pointer_cast<SignedIn>(this->shared_from_this());
    }
    void reply_after(std::uint64_t id, std::uint64_t ms) override {
        asio::co_spawn(ws.get_executor(), delayed(this->shared_from_this(), id, ms),
                       asio::detached);
    }

    void send_text_after(std::string text, std::uint64_t ms) override {
        asio::co_spawn(ws.get_executor(), late(this->shared_from_this(), std::move(text), ms),
                       asio::detached);
    }

    // The connection is held until the timer ends. If the peer has gone by then, the write fails
    // and drain() clears the queue.
    static asio::awaitable<void> late(std::shared_ptr<Conn> self, std::string text,
                                      std::uint64_t ms) {
        asio::steady_timer t(self->ws.get_executor(), std::chrono::milliseconds(ms));
        co_await t.async_wait(use_tuple);
        self->send(std::move(text));
    }

    static asio::awaitable<void> delayed(std::shared_ptr<Conn> self, std::uint64_t id,
                                         std::uint64_t ms) {
        asio::steady_timer t(self->ws.get_executor(), std::chrono::milliseconds(ms));
        co_await t.async_wait(use_tuple);
        ::json::Sorted ok = ::json::Sorted::object();
        ok["ok"] = true;
        self->reply(id, ok);
    }

    // Runs until a read fails or a frame breaks the rules. In the second case the close is only
    // queued here, and the drain that send() started delivers it.
    static asio::awaitable<void> serve(std::shared_ptr<Conn> self) {
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await net::ws::read(self->ws, buf);
            if (ec)
                break;
            std::string text = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            if (!self->ws.got_text()) {
                self->send(Close{websocket::close_reason(websocket::close_code::unknown_data,
                                                         "frames are text")});
                break;
            }
            // Checked before parsing, since a bare ping is not JSON. A muted connection gets no
            // pong but stays open.
            if (text == "ping") {
                if (!self->muted())
                    self->send(std::string("pong"));
                continue;
            }
            auto frame = ::json::parse_sorted(text);
            if (!frame || !frame->is_object()) {
                self->send(Close{websocket::close_reason(websocket::close_code::bad_payload,
                                                         "a frame that is not a JSON object")});
                break;
            }
            self->request(*frame);
        }
    }
};

// The challenge sign-in on an accepted websocket; then the connection's requests.
template <class Stream>
asio::awaitable<void> sign_in(std::shared_ptr<Server> server, websocket::stream<Stream> ws,
                              std::string identity) {
    // Refers to the local ws, so it can be used only until ws is moved into the Conn below.
    auto close = [&](std::uint16_t code, std::string reason) -> asio::awaitable<void> {
        co_await net::ws::close(
            ws, websocket::close_reason(static_cast<websocket::close_code>(code), reason));
    };
    // Fresh for each connection and kept for the check below, so a signature made for an earlier
    // challenge does not fit this one.
    const auto nonce = crypto::random_bytes(connect_proof::nonce_size);
    ::json::Sorted challenge = ::json::Sorted::object();
    challenge["t"] = "challenge";
    challenge["nonce"] = encoding::hex(nonce);
    // The test texts go out ahead of the challenge, or in place of it when the challenge is
    // switched off.
    std::vector<std::string> first = server->options.test_first;
    if (!server->options.test_no_challenge)
        first.push_back(::json::write(challenge));
    for (const auto &text : first) {
        ws.text(true);
        auto [wec, wn] = co_await net::ws::write(ws, asio::buffer(text));
        if (wec)
            co_return;
    }

    // Bounds the wait for the hello. When the time runs out the read fails and the connection ends
    // without a close frame.
    beast::get_lowest_layer(ws).expires_after(hello_time);
    beast::flat_buffer buf;
    auto [rec, rn] = co_await net::ws::read(ws, buf);
    if (rec)
        co_return;
    auto hello = ::json::parse_sorted(beast::buffers_to_string(buf.data()));
    // A hello without "t" reads as null, which differs from "hello" and is refused like a wrong
    // one.
    if (!hello || !hello->is_object() || hello->value("t", ::json::Sorted()) != "hello")
        co_return co_await close(websocket::close_code::policy_error, "expected a hello");
    auto proofs = hello->value("proofs", ::json::Sorted());
    if (!proofs.is_array() || proofs.size() != 1 || !proofs[0].is_object())
        co_return co_await close(websocket::close_code::policy_error,
                                 "a hello holds exactly one proof");
    const auto &proof = proofs[0];
    auto proof_id = proof.value("identity", ::json::Sorted());
    auto sig_text = proof.value("sig", ::json::Sorted());
    // The identity asked for at connect must be the one proved, as the key lookup and everything
    // after it use that identity.
    if (!proof_id.is_string() || proof_id.get<std::string>() != identity)
        co_return co_await close(close_unknown_device,
                                 "the proof is not for " + quoted::quote(identity));
    // Two layers: an error means the database failed, while an empty value means no key is stored
    // for this identity.
    auto key = server->directory.device_key(identity);
    if (!key)
        co_return co_await close(websocket::close_code::internal_error, key.error().text);
    if (!*key) {
        // A device of an account that was started over is told so, not that it is unknown.
        auto out = server->key_resets.signed_out(identity);
        if (!out)
            co_return co_await close(websocket::close_code::internal_error, out.error().text);
        co_return co_await close(close_unknown_device,
                                 *out ? "this computer was signed out of your account"
                                      : "unknown device");
    }
    // A signature that is missing, not text or not hex becomes none here and is refused together
    // with one that fails to verify.
    auto sig =
        sig_text.is_string() ? encoding::hex_decode(sig_text.get<std::string>()) : std::nullopt;
    if (!sig || !connect_proof::verify(**key, identity, nonce, *sig))
        co_return co_await close(close_unknown_device, "the connect proof does not check out");

    // The hello deadline has to be lifted, or it would cut the connection after ten seconds. From
    // here the websocket's own timeouts take over.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto conn = std::make_shared<Conn<Stream>>(std::move(ws), server, identity);
    ::json::Sorted ready = ::json::Sorted::object();
    ready["t"] = "ready";
    // "ready" is queued ahead of the waiting welcomes, so the client sees it first. With
    // test_no_ready the welcomes are held back as well.
    if (!server->options.test_no_ready) {
        conn->send(::json::write(ready));
        for (auto &welcome : server->membership.waiting_welcomes(identity))
            conn->send(std::move(welcome));
    }
    // Registered only after "ready" is queued, so what others send through the live list comes
    // behind it. The entry itself is kept for the erase once serve() returns.
    auto registered = server->live.emplace(identity, conn);
    co_await Conn<Stream>::serve(conn);
    server->live.erase(registered);
}

// The connection socket after its checks: the upgrade of `req`, then the sign-in.
template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<Server> server, Stream stream,
                            const http::request<http::string_body> &req, std::string identity) {
    // req is held by reference and used only for the upgrade, so the caller must keep it alive
    // until the accept is done.
    websocket::stream<Stream> ws(std::move(stream));
    auto aec = co_await net::ws::accept(ws, req);
    if (aec)
        co_return;
    co_await sign_in(server, std::move(ws), std::move(identity));
}

} // namespace relay::connection_stream
