// A browser for tests: the desktop's default handler of http, https and mailto addresses,
// registered through XDG_DATA_HOME/applications and XDG_CONFIG_HOME/mimeapps.list, hands every
// address it is started with to the test, which then plays the browser itself: it opens the
// stand-in relay's sign-in page, signs in an account of its choice and follows the redirect to the
// app's loopback listener.
//
//   app_test::TestBrowser &browser = app_test::TestBrowser::get();  // before anything opens
//   ... the code under test calls desktop::open_url(url) ...
//   auto url = browser.next_url();                  // the address the handler was started with
//   auto answer = app_test::sign_in_on_page(*url, "ada", "ada@example.com");
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_test {

class TestBrowser {
public:
    // The process's handler. The first call makes it in a temporary folder and points
    // XDG_DATA_HOME, XDG_CONFIG_HOME (and XDG_DATA_DIRS, XDG_CONFIG_DIRS at an empty folder) at
    // it, and starts the test's session bus; GIO reads the handlers once per process, so call it
    // before anything opens an address.
    static TestBrowser &get();
    // The same, written into folders a harness already uses as XDG_DATA_HOME and XDG_CONFIG_HOME.
    static TestBrowser &install(const std::filesystem::path &data_home,
                                const std::filesystem::path &config_home);

    // The next address the handler was started with (in the order they came), waiting up to
    // `timeout`; none when none came.
    std::optional<std::string>
    next_url(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // How many addresses came and were not taken yet.
    std::size_t waiting() const;

    // A browser over a spool folder the handler writes to; get() and install() make the one.
    explicit TestBrowser(std::filesystem::path spool) : spool_(std::move(spool)) {}

private:
    std::filesystem::path spool_;
};

// One HTTP/1.1 exchange with 127.0.0.1:`port`: sends `request` as it stands, then reads until the
// peer closes (or `timeout` passes). The whole answer, or why it failed.
std::expected<std::string, std::string>
http_exchange(std::uint16_t port, std::string_view request,
              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The relay's answer to posting its sign-in form: the login id, and the hand-over address of the
// 303 redirect ("http://127.0.0.1:{port}/done?code=...&login=...") with its parts.
struct Handover {
    std::string location;
    std::uint16_t port = 0;
    std::string target; // "/done?code=...&login=..."
    std::string code;
    std::string login;
};

// Plays the browser on the stand-in relay's sign-in page at `url`: shows the page, posts its form
// with the subject (the account at the provider) and the e-mail address, and reads the redirect,
// without following it.
std::expected<Handover, std::string>
post_sign_in_form(std::string_view url, std::string_view subject, std::string_view email);

// The whole browser's part: post_sign_in_form, then GET the hand-over target from the app's
// listener. The listener's whole answer.
std::expected<std::string, std::string>
sign_in_on_page(std::string_view url, std::string_view subject, std::string_view email);

} // namespace app_test
