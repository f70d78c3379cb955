#include "core/net/pair_socket.h"
#include "core/net/tls_client.h"
#include "core/net/ws_target.h"

#include "core/net/http.h"
#include "core/records/utf8.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string utf8_lossy(std::string_view in) {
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

using Target = WsTarget;

// The host's addresses, looked up on a thread of its own so that a stalled resolver does not
// hold the open past its bound. An empty error text means the bound ran out.
std::expected<std::vector<tcp::endpoint>, std::string>
resolve_until(const Target &t, const ResolveFn &resolve, Clock::time_point until) {
    unsigned short port = 0;
    auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    if (ec != std::errc() || end != t.port.data() + t.port.size())
        return std::unexpected("the port " + t.port + " is not a port number");
    boost::system::error_code ip_ec;
    auto ip = asio::ip::make_address(t.host, ip_ec);
    if (!ip_ec)
        return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::expected<std::vector<std::string>, std::string>> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host = t.host, fn = resolve ? resolve : ResolveFn(resolve_host)] {
        auto found = fn(host);
        std::lock_guard lock(shared->mu);
        shared->result = std::move(found);
        shared->cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_until(lock, until, [&] { return shared->result.has_value(); }))
        return std::unexpected(std::string());
    if (!*shared->result)
        return std::unexpected(shared->result->error());
    std::vector<tcp::endpoint> out;
    for (const auto &a : **shared->result) {
        boost::system::error_code aec;
        auto addr = asio::ip::make_address(a, aec);
        if (!aec)
            out.emplace_back(addr, port);
    }
    if (out.empty())
        return std::unexpected("the host " + t.host + " has no address");
    return out;
}

// Runs the coroutine on the io context until it is done; gives its result.
template <class T> T run_on(asio::io_context &io, asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T r) {
        if (!e)
            out.emplace(std::move(r));
    });
    io.restart();
    io.run();
    if (!out)
        return T(std::unexpect, Error::connection("the pairing socket failed unexpectedly"));
    return std::move(*out);
}

} // namespace

struct PairSocket::Impl {
    virtual ~Impl() = default;
    virtual Result<void> open(const PairSocketRequest &req, Target t,
                              const std::vector<tcp::endpoint> &endpoints,
                              Clock::time_point until) = 0;
    virtual Result<void> send_text(std::string_view text) = 0;
    virtual Result<json::Sorted> next_frame(std::chrono::milliseconds limit) = 0;
    virtual void close() = 0;
};

namespace {

template <class Stream> struct Socket : PairSocket::Impl {
    asio::io_context io{1};
    std::shared_ptr<ssl::context> tls;
    std::optional<websocket::stream<Stream>> ws;

    asio::awaitable<Result<void>> open_co(const PairSocketRequest &req, Target t,
                                          std::vector<tcp::endpoint> endpoints,
                                          Clock::time_point until) {
        constexpr bool secure = !std::is_same_v<Stream, beast::tcp_stream>;
        auto failed = [&](const boost::system::error_code &ec) {
            if (ec == beast::error::timeout)
                return Error::timeout("the connection to " + req.base +
                                      " did not open within 30 s");
            return Error::connection("the connection to " + req.base + " failed: " + ec.message());
        };
        auto &tcp_layer = beast::get_lowest_layer(*ws);
        tcp_layer.expires_at(until);
        auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
        if (cec)
            co_return std::unexpected(failed(cec));
        if constexpr (secure) {
            auto &stream = ws->next_layer();
            if (auto hec = co_await tls_client_handshake(stream, t.host))
                co_return std::unexpected(failed(hec));
        }
        ws->set_option(
            websocket::stream_base::decorator([bearer = req.bearer](websocket::request_type &r) {
                r.set("quendal-protocol", "1");
                r.set(beast::http::field::authorization, bearer);
            }));
        websocket::response_type res;
        auto [uec] = co_await ws->async_handshake(res, t.host_header, t.path, use_tuple);
        if (uec == websocket::error::upgrade_declined)
            co_return std::unexpected(Error::message_error(
                "the server refused the pairing connection (" + std::to_string(res.result_int()) +
                "): " + server_reason(utf8_lossy(res.body()))));
        if (uec)
            co_return std::unexpected(failed(uec));
        tcp_layer.expires_never();
        co_return Result<void>{};
    }

    Result<void> open(const PairSocketRequest &req, Target t,
                      const std::vector<tcp::endpoint> &endpoints,
                      Clock::time_point until) override {
        return run_on(io, open_co(req, std::move(t), endpoints, until));
    }

    asio::awaitable<Result<void>> send_co(std::string text) {
        ws->text(true);
        beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
        auto [ec, n] = co_await ws->async_write(asio::buffer(text), use_tuple);
        beast::get_lowest_layer(*ws).expires_never();
        if (ec)
            co_return std::unexpected(
                Error::connection("sending to the pairing relay failed: " + ec.message()));
        co_return Result<void>{};
    }

    Result<void> send_text(std::string_view text) override {
        return run_on(io, send_co(std::string(text)));
    }

    asio::awaitable<Result<json::Sorted>> next_co(std::chrono::milliseconds limit) {
        beast::flat_buffer buf;
        beast::get_lowest_layer(*ws).expires_after(limit);
        for (;;) {
            auto [ec, n] = co_await ws->async_read(buf, use_tuple);
            if (ec == websocket::error::closed) {
                auto r = ws->reason();
                std::optional<std::uint16_t> code;
                if (r.code != websocket::close_code::none)
                    code = static_cast<std::uint16_t>(r.code);
                co_return std::unexpected(close_error(code, std::string(r.reason.c_str())));
            }
            if (ec == beast::error::timeout)
                co_return std::unexpected(Error::timeout({}));
            if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                ec == beast::http::error::end_of_stream)
                co_return std::unexpected(Error::message_error("the connection ended"));
            if (ec)
                co_return std::unexpected(Error::connection("the socket failed: " + ec.message()));
            if (!ws->got_text())
                co_return std::unexpected(Error::protocol("a binary frame"));
            std::string text = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            if (text == "pong")
                continue;
            auto v = json::parse_sorted(text);
            if (!v)
                co_return std::unexpected(
                    Error::protocol("a frame that is not JSON: " + v.error().message()));
            beast::get_lowest_layer(*ws).expires_never();
            co_return std::move(*v);
        }
    }

    Result<json::Sorted> next_frame(std::chrono::milliseconds limit) override {
        return run_on(io, next_co(limit));
    }

    asio::awaitable<Result<void>> close_co() {
        beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(2));
        co_await ws->async_close(websocket::close_code::normal, use_tuple);
        co_return Result<void>{};
    }

    void close() override {
        if (ws && ws->is_open())
            (void)run_on(io, close_co());
        ws.reset();
    }

    ~Socket() override {
        ws.reset();
        tls.reset();
    }
};

} // namespace

PairSocket::PairSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PairSocket::PairSocket(PairSocket &&) noexcept = default;
PairSocket &PairSocket::operator=(PairSocket &&) noexcept = default;
PairSocket::~PairSocket() = default;

Result<PairSocket> PairSocket::open(const PairSocketRequest &req) {
    const auto until = Clock::now() + req.open;
    auto target = parse_ws_target(req.url);
    if (!target)
        return std::unexpected(target.error());
    auto endpoints = resolve_until(*target, req.resolve, until);
    if (!endpoints) {
        if (endpoints.error().empty())
            return std::unexpected(
                Error::timeout("the connection to " + req.base + " did not open within 30 s"));
        return std::unexpected(
            Error::connection("the connection to " + req.base + " failed: " + endpoints.error()));
    }
    std::unique_ptr<Impl> impl;
    if (target->tls) {
        auto s = std::make_unique<Socket<beast::ssl_stream<beast::tcp_stream>>>();
        s->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        std::string_view roots = req.roots_pem ? std::string_view(*req.roots_pem) : builtin_roots();
        s->tls->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
        if (ec)
            return std::unexpected(Error::connection(
                "the connection to " + req.base +
                " failed: the root certificates could not be loaded: " + ec.message()));
        s->ws.emplace(s->io, *s->tls);
        impl = std::move(s);
    } else {
        auto s = std::make_unique<Socket<beast::tcp_stream>>();
        s->ws.emplace(s->io);
        impl = std::move(s);
    }
    if (auto opened = impl->open(req, std::move(*target), *endpoints, until); !opened)
        return std::unexpected(opened.error());
    return PairSocket(std::move(impl));
}

Result<void> PairSocket::send_text(std::string_view text) {
    return impl_->send_text(text);
}

Result<json::Sorted> PairSocket::next_frame(std::chrono::milliseconds limit) {
    return impl_->next_frame(limit);
}

void PairSocket::close() {
    if (impl_)
        impl_->close();
}

} // namespace net
