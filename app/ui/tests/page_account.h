// A page test's own account, made the way a new user makes one: the sign-in screen opens the
// relay's sign-in page in the desktop's browser (a test handler registered in the instance's XDG
// folders writes the address to a file), the test plays that browser, then fills in the sign-up
// screen and waits for the main view.
//
//   static Options options(std::string relay) {
//       return {.relay = std::move(relay), .prepare = page_account::register_browser};
//   }
//   ASSERT_EQ(page_account::sign_up(*app, relay->base(), {...}), "");
#pragma once

#include "app/ui/tests/app_instance.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

namespace page_account {

// The desktop's http handler of the instance: writes the address it is started with to
// root/browser-spool/url.
inline void register_browser(const std::filesystem::path &root) {
    namespace fs = std::filesystem;
    const fs::path spool = root / "browser-spool";
    fs::create_directories(spool);
    fs::path script = root / "test-browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << spool.string()
                          << "/.url\"\nmv \"" << spool.string() << "/.url\" \"" << spool.string()
                          << "/url\"\n";
    ::chmod(script.c_str(), 0755);
    fs::create_directories(root / "data" / "applications");
    std::ofstream(root / "data" / "applications" / "quendal-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=quendal-test-browser.desktop\n"
           "x-scheme-handler/https=quendal-test-browser.desktop\n";
}

inline size_t collect(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// One request without following redirects: the status and the Location header.
inline std::pair<long, std::string> fetch(const std::string &url, const std::string &form = {}) {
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

struct Person {
    std::string subject;      // the account at the sign-in provider
    std::string display_name; // as typed on the sign-up screen
    std::string name_part;    // the nickname before the dot
    std::string digits;       // the nickname's three digits
};

// Plays the test browser that the program opened on the relay's sign-in page: `subject` signs
// in there and the hand-over goes to the program. Empty when it went through, else what went
// wrong.
inline std::string play_sign_in_page(page_harness::AppInstance &app, const std::string &relay,
                                     const std::string &subject) {
    auto fail = [&](const std::string &what) { return what + "\n" + app.log(); };
    const std::filesystem::path spool = app.root() / "browser-spool" / "url";
    for (int i = 0; i < 400 && !std::filesystem::exists(spool); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string url;
    {
        std::ifstream in(spool);
        url.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove(spool);
    const auto at = url.find("login=");
    if (at == std::string::npos)
        return fail("the browser was not opened on the sign-in page: " + url);
    const std::string login = url.substr(at + 6);
    auto [posted, handover] =
        fetch(relay + "/auth/page",
              "login=" + login + "&subject=" + subject + "&email=" + subject + "%40example.org");
    if (posted != 303)
        return fail("the sign-in page answered " + std::to_string(posted));
    if (fetch(handover).first != 200)
        return fail("the hand-over to the program failed");
    return "";
}

// Signs in as the account `subject` from the sign-in screen: the program opens the relay's
// sign-in page in the test browser, which this plays, and gets the hand-over. Empty when the
// hand-over went through, else what went wrong.
inline std::string browser_sign_in(page_harness::AppInstance &app, const std::string &relay,
                                   const std::string &subject) {
    webdriver::Session &page = app.page();
    auto fail = [&](const std::string &what) { return what + "\n" + app.log(); };
    if (!page.wait_until("!!document.getElementById('login-google')"))
        return fail("no sign-in screen");
    auto google = page.find("#login-google");
    if (!google || !page.click(*google))
        return fail("the sign-in button could not be clicked");
    return play_sign_in_page(app, relay, subject);
}

// Signs `who` up through the program's screens; empty when the main view shows, else what went
// wrong.
inline std::string sign_up(page_harness::AppInstance &app, const std::string &relay,
                           const Person &who) {
    webdriver::Session &page = app.page();
    auto fail = [&](const std::string &what) { return what + "\n" + app.log(); };
    auto set = [&](const std::string &css, const std::string &text) {
        auto e = page.find(css);
        return e && page.clear(*e) && page.type(*e, text);
    };
    if (auto signed_in = browser_sign_in(app, relay, who.subject); !signed_in.empty())
        return signed_in;
    if (!page.wait_until("!!document.getElementById('namepart')", std::chrono::seconds(60)))
        return fail("no sign-up screen");
    if (!page.wait_until("/^[0-9]{3}$/.test(document.getElementById('digits').value)"))
        return fail("no suggested digits");
    if (!set("#display", who.display_name) || !set("#namepart", who.name_part) ||
        !set("#digits", who.digits))
        return fail("the sign-up fields could not be filled in");
    auto create = page.find("#create-account");
    if (!create || !page.click(*create))
        return fail("the account could not be created");
    if (!page.wait_until("!!document.getElementById('you-name')", std::chrono::seconds(60)))
        return fail("no main view");
    return "";
}

} // namespace page_account
