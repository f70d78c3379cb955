// PairSocket over one kind of stream: the coroutines behind its blocking calls, each run to its
// end on the socket's own io context. Included only by the unit that builds that kind.
#pragma once

#include "core/net/http.h"
#include "core/net/pair_socket_impl.h"
#include "core/net/ws_ops.h"
#include "core/records/utf8.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>

namespace net::pair_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Operations awaited with this token give their error code back as a tuple element instead of
// throwing.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Copies the text and puts the three bytes of U+FFFD in place of each byte that does not decode. A
// decoded U+FFFD of size 1 marks such a byte; a genuine one takes three bytes, so it falls to the
// other branch and is copied as it stands.
inline std::string utf8_lossy(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        auto c = utf8::at(in, i);
        if (c.code == U'\uFFFD' && c.size == 1)
            out += "\xEF\xBF\xBD";
        else
            out.append(in.substr(i, c.size));
        i += c.size;
    }
    return out;
}

// Runs the coroutine on the io context until it is done; gives its result.
template <class T> T run_on(asio::io_context &io, asio::awaitable<T> work) {
    // Stays empty when the coroutine ends by an exception, which the handler below drops; the
    // caller then gets a general connection error. T must therefore be a Result, constructible
    // from std::unexpect and an Error.
    std::optional<T> out;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T r) {
        if (!e)
            out.emplace(std::move(r));
    });
    // A finished run() leaves the context stopped. Without restart() the next call on the same
    // socket would return at once, its coroutine never run.
    io.restart();
    io.run();
    if (!out)
        return T(std::unexpect, Error::connection("the pairing socket failed unexpectedly"));
    return std::move(*out);
}

// TCP, TLS for wss and the upgrade, within `until`; built in a unit of its own per stream (see
// pair_socket_open.h).
template <class WebSocket>
asio::awaitable<Result<void>> open_co(WebSocket &ws, const PairSocketRequest &req, WsTarget t,
                                      std::vector<tcp::endpoint> endpoints,
                                      Clock::time_point until);

template <class Stream> struct StreamPairSocket : PairSocket::Impl {
    // Declared before `ws`, so it is destroyed after the stream that uses it.
    asio::io_context io{1};
    // Set for the TLS stream and left null for the plain one.
    std::shared_ptr<ssl::context> tls;
    // Must be filled before open(), send_text() or next_frame(), which dereference it; close()
    // empties it again.
    std::optional<websocket::stream<Stream>> ws;

    Result<void> open(const PairSocketRequest &req, WsTarget t,
                      const std::vector<tcp::endpoint> &endpoints,
                      Clock::time_point until) override {
        // The coroutine takes `t` and `endpoints` by value but `req` by reference. That holds
        // because run_on() returns after the coroutine has ended.
        return run_on(io, open_co(*ws, req, std::move(t), endpoints, until));
    }

    // Takes the text by value, so the bytes live in the coroutine's frame for as long as the write
    // is pending.
    asio::awaitable<Result<void>> send_co(std::string text) {
        ws->text(true);
        beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
        auto [ec, n] = co_await net::ws::write(*ws, asio::buffer(text));
        // Lifts the ten-second deadline, which would otherwise still stand and cut off a later,
        // slower operation.
        beast::get_lowest_layer(*ws).expires_never();
        if (ec)
            co_return std::unexpected(
                Error::connection("sending to the pairing relay failed: " + ec.message()));
        co_return Result<void>{};
    }

    Result<void> send_text(std::string_view text) override {
        return run_on(io, send_co(std::string(text)));
    }

    asio::awaitable<Result<::json::Sorted>> next_co(std::chrono::milliseconds limit) {
        beast::flat_buffer buf;
        // Set once, ahead of the loop, so a "pong" does not extend the wait: with a limit of 5000
        // ms and a pong after 4000 ms, 1000 ms are left.
        beast::get_lowest_layer(*ws).expires_after(limit);
        for (;;) {
            auto [ec, n] = co_await net::ws::read(*ws, buf);
            if (ec == websocket::error::closed) {
                auto r = ws->reason();
                std::optional<std::uint16_t> code;
                // A close frame may carry no code; `code` then stays empty rather than holding a
                // made-up number.
                if (r.code != websocket::close_code::none)
                    code = static_cast<std::uint16_t>(r.code);
                co_return std::unexpected(close_error(code, std::string(r.reason.c_str())));
            }
            if (ec == beast::error::timeout)
                co_return std::unexpected(Error::timeout({}));
            // The peer went away without a websocket close frame, so there is no code or reason to
            // report.
            if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                ec == beast::http::error::end_of_stream)
                co_return std::unexpected(Error::message_error("the connection ended"));
            if (ec)
                co_return std::unexpected(Error::connection("the socket failed: " + ec.message()));
            if (!ws->got_text())
                co_return std::unexpected(Error::protocol("a binary frame"));
            std::string text = beast::buffers_to_string(buf.data());
            // The read appends to the buffer. Without this, the frame after a "pong" would be
            // joined to it and fail to parse.
            buf.consume(buf.size());
            if (text == "pong")
                continue;
            auto v = ::json::parse_sorted(text);
            if (!v)
                co_return std::unexpected(
                    Error::protocol("a frame that is not JSON: " + v.error().bare()));
            beast::get_lowest_layer(*ws).expires_never();
            co_return std::move(*v);
        }
    }

    Result<::json::Sorted> next_frame(std::chrono::milliseconds limit) override {
        return run_on(io, next_co(limit));
    }

    // Gives the closing handshake two seconds and ignores how it ends, since the caller drops the
    // stream either way.
    asio::awaitable<Result<void>> close_co() {
        beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(2));
        co_await net::ws::close(*ws, websocket::close_code::normal);
        co_return Result<void>{};
    }

    // May be called again: the first call empties `ws`, and later ones find nothing to close.
    void close() override {
        if (ws && ws->is_open())
            (void)run_on(io, close_co());
        ws.reset();
    }

    ~StreamPairSocket() override {
        // The stream goes before the TLS context it was built on.
        ws.reset();
        tls.reset();
    }
};

} // namespace net::pair_stream
