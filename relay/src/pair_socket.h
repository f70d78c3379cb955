// The pairing socket "/pair?person=&pairing=" of the new device over one kind of stream: after
// the upgrade it sends "opened", then carries "msg" frames both ways until either side ends the
// pairing. Included only by the unit that serves that kind of stream.
#pragma once

#include "core/net/ws_ops.h"
#include "core/records/json.h"
#include "crypto/encoding.h"
#include "relay/src/pairing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <deque>
#include <memory>
#include <string>
#include <variant>

namespace relay {

// Serves the new device's end of one pairing. upgrade() accepts the WebSocket and hands it to
// serve(), whose read loop passes frames to Pairings; Pairings answers through send_frame() and
// close_with(). Both put their output on one queue that drain() empties. There are no locks, so
// calls into one socket must not run in parallel. It has to be owned by a shared_ptr, because
// queue() calls shared_from_this().
template <class Stream>
class PairSocket : public PairPeer, public std::enable_shared_from_this<PairSocket<Stream>> {
public:
    using WebSocket = boost::beast::websocket::stream<Stream>;

    explicit PairSocket(WebSocket &&ws) : ws_(std::move(ws)) {}

    void send_frame(std::string text) override {
        if (!closing_)
            queue(std::move(text));
    }
    // The first reason wins: later closes and frames are dropped, while frames already queued
    // still go out before the close.
    void close_with(std::string reason) override {
        if (closing_)
            return;
        closing_ = true;
        queue(Close{std::move(reason)});
    }

    // Serves the socket: "opened", the join, then the new device's frames until it ends.
    static boost::asio::awaitable<void> serve(std::shared_ptr<PairSocket> self, Pairings &pairings,
                                              PushFn push, std::string person, std::string pairing,
                                              std::shared_ptr<void> keep_alive) {
        namespace asio = boost::asio;
        namespace beast = boost::beast;
        // Sets the WebSocket's own timeouts, which take the place of the stream timer that
        // upgrade() switches off.
        self->ws_.set_option(
            beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
        ::json::Sorted opened = ::json::Sorted::object();
        opened["t"] = "opened";
        // Queued before the join, so even a refused device receives "opened" first and then the
        // close with its reason.
        self->queue(::json::write(opened));
        auto attempt = pairings.join(person, pairing, self, push, Pairings::Clock::now());
        if (!attempt) {
            self->close_with(attempt.error());
            // No left() here: the join failed, so there is no attempt to give up. The running
            // drain() holds the socket until the close is sent.
            co_return;
        }
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await net::ws::read(self->ws_, buf);
            if (ec)
                break;
            std::string text = beast::buffers_to_string(buf.data());
            // The buffer keeps what was read; without this the next message would be appended to
            // the old one.
            buf.consume(buf.size());
            // A plain text "ping" is not JSON, so it must be answered before the parse below would
            // close the socket.
            if (text == "ping") {
                self->send_frame("pong");
                continue;
            }
            auto frame = ::json::parse_sorted(text);
            if (!frame || !frame->is_object()) {
                self->close_with("a frame that is not a JSON object");
                // Reading goes on after the close is queued; the loop ends when a read fails, and
                // left() then runs.
                continue;
            }
            auto t = frame->find("t");
            if (t == frame->end() || *t != "msg")
                continue; // other kinds are not for the device in use
            // The decoding only checks the field; the base64 text itself is passed on unchanged.
            auto bytes = frame->find("bytes");
            if (bytes == frame->end() || !bytes->is_string() ||
                !encoding::b64_decode(bytes->template get_ref<const std::string &>())) {
                self->close_with("a msg frame needs base64 bytes");
                continue;
            }
            pairings.from_new_device(person, pairing, *attempt, bytes->template get<std::string>(),
                                     push);
        }
        // Does nothing if the pairing was already ended, expired or replaced, since the attempt is
        // then no longer found.
        pairings.left(person, pairing, *attempt, push);
        (void)keep_alive;
    }

    // The upgrade of `req`, then serve(); `keep_alive` is held until the socket ends.
    static boost::asio::awaitable<void>
    upgrade(Stream stream, const boost::beast::http::request<boost::beast::http::string_body> &req,
            Pairings &pairings, PushFn push, std::string person, std::string pairing,
            std::shared_ptr<void> keep_alive) {
        WebSocket ws(std::move(stream));
        // The lower stream's timer would otherwise keep running under the WebSocket and could cut
        // a long pairing.
        boost::beast::get_lowest_layer(ws).expires_never();
        auto aec = co_await net::ws::accept(ws, req);
        // A failed upgrade has not touched Pairings, so the pairing stays open for another try.
        if (aec)
            co_return;
        auto socket = std::make_shared<PairSocket>(std::move(ws));
        co_await serve(socket, pairings, std::move(push), std::move(person), std::move(pairing),
                       std::move(keep_alive));
    }

private:
    // Travels in the same queue as text to keep its place behind earlier frames. WebSocket limits
    // a close reason to 123 bytes.
    struct Close {
        std::string reason;
    };
    using Out = std::variant<std::string, Close>;

    void queue(Out out) {
        out_.push_back(std::move(out));
        if (writing_)
            return;
        // Set before the spawn, so a second queue() call cannot start another drain(); a WebSocket
        // allows only one write at a time.
        writing_ = true;
        boost::asio::co_spawn(ws_.get_executor(), drain(this->shared_from_this()),
                              boost::asio::detached);
    }

    static boost::asio::awaitable<void> drain(std::shared_ptr<PairSocket> self) {
        namespace asio = boost::asio;
        namespace websocket = boost::beast::websocket;
        while (!self->out_.empty()) {
            // Moved out before the wait: queue() may change the deque meanwhile, and the text must
            // outlive its write.
            auto out = std::move(self->out_.front());
            self->out_.pop_front();
            boost::system::error_code ec;
            if (auto *text = std::get_if<std::string>(&out)) {
                self->ws_.text(true);
                std::tie(ec, std::ignore) =
                    co_await net::ws::write(self->ws_, asio::buffer(*text));
            } else {
                ec = co_await net::ws::close(
                    self->ws_, websocket::close_reason(websocket::close_code::normal,
                                                       std::get<Close>(out).reason));
                self->out_.clear();
            }
            if (ec) {
                self->out_.clear();
                break;
            }
        }
        // Nothing suspends between the last look at the queue and this line, so an entry queued
        // later starts a new drain().
        self->writing_ = false;
    }

    WebSocket ws_;
    std::deque<Out> out_;
    bool writing_ = false;
    bool closing_ = false;
};

} // namespace relay
