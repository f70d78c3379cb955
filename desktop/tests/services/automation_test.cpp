// The automation mode, driven by the real WebKitWebDriver (test builds only).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/tests/services/support/services_env.h"

#ifdef QUENDAL_TEST_HOOKS

namespace {

using nlohmann::json;

// Binds to port 0 so that the kernel picks an unused port, reads the number back and closes the
// socket, which leaves the port free for the driver to bind.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// `status` stays 0 and `body` null when the transfer itself failed, so a refused connection looks
// different from any HTTP answer.
struct Reply {
    long status = 0;
    json body;
};

// Sends one blocking request with a limit of 60 seconds. `body` goes out only with POST; libcurl
// keeps the pointer without copying, which is fine because the string outlives the call to
// perform.
Reply http(const std::string &method, const std::string &url, const std::string &body = "") {
    CURL *curl = curl_easy_init();
    std::string out;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "POST")
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // curl_easy_setopt is variadic, so the lambda needs the unary plus to be passed as a plain
    // function pointer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char *data, size_t size, size_t n, void *user) -> size_t {
            static_cast<std::string *>(user)->append(data, size * n);
            // Returning any other count would make libcurl abort the transfer.
            return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    Reply reply;
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // With exceptions turned off, an answer that is not JSON becomes a discarded value instead
        // of ending the test with a throw.
        reply.body = json::parse(out, nullptr, false);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// A WebDriver session on the probe program: the driver starts it, the context lets it in, and
// the browsing context it gets is a view the program made for automation.
TEST(Automation, WebDriverDrivesTheProgram) {
    // No display skips the test, while a missing driver below fails it, so an incomplete setup
    // does not go unnoticed.
    if (!desktop_test::gtk_ready())
        GTEST_SKIP() << desktop_test::no_display;
    gchar *driver_path = g_find_program_in_path("WebKitWebDriver");
    bool have_driver = driver_path != nullptr;
    g_free(driver_path);
    if (!have_driver)
        GTEST_FAIL() << "WebKitWebDriver is missing: scripts/setup installs webkit2gtk-driver";
    int port = free_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    desktop_test::Child driver({"WebKitWebDriver", "--port=" + std::to_string(port)});
    // The driver needs a moment before it listens. Until then http gives status 0, so the status
    // page is asked for again until it answers 200.
    ASSERT_TRUE(
        desktop_test::pump_until([&] { return http("GET", base + "/status").status == 200; }));

    // The `binary` entry makes the driver start the probe program instead of a browser.
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", QUENDAL_AUTOMATION_PROBE}, {"args", json::array()}}}}}}}};
    auto session = http("POST", base + "/session", caps.dump());
    ASSERT_EQ(session.status, 200) << session.body.dump();
    std::string id = session.body["value"]["sessionId"];
    EXPECT_EQ(session.body["value"]["capabilities"]["browserName"], "quendal");
    std::string at = base + "/session/" + id;

    // A data URL holds the whole page, so the test needs no server; its title and paragraph are
    // read back below by two separate commands.
    auto go = http("POST", at + "/url",
                   json{{"url", "data:text/html,<title>driven</title><p id=p>hello</p>"}}.dump());
    EXPECT_EQ(go.status, 200) << go.body.dump();
    auto title = http("GET", at + "/title");
    EXPECT_EQ(title.body["value"], "driven");
    auto script = http(
        "POST", at + "/execute/sync",
        json{{"script", "return document.getElementById('p').textContent"}, {"args", json::array()}}
            .dump());
    EXPECT_EQ(script.body["value"], "hello");
    // Ends the session through the protocol, before `driver` goes out of scope.
    auto end = http("DELETE", at);
    EXPECT_EQ(end.status, 200) << end.body.dump();
}

} // namespace

#endif
