// A new user on the real program and the stand-in relay: the sign-in opens the relay's page in
// the desktop's browser, which the test plays (a handler registered in the instance's own XDG
// folders hands it the address); the sign-up screen follows, and then the main view.
#include "app/ui/tests/page_suite.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The desktop's http handler of the instance: writes the address it is started with to a file.
void register_browser(const fs::path &root) {
    fs::create_directories(root / "browser-spool");
    fs::path script = root / "test-browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \""
                          << (root / "browser-spool").string() << "/.url\"\nmv \""
                          << (root / "browser-spool").string() << "/.url\" \""
                          << (root / "browser-spool").string() << "/url\"\n";
    ::chmod(script.c_str(), 0755);
    fs::create_directories(root / "data" / "applications");
    std::ofstream(root / "data" / "applications" / "quendal-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=quendal-test-browser.desktop\n"
           "x-scheme-handler/https=quendal-test-browser.desktop\n";
}

size_t collect(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// One request without following redirects: the status and the Location header.
std::pair<long, std::string> fetch(const std::string &url, const std::string &form = {}) {
    CURL *curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (!form.empty())
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    long status = 0;
    std::string location;
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char *where = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &where);
        if (where)
            location = where;
    }
    curl_easy_cleanup(curl);
    return {status, location};
}

class SignUp : public page_harness::PageSuite<SignUp> {
public:
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay), .prepare = register_browser};
    }

protected:
    std::string text(const std::string &css) {
        auto e = app->page().find(css);
        if (!e)
            return "(no " + css + ")";
        auto t = app->page().text(*e);
        return t ? *t : t.error();
    }
    std::string value(const std::string &css) {
        auto e = app->page().find(css);
        return e ? app->page().property(*e, "value").value_or("") : "(no " + css + ")";
    }
    void type(const std::string &css, const std::string &typed) {
        auto e = app->page().find(css);
        ASSERT_TRUE(e) << css;
        ASSERT_TRUE(app->page().clear(*e));
        ASSERT_TRUE(app->page().type(*e, typed));
    }
    // The address the browser was started with.
    std::string opened() {
        fs::path url = app->root() / "browser-spool" / "url";
        for (int i = 0; i < 400 && !fs::exists(url); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(url);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        fs::remove(url);
        return text;
    }
    void shoot(const std::string &name) {
        auto png = app->page().screenshot();
        ASSERT_TRUE(png) << png.error();
        page_harness::keep_screenshot(name, *png);
    }
};

TEST_F(SignUp, ANewUserSignsInThroughTheBrowserSignsUpAndReachesTheMainView) {
    webdriver::Session &page = app->page();
    ASSERT_TRUE(page.wait_until("!!document.getElementById('login-google')"));
    auto google = page.find("#login-google");
    ASSERT_TRUE(google);
    ASSERT_TRUE(page.click(*google));
    ASSERT_TRUE(page.wait_until("!!document.querySelector('.wait')")) << app->log();
    EXPECT_EQ(text(".wait b"), "Finish in your browser");
    shoot("real-sign-in-waiting");

    // The browser's part: the relay's sign-in page, its form, the hand-over to the app.
    std::string url = opened();
    ASSERT_TRUE(url.starts_with(relay->base() + "/auth/page?login=")) << url << "\n" << app->log();
    std::string login = url.substr(url.find("login=") + 6);
    auto [posted, handover] = fetch(relay->base() + "/auth/page",
                                    "login=" + login + "&subject=ada-1&email=ada%40example.org");
    ASSERT_EQ(posted, 303);
    ASSERT_TRUE(handover.starts_with("http://127.0.0.1:")) << handover;
    auto [done, ignored] = fetch(handover);
    EXPECT_EQ(done, 200);

    ASSERT_TRUE(page.wait_until("!!document.getElementById('namepart')", std::chrono::seconds(60)))
        << text("#app") << "\n"
        << app->log();
    EXPECT_EQ(text(".card p"),
              "Your login verified ada@example.org. Choose the names people will see.");
    // The program's suggestion fills the digits.
    ASSERT_TRUE(page.wait_until("/^[0-9]{3}$/.test(document.getElementById('digits').value)"));

    type("#namepart", "Name_7");
    EXPECT_EQ(value("#namepart"), "name_7");
    auto digits = page.find("#digits");
    ASSERT_TRUE(digits);
    ASSERT_TRUE(page.clear(*digits));
    ASSERT_TRUE(page.execute("const e = document.getElementById('digits'); e.focus();"
                             "document.execCommand('insertText', false, '12a45'); return 1;"));
    EXPECT_EQ(value("#digits"), "124");
    type("#display", "Ada Lovelace");
    type("#namepart", "a");
    type("#digits", "123");
    auto create = page.find("#create-account");
    ASSERT_TRUE(create);
    EXPECT_EQ(*page.execute("return document.getElementById('create-account').disabled;"), true);
    shoot("real-sign-up");

    type("#namepart", "ada");
    EXPECT_EQ(*page.execute("return document.getElementById('create-account').disabled;"), false);
    ASSERT_TRUE(page.click(*create));
    ASSERT_TRUE(page.wait_until("!!document.getElementById('you-name')", std::chrono::seconds(60)))
        << text("#app") << "\n"
        << app->log();
    auto names = page.execute("return [document.getElementById('you-name').textContent,"
                              " document.getElementById('you-nickname')?.textContent];");
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, json::array({"Ada Lovelace", "ada.123"}));
    shoot("real-main");
}

} // namespace
