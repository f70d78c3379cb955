/*
 * Stands in for the user's browser: a shell script registered as the handler for web and mail
 * addresses writes each address it is given into a spool folder, and next_url() takes them out
 * oldest first. The second half plays the user on the relay's sign-in page over plain sockets: it
 * loads the form, posts it, and reads the redirect that leads back to the app's listener. One
 * browser serves the whole process, and it must be made before the program opens an address, since
 * making it sets the XDG variables by which the handler is found.
 */
#include "app/testing/test_browser.h"

#include "desktop/tests/services/support/services_env.h"

#include <boost/url/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace app_test {
namespace {

namespace fs = std::filesystem;

// The handler: writes its one argument into a new file of the spool (named by the time, so that
// names sort in the order the addresses came), then lingers a little as a browser would.
void write_handler(const fs::path &script, const fs::path &spool) {
    // The address is written under a name starting with ".url." and then renamed to "url.", the
    // only prefix spooled() accepts, so a reader never gets a half-written address. The process
    // number keeps two handlers apart that start at the same time.
    std::ofstream(script) << "#!/bin/sh\n"
                             "t=$(date +%s%N)\n"
                             "printf '%s' \"$1\" > \""
                          << spool.string() << "/.url.$t.$$\"\n"
                          << "mv \"" << spool.string() << "/.url.$t.$$\" \"" << spool.string()
                          << "/url.$t.$$\"\n"
                             "sleep 1\n";
    ::chmod(script.c_str(), 0755);
}

// Writes the two files a desktop lookup needs: the entry that says how to run the script, with %u
// standing for the one address, and the list that makes this entry the default for http, https and
// mailto.
void register_handler(const fs::path &data_home, const fs::path &config_home,
                      const fs::path &script) {
    fs::create_directories(data_home / "applications");
    fs::create_directories(config_home);
    std::ofstream(data_home / "applications" / "quendal-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/"
           "mailto;\nNoDisplay=true\n";
    std::ofstream(config_home / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=quendal-test-browser.desktop\n"
           "x-scheme-handler/https=quendal-test-browser.desktop\n"
           "x-scheme-handler/mailto=quendal-test-browser.desktop\n";
}

// Sets the XDG variables for the whole process, and child processes inherit them. The system-wide
// folders point at an empty one, so that no installed browser can be found in place of the script.
// The object is never deleted, which keeps the references given out by get() and install() valid.
TestBrowser *make(const fs::path &root, const fs::path &data_home, const fs::path &config_home) {
    desktop_test::session_bus();
    const fs::path spool = root / "browser-spool";
    const fs::path empty = root / "browser-empty";
    fs::create_directories(spool);
    fs::create_directories(empty);
    write_handler(root / "test-browser", spool);
    register_handler(data_home, config_home, root / "test-browser");
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    setenv("XDG_DATA_DIRS", empty.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", empty.c_str(), 1);
    return new TestBrowser(spool);
}

// Guards `made`. Whichever of get() and install() comes first decides the folders; later calls of
// either return that same browser.
std::mutex made_mutex;
TestBrowser *made = nullptr;

// Lists the finished files, oldest first. The names start with nanosecond times of equal length,
// so sorting them as text sorts them by time. A folder that cannot be opened gives an empty list.
std::vector<fs::path> spooled(const fs::path &spool) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(spool, ec))
        if (entry.path().filename().string().starts_with("url."))
            out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Percent-encodes all bytes but letters, digits and "-._~": "a@b c" becomes "a%40b%20c". The bytes
// are taken as unsigned because a negative value would be invalid for isalnum and as an index into
// the digits.
std::string form_escape(std::string_view s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The value of a header in an HTTP answer (names compared ignoring case); empty when absent.
std::string header_of(std::string_view answer, std::string_view name) {
    auto head_end = answer.find("\r\n\r\n");
    std::string_view head = answer.substr(0, head_end);
    // `at` stays on the line break before the line being looked at, so the search starts after the
    // status line.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
        auto next = head.find("\r\n", at + 2);
        auto line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
        auto colon = line.find(':');
        // Requiring the colon right at the name's length rules out longer names and keeps the
        // comparison inside the line: for "location" it must be at index 8.
        if (colon != std::string_view::npos && colon == name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return std::string(value);
        }
        at = next;
    }
    return {};
}

struct Address {
    std::uint16_t port = 0;
    std::string target;
};

std::expected<Address, std::string> loopback_address(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || parsed->scheme() != "http" || parsed->host() != "127.0.0.1" ||
        !parsed->has_port())
        return std::unexpected("not an http address on 127.0.0.1: " + std::string(url));
    Address a;
    a.port = parsed->port_number();
    a.target = std::string(parsed->encoded_target());
    return a;
}

} // namespace

TestBrowser &TestBrowser::get() {
    std::lock_guard lock(made_mutex);
    if (!made) {
        // Being inside the branch, the temporary folder is made only when this call makes the
        // browser, and it lasts until the process exits.
        static desktop_test::TempDir root;
        made = make(root.path(), root.path() / "data", root.path() / "config");
    }
    return *made;
}

TestBrowser &TestBrowser::install(const fs::path &data_home, const fs::path &config_home) {
    std::lock_guard lock(made_mutex);
    if (!made) {
        static desktop_test::TempDir root;
        made = make(root.path(), data_home, config_home);
    }
    return *made;
}

// Looks in the spool before checking the time, so even a timeout of zero finds an address that is
// already there. The file is removed once read, so a later call gives the next address.
std::optional<std::string> TestBrowser::next_url(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto files = spooled(spool_);
        if (!files.empty()) {
            std::ifstream in(files.front(), std::ios::binary);
            std::stringstream all;
            all << in.rdbuf();
            in.close();
            fs::remove(files.front());
            return all.str();
        }
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Counts the addresses without taking them, so next_url() still returns them.
std::size_t TestBrowser::waiting() const {
    return spooled(spool_).size();
}

// Sends the request and collects the raw answer, head and body, until the other side closes the
// connection. Content-Length is not looked at, so a server that keeps the connection open leads to
// the timeout error, which carries what had arrived.
std::expected<std::string, std::string> http_exchange(std::uint16_t port, std::string_view request,
                                                      std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(std::string("no socket: ") + std::strerror(errno));
    // Closes the socket on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return std::unexpected(std::string("could not connect: ") + std::strerror(errno));
    for (std::string_view left = request; !left.empty();) {
        // With MSG_NOSIGNAL a connection closed by the peer gives an error here instead of a
        // SIGPIPE that would end the test program. send may take only part of the data, hence the
        // loop.
        auto n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0)
            return std::unexpected(std::string("could not send: ") + std::strerror(errno));
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // The limit covers the reading as a whole, not each read, and starts once the request has been
    // sent.
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return std::unexpected("no end of the answer in time; so far: " + answer);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return std::unexpected(std::string("poll failed: ") + std::strerror(errno));
        // After a timeout or an interrupted poll no event is set, and the loop goes back to check
        // the time. A hang-up or error goes on to recv, which tells the end of the answer from a
        // failure.
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(std::string("could not read: ") + std::strerror(errno));
        if (n == 0)
            return answer;
        answer.append(buf, static_cast<std::size_t>(n));
    }
}

// Signs in on the page but does not follow the redirect: the caller gets its address, port, target
// and code, and decides when or whether to visit it.
std::expected<Handover, std::string>
post_sign_in_form(std::string_view url, std::string_view subject, std::string_view email) {
    auto page = loopback_address(url);
    if (!page)
        return std::unexpected(page.error());
    auto parsed = boost::urls::parse_absolute_uri(url);
    auto login_param = parsed->params().find("login");
    if (login_param == parsed->params().end())
        return std::unexpected("the sign-in address names no login: " + std::string(url));
    // The value comes out decoded, so it has to be escaped again for the form below.
    const std::string login = (*login_param).value;
    const std::string host = "127.0.0.1:" + std::to_string(page->port);

    auto shown = http_exchange(page->port, "GET " + page->target + " HTTP/1.1\r\nHost: " + host +
                                               "\r\nConnection: close\r\n\r\n");
    if (!shown)
        return std::unexpected(shown.error());
    // The form must carry the same login as the address, which shows that the page belongs to this
    // sign-in.
    if (!shown->starts_with("HTTP/1.1 200 ") ||
        shown->find("name=\"login\" value=\"" + login + "\"") == std::string::npos)
        return std::unexpected("the sign-in page is not the form: " + *shown);

    const std::string form = "login=" + form_escape(login) + "&subject=" + form_escape(subject) +
                             "&email=" + form_escape(email);
    auto posted = http_exchange(page->port, "POST /auth/page HTTP/1.1\r\nHost: " + host +
                                                "\r\nConnection: close\r\nContent-Type: "
                                                "application/x-www-form-urlencoded\r\n"
                                                "Content-Length: " +
                                                std::to_string(form.size()) + "\r\n\r\n" + form);
    if (!posted)
        return std::unexpected(posted.error());
    // Only a 303 counts as accepted; any other answer is returned whole in the error.
    if (!posted->starts_with("HTTP/1.1 303 "))
        return std::unexpected("the form was not answered with a redirect: " + *posted);
    Handover out;
    out.location = header_of(*posted, "location");
    out.login = login;
    auto to = loopback_address(out.location);
    if (!to)
        return std::unexpected(to.error());
    out.port = to->port;
    out.target = to->target;
    auto done = boost::urls::parse_absolute_uri(out.location);
    // A redirect without a code is no failure here; the code then stays empty.
    if (auto it = done->params().find("code"); it != done->params().end())
        out.code = (*it).value;
    return out;
}

// The whole sign-in: posts the form, then visits the redirect as a browser would. The result is
// the listener's raw answer, whatever its status, so the caller has to check which page came.
std::expected<std::string, std::string>
sign_in_on_page(std::string_view url, std::string_view subject, std::string_view email) {
    auto handover = post_sign_in_form(url, subject, email);
    if (!handover)
        return std::unexpected(handover.error());
    return http_exchange(handover->port, "GET " + handover->target +
                                             " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(handover->port) + "\r\n\r\n");
}

} // namespace app_test
