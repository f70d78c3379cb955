// A TLS stream over TCP whose reads, writes and teardown pass through one set of functions,
// each built once in a unit of its own: a websocket or an HTTP exchange over it instantiates the TLS engine's
// operations once for the program, not once per operation and handler type. Its lowest layer
// is the tcp_stream, for time-outs and shutting the socket.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <cstddef>
#include <memory>

namespace net {

class TlsLayer {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using next_layer_type = boost::beast::tcp_stream;
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using Moved = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using Done = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // Up to `max_pieces` buffers of a sequence; a read or write of some bytes may move less than
    // the whole sequence, so the rest is left for the caller's next call.
    template <class Buffer> struct Pieces {
        static constexpr std::size_t max_pieces = 16;
        using value_type = Buffer;
        using const_iterator = const Buffer *;
        std::array<Buffer, max_pieces> at{};
        std::size_t n = 0;
        const Buffer *begin() const { return at.data(); }
        const Buffer *end() const { return at.data() + n; }
    };

    // A client's stream, to be connected and to shake hands.
    TlsLayer(boost::asio::io_context &io, boost::asio::ssl::context &ctx);
    // A stream whose handshake is done.
    explicit TlsLayer(Stream &&stream);
    TlsLayer(TlsLayer &&) noexcept;
    TlsLayer &operator=(TlsLayer &&) noexcept;
    ~TlsLayer();

    executor_type get_executor() noexcept;
    boost::beast::tcp_stream &next_layer() noexcept;
    Stream &tls() noexcept { return *s_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers &buffers, Token &&token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers &b) {
                start_read(gather<boost::asio::mutable_buffer>(b), Moved(std::move(handler)));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers &buffers, Token &&token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers &b) {
                start_write(gather<boost::asio::const_buffer>(b), Moved(std::move(handler)));
            },
            token, buffers);
    }

    // The websocket's closing of the stream.
    friend void teardown(boost::beast::role_type role, TlsLayer &layer,
                         boost::system::error_code &ec);
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, TlsLayer &layer, Handler &&handler) {
        layer.start_teardown(role, Done(std::forward<Handler>(handler)));
    }

private:
    template <class Buffer, class Sequence> static Pieces<Buffer> gather(const Sequence &seq) {
        Pieces<Buffer> p;
        auto it = boost::asio::buffer_sequence_begin(seq);
        auto end = boost::asio::buffer_sequence_end(seq);
        for (; it != end && p.n < p.at.size(); ++it)
            p.at[p.n++] = Buffer(*it);
        return p;
    }
    // Beast posts completions with blocking.never, which a type-erased handler's own executor
    // does not offer; the stream's executor, where every handler of a socket runs anyway, does.
    template <class Handler> auto on_stream(Handler &&h) {
        return boost::asio::bind_executor(s_->get_executor(), std::forward<Handler>(h));
    }
    // Each in a unit of its own (tls_layer_read.cpp, _write, _teardown).
    void start_read(Pieces<boost::asio::mutable_buffer> buffers, Moved handler);
    void start_write(Pieces<boost::asio::const_buffer> buffers, Moved handler);
    void start_teardown(boost::beast::role_type role, Done handler);

    std::unique_ptr<Stream> s_;
};

} // namespace net
