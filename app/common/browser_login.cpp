/*
 * Runs a sign-in through the person's browser and lets another thread cancel it. browser_login
 * starts the login at the server, checks the returned address with login_address_allowed, opens it
 * through the given Opener and waits for the result. Each run registers its cancel flag in a
 * shared set guarded by under_way_mutex, through which cancel_browser_logins reaches every run
 * under way.
 */
#include "app/common/browser_login.h"

#include "desktop/opener.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>

namespace commands {
namespace {

// The slash after the host matters: without it the prefix test would also accept a longer host
// name that begins the same way.
constexpr std::string_view google_prefix = "https://accounts.google.com/";
constexpr std::string_view github_prefix = "https://github.com/login/oauth/authorize";

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The parts that login_address_allowed compares, normalised so that plain equality is enough.
struct Origin {
    std::string scheme;
    std::string host; // lower case; an IPv6 address without its brackets
    std::uint16_t port = 0;
    bool loopback = false;
};

// The origin of an http or https address with a host; none for anything else.
std::optional<Origin> origin_of(std::string_view address) {
    // This grammar has no fragment, so an address with a "#" part gives none.
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url || !url->has_authority())
        return std::nullopt;
    Origin o;
    o.scheme = lower(url->scheme());
    if (o.scheme != "http" && o.scheme != "https")
        return std::nullopt;
    switch (url->host_type()) {
    case boost::urls::host_type::ipv4: {
        auto bytes = url->host_ipv4_address().to_bytes();
        o.host = url->host_ipv4_address().to_string();
        o.loopback = bytes[0] == 127;
        break;
    }
    case boost::urls::host_type::ipv6:
        o.host = url->host_ipv6_address().to_string();
        o.loopback = url->host_ipv6_address().is_loopback();
        break;
    case boost::urls::host_type::name:
        o.host = lower(url->encoded_host());
        // Names are compared as written and not resolved; another name that points to this
        // computer is not loopback here.
        o.loopback = o.host == "localhost";
        break;
    default:
        return std::nullopt;
    }
    if (o.host.empty())
        return std::nullopt;
    if (url->has_port()) {
        // A colon without digits is refused, and so is a port above 65535, for which port_number
        // gives 0.
        if (url->port().empty() || url->port_number() == 0)
            return std::nullopt;
        o.port = url->port_number();
    } else {
        o.port = o.scheme == "https" ? 443 : 80;
    }
    return o;
}

} // namespace

std::expected<void, std::string> login_test_subject(std::string_view provider) {
    // The match is exact, so "Google" is refused.
    if (provider == "google" || provider == "github")
        return {};
    return std::unexpected("unknown login provider: " + std::string(provider));
}

bool login_address_allowed(std::string_view url, std::string_view server) {
    if (url.starts_with(google_prefix) || url.starts_with(github_prefix))
        return true;
    auto relay = origin_of(server);
    if (!relay || !relay->loopback)
        return false;
    auto page = origin_of(url);
    return page && page->scheme == relay->scheme && page->host == relay->host &&
           page->port == relay->port;
}

Opener desktop_opener() {
    return [](std::string_view url) -> std::expected<void, std::string> {
        if (auto opened = desktop::open_url(url); !opened)
            return std::unexpected(opened.error().text());
        return {};
    };
}

namespace {

// The sign-ins under way, for cancel_browser_logins.
std::mutex under_way_mutex;
// Pointers to flags owned by the UnderWay objects; use them only with under_way_mutex held.
std::set<login::WaitCancel *> under_way;

// Registers its flag for exactly its own lifetime. The set holds the member's address, so the
// object must stay where it was built.
struct UnderWay {
    login::WaitCancel cancel;
    UnderWay() {
        std::lock_guard lock(under_way_mutex);
        under_way.insert(&cancel);
    }
    ~UnderWay() {
        std::lock_guard lock(under_way_mutex);
        under_way.erase(&cancel);
    }
};

} // namespace

// The lock is held through the loop, so no UnderWay can finish its destructor while its flag is
// being set.
void cancel_browser_logins() {
    std::lock_guard lock(under_way_mutex);
    for (login::WaitCancel *cancel : under_way)
        cancel->cancel();
}

std::expected<login::LoginResult, std::string> browser_login(const Opener &open,
                                                             std::string_view server,
                                                             std::string_view provider,
                                                             const login::WaitTimes &times) {
    // Registered before the server is contacted, so a cancel during the start is already recorded;
    // every return below unregisters it.
    UnderWay self;
    auto begun = login::start(server, provider);
    if (!begun)
        return std::unexpected("the login could not be started: " + begun.error().message());
    if (!login_address_allowed(begun->started.url, server))
        return std::unexpected(std::string("the server sent a login address that is not Google's "
                                           "or GitHub's; nothing was opened"));
    // Catches a cancel that came during the start, before a browser page appears. A later one
    // reaches login::wait through the same flag.
    if (self.cancel.cancelled())
        return std::unexpected(std::string("the login did not finish: the login was cancelled"));
    if (!open(begun->started.url))
        return std::unexpected(std::string("the browser could not be opened; nothing was started"));
    // The address was last needed for opening, so the started login can be moved into the wait.
    auto result = login::wait(std::move(begun->started), begun->verifier, times, &self.cancel);
    if (!result)
        return std::unexpected("the login did not finish: " + result.error().message());
    return std::move(*result);
}

} // namespace commands
