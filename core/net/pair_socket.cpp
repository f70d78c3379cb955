/*
 * Opens the pairing websocket and forwards its later calls to the stream behind it. Opening parses
 * the address, resolves the host, picks a TLS or plain implementation and lets that one connect. A
 * single deadline, fixed at the start, covers all these steps, so time spent on the lookup is
 * taken from the connection.
 */
#include "core/net/pair_socket.h"
#include "core/net/lookups.h"
#include "core/net/pair_socket_impl.h"
#include "core/net/ws_target.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using Target = WsTarget;

// The host's addresses, looked up on a thread of its own so that a stalled resolver does not
// hold the open past its bound. An empty error text means the bound ran out.
std::expected<std::vector<tcp::endpoint>, std::string>
resolve_until(const Target &t, const ResolveFn &resolve, Clock::time_point until) {
    unsigned short port = 0;
    auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    // The whole text must be a number that fits 16 bits: "443x" leaves a tail and "70000"
    // overflows, and both are refused.
    if (ec != std::errc() || end != t.port.data() + t.port.size())
        return std::unexpected("the port " + t.port + " is not a port number");
    boost::system::error_code ip_ec;
    auto ip = asio::ip::make_address(t.host, ip_ec);
    // A literal IP address needs no lookup, so no thread is started.
    if (!ip_ec)
        return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::expected<std::vector<std::string>, std::string>> result;
    };
    // The lookup can outlive this call when the wait runs out, so both sides share ownership of
    // the result and the lambda copies the host and resolver.
    auto shared = std::make_shared<Shared>();
    start_lookup([shared, host = t.host, fn = resolve ? resolve : ResolveFn(resolve_host)] {
        // Runs before the lock is taken; holding the mutex during a slow lookup would keep the
        // waiter from returning on time.
        auto found = fn(host);
        std::lock_guard lock(shared->mu);
        shared->result = std::move(found);
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_until(lock, until, [&] { return shared->result.has_value(); }))
        return std::unexpected(std::string());
    if (!*shared->result)
        return std::unexpected(shared->result->error());
    std::vector<tcp::endpoint> out;
    for (const auto &a : **shared->result) {
        boost::system::error_code aec;
        auto addr = asio::ip::make_address(a, aec);
        // Unparsable entries are skipped; the lookup fails only if none is left.
        if (!aec)
            out.emplace_back(addr, port);
    }
    if (out.empty())
        return std::unexpected("the host " + t.host + " has no address");
    return out;
}

} // namespace

PairSocket::PairSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PairSocket::PairSocket(PairSocket &&) noexcept = default;
PairSocket &PairSocket::operator=(PairSocket &&) noexcept = default;
// The moves and destructor are defined here because the public header only declares Impl, and
// unique_ptr needs the complete type to delete it.
PairSocket::~PairSocket() = default;

Result<PairSocket> PairSocket::open(const PairSocketRequest &req) {
    const auto until = Clock::now() + req.open;
    auto target = parse_ws_target(req.url);
    if (!target)
        return std::unexpected(target.error());
    auto endpoints = resolve_until(*target, req.resolve, until);
    if (!endpoints) {
        // Empty text is resolve_until's sign for a timeout, so it must be tested before the text
        // is put into a connection error.
        if (endpoints.error().empty())
            return std::unexpected(
                Error::timeout("the connection to " + req.base + " did not open within 30 s"));
        return std::unexpected(
            Error::connection("the connection to " + req.base + " failed: " + endpoints.error()));
    }
    std::unique_ptr<Impl> impl;
    if (target->tls) {
        std::string_view roots = req.roots_pem ? std::string_view(*req.roots_pem) : builtin_roots();
        auto made = tls_pair_socket(roots, req.base);
        if (!made)
            return std::unexpected(made.error());
        impl = std::move(*made);
    } else {
        impl = plain_pair_socket();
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
    // A moved-from socket has no implementation, and closing it does nothing; sending and
    // receiving need one.
    if (impl_)
        impl_->close();
}

} // namespace net
