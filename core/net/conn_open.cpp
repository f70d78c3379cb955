/*
 * Holds the steps of an open that do not depend on the stream: repairing text, recognising an
 * ended stream, wording time-outs and finding endpoints. For a host name, resolve_within starts a
 * look-up off the loop and sleeps on a timer that ends at the result or the open's deadline. Both
 * sides share a Lookup, so a late result has somewhere to go and nobody to wake.
 */
#include "core/net/conn_open.h"
#include "core/net/lookups.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <charconv>
#include <functional>
#include <mutex>
#include <thread>

namespace net::conn_open {

namespace ssl = asio::ssl;

namespace {

constexpr auto open_use_tuple = asio::as_tuple(asio::use_awaitable);

// One look-up running on a thread of its own, which the open may stop waiting for.
struct Lookup {
    std::mutex mu;
    bool done = false;
    std::expected<std::vector<std::string>, std::string> result;
    std::function<void()> notify; // cleared once the open stops waiting
};

} // namespace

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // The leading bits give the length: 0xE2 >> 4 is 14, so three bytes. A stray continuation
        // byte such as 0x80 matches nothing and gets 0.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            // The mask keeps the lead byte's payload: for E2 82 AC it is 0x0F, giving 2, then
            // 0x82, then 0x20AC.
            std::uint32_t cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
            // Smallest code point per length, which rejects overlong forms: C0 80 decodes to 0,
            // below 0x80.
            static constexpr std::uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min_of[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only one byte is skipped, so E2 41 becomes U+FFFD followed by a kept "A".
            ++i;
        }
    }
    return out;
}

bool is_end_of_stream(const boost::system::error_code &ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
           ec == boost::beast::http::error::end_of_stream;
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

asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>>
resolve_within(asio::any_io_executor ex, const WsTarget &t, const OpenRequest &req,
               Clock::time_point open_end) {
    using Out = std::expected<std::vector<tcp::endpoint>, std::string>;
    unsigned short port = 0;
    auto [pend, pec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    // Rejects empty text, 70000 (out of range) and, through pend, trailing characters as in "80x".
    if (pec != std::errc() || pend != t.port.data() + t.port.size())
        co_return Out(std::unexpect, "the port " + t.port + " is not a port number");
    boost::system::error_code ip_ec;
    auto ip = asio::ip::make_address(t.host, ip_ec);
    if (!ip_ec)
        co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};

    auto lookup = std::make_shared<Lookup>();
    auto woken = std::make_shared<asio::steady_timer>(ex);
    woken->expires_at(open_end);
    // The timer is not thread-safe, so the cancel is posted to the loop. It cannot run before the
    // coroutine suspends, so a fast look-up is not missed.
    lookup->notify = [ex, woken] { asio::post(ex, [woken] { woken->cancel(); }); };
    // Also covers a coroutine destroyed while suspended; otherwise the look-up could post to a
    // loop that is gone.
    struct StopWaiting {
        Lookup &l;
        ~StopWaiting() {
            std::lock_guard lock(l.mu);
            l.notify = nullptr;
        }
    } stop{*lookup};
    start_lookup([lookup, host = t.host, fn = req.resolve ? req.resolve : ResolveFn(resolve_host)] {
        // Runs without the lock, so a slow resolver cannot hold up the coroutine at its deadline.
        auto found = fn(host);
        std::lock_guard lock(lookup->mu);
        lookup->result = std::move(found);
        lookup->done = true;
        if (lookup->notify)
            lookup->notify();
    });
    co_await woken->async_wait(open_use_tuple);

    // Declared after stop and therefore released before it, since stop's destructor takes the same
    // mutex.
    std::lock_guard lock(lookup->mu);
    lookup->notify = nullptr;
    if (!lookup->done)
        co_return Out(std::unexpect, "");
    if (!lookup->result)
        co_return Out(std::unexpect, lookup->result.error());
    std::vector<tcp::endpoint> out;
    // Addresses that do not parse are skipped; it is an error only when none is left.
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

} // namespace net::conn_open
