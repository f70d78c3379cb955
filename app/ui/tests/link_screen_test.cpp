// The link screen on two real programs of one person on one stand-in relay. A signs up through
// the browser, shows the main view and writes its backup into a folder through its page's api.
// Each flow that ends B's link stage runs on a fresh B that signs in to the same account through
// the browser and waits at the link stage, its HOME naming A's backup folder as its Dropbox: the
// link by code, the restore with the recovery key, and starting over, which goes last since it
// makes a new account key.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_suite.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using page_harness::AppInstance;
namespace fs = std::filesystem;

// A test request to the relay, with its protocol header: the answer's status.
long link_screen_relay_post(const std::string &url, const std::string &body) {
    CURL *curl = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, "quendal-protocol: 1");
    headers = curl_slist_append(headers, "content-type: application/json");
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, page_account::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

class LinkScreen : public page_harness::PageSuite<LinkScreen> {
public:
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay),
                .prepare = page_account::register_browser,
                .env = {{"HOSTNAME", "ada-desk"}}};
    }
    static std::vector<std::string> relay_args() { return {"--test-ops"}; }

protected:
    static void SetUpTestSuite() {
        backup_root = test_support::make_temp_dir("quendal-linkscreen");
        fs::create_directories(backup_root / "Dropbox");
        PageSuite<LinkScreen>::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        delete b;
        b = nullptr;
        PageSuite<LinkScreen>::TearDownTestSuite();
        std::error_code ec;
        fs::remove_all(backup_root, ec);
    }
    void SetUp() override {
        PageSuite<LinkScreen>::SetUp();
        sign_up_ada();
    }

    static fs::path dropbox() { return backup_root / "Dropbox"; }

    // A's room "Plans" and A's backup into the Dropbox folder, once: the folder dialog's test
    // answer, backupTurnOn (which gives the recovery key) and backUpNow, through A's page's api.
    void a_backed_up() {
        if (!recovery_key.empty())
            return;
        plans = make_room("Plans");
        ASSERT_EQ(plans.size(), 32u);
        ASSERT_TRUE(app->answer_dialog("folder", "chosen file://" + dropbox().string()));
        json r = run("const api = await (await import('/api.js')).openApi();"
                     "await api.backupPickFolder();"
                     "const on = await api.backupTurnOn(null);"
                     "await api.backUpNow();"
                     "return on;");
        ASSERT_TRUE(r.contains("key")) << r;
        recovery_key = r["key"];
        ASSERT_FALSE(recovery_key.empty());
    }

    // A fresh B signed in to Ada's account through the browser, at the link stage.
    void fresh_b() {
        delete b;
        b = nullptr;
        const fs::path box = dropbox();
        auto started =
            AppInstance::start({.relay = relay->base(),
                                .prepare =
                                    [box](const fs::path &root) {
                                        page_account::register_browser(root);
                                        fs::create_directories(root / "home" / ".dropbox");
                                        std::ofstream(root / "home" / ".dropbox" / "info.json")
                                            << json{{"personal", {{"path", box.string()}}}}.dump();
                                    },
                                .env = {{"HOSTNAME", "ada-laptop"}}});
        ASSERT_TRUE(started) << started.error();
        b = started->release();
        ASSERT_EQ(page_account::browser_sign_in(*b, relay->base(), "ada-1"), "");
        b_wait("!!document.getElementById('link-message') && "
               "document.querySelector('#this-computer b')?.textContent !== '…'",
               60s);
    }

    json b_js(const std::string &body, json args = json::array()) {
        auto r = b->page().execute(body, std::move(args));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    json b_run(const std::string &body, json args = json::array()) {
        return run_on(b->page(), body, std::move(args));
    }
    std::string b_text(const std::string &css) {
        json r = b_js("const e = document.querySelector(arguments[0]);"
                      "return e ? e.innerText.replace(/\\s+/g, ' ').trim() : null;",
                      json::array({css}));
        return r.is_string() ? r.get<std::string>() : "(no " + css + ")";
    }
    bool b_has(const std::string &css) {
        return b_js("return !!document.querySelector(arguments[0]);", json::array({css})) == true;
    }
    bool b_disabled(const std::string &css) {
        return b_js("return document.querySelector(arguments[0])?.disabled ?? null;",
                    json::array({css})) == true;
    }
    std::string b_value(const std::string &css) {
        json r =
            b_js("return document.querySelector(arguments[0])?.value ?? null;", json::array({css}));
        return r.is_string() ? r.get<std::string>() : "(no " + css + ")";
    }
    // Like A's, B's waits and actions do nothing after a fatal failure.
    void b_wait(const std::string &script, std::chrono::seconds limit = 30s) {
        if (HasFatalFailure())
            return;
        auto r = b->page().wait_until(script, limit);
        ASSERT_TRUE(r) << r.error() << "\n" << b_text("body") << "\n" << b->log();
    }
    void b_click(const std::string &css) {
        if (HasFatalFailure())
            return;
        b_wait("!!document.querySelector(" + json(css).dump() + ") && !document.querySelector(" +
               json(css).dump() + ").disabled");
        auto e = b->page().find(css);
        ASSERT_TRUE(e) << css << ": " << e.error();
        ASSERT_TRUE(b->page().click(*e)) << css;
    }
    void b_type(const std::string &css, const std::string &typed) {
        if (HasFatalFailure())
            return;
        auto e = b->page().find(css);
        ASSERT_TRUE(e) << css << ": " << e.error();
        auto typing = b->page().type(*e, typed);
        ASSERT_TRUE(typing) << css << ": " << typing.error() << "\n" << b->log();
    }
    void b_fill(const std::string &css, const std::string &typed) {
        b_type(css, "\uE009a\uE000\uE003");
        b_wait("document.querySelector(" + json(css).dump() + ").value === ''");
        b_type(css, typed);
    }
    // Lets B's pending answers land.
    void b_settle(int ms) {
        ASSERT_TRUE(b->page().execute_async("const done = arguments[arguments.length - 1]; "
                                            "setTimeout(() => requestAnimationFrame(() => done(1)),"
                                            " arguments[0]);",
                                            json::array({ms})));
    }
    void b_shoot(const std::string &name) {
        b_settle(50);
        auto png = b->page().screenshot();
        ASSERT_TRUE(png) << png.error();
        page_harness::keep_screenshot(name, *png);
    }
    void b_in_main_view_with_plans() {
        b_wait("!!document.getElementById('you-name')", 90s);
        b_wait("!!document.getElementById('room-" + plans + "')", 90s);
    }

    static inline fs::path backup_root;
    static inline std::string recovery_key;
    static inline std::string plans;
    static inline AppInstance *b = nullptr;
};

// A chosen folder's path shows whole up to 48 characters, else cut in the middle.
TEST_F(LinkScreen, AChosenFolderPathIsCutInTheMiddle) {
    const std::string long_path = "/home/ada/" + std::string(40, 'x') + "/backups/quendal";
    for (const auto &[path, most, shown] : std::vector<std::tuple<std::string, int, std::string>>{
             {"/media/usb", 48, "/media/usb"},
             {std::string(48, 'a'), 48, std::string(48, 'a')},
             {long_path, 48, "/home/ada/xxxxxxxxxxxxx…xxxxxxxx/backups/quendal"},
             {"/home/ada/Dröpbox/ünïcode", 12, "/home…nïcode"}})
        EXPECT_EQ(run("return (await import('/text.js')).middleCut(args[0], args[1]);",
                      json::array({path, most})),
                  shown)
            << path;
}

// The backup's sizes count as the storage report beside them does: 1024-based KB, MB and GB.
TEST_F(LinkScreen, ByteSizeTextCountsAsTheStorageReportDoes) {
    for (const auto &[bytes, shown] :
         std::vector<std::pair<std::int64_t, std::string>>{{0, "0 B"},
                                                           {999, "999 B"},
                                                           {1023, "1023 B"},
                                                           {1024, "1 KB"},
                                                           {1500, "1 KB"},
                                                           {1048575, "1024 KB"},
                                                           {1048576, "1.0 MB"},
                                                           {2000000, "1.9 MB"},
                                                           {2500000000, "2.33 GB"}})
        EXPECT_EQ(run("return (await import('/backup_texts.js')).byteSizeText(args[0]);",
                      json::array({bytes})),
                  shown)
            << bytes;
    EXPECT_EQ(run("const t = await import('/backup_texts.js');"
                  "return [t.writtenAtText(null), t.backupStatusText({ on: false })];"),
              json::array({"never yet", "Backup is off"}));
    // An on backup says what it holds, or how far its first piece is.
    const std::int64_t at = 1'700'000'000'000;
    const std::string when =
        run("return (await import('/text.js')).dateAndTime(args[0]);", json::array({at}));
    const std::pair<json, std::string> lines[] = {
        {{{"on", true}, {"lastAt", nullptr}, {"bytes", 1500}},
         "Backup: a folder · nothing is in it yet; the first backup is written next · 1 KB"},
        {{{"on", true}, {"place", "Dropbox · Personal"}, {"bytes", 754}, {"writing", 2500000}},
         "Backup: Dropbox · Personal · writing the first backup… 2.4 MB so far · 754 B"},
        {{{"on", true},
          {"bytes", 2000000},
          {"holds", {{"messages", 1234}, {"rooms", 1}, {"files", 1}, {"at", at}}}},
         "Backup: a folder · 1,234 messages in 1 room, 1 file, as of " + when + " · 1.9 MB"},
        {{{"on", true},
          {"bytes", 10},
          {"writing", 5},
          {"holds", {{"messages", 1}, {"rooms", 2}, {"files", 0}, {"at", at}}}},
         "Backup: a folder · 1 message in 2 rooms, 0 files, as of " + when + " · writing… · 10 B"},
    };
    for (const auto &[status, line] : lines)
        EXPECT_EQ(run("return (await import('/backup_texts.js')).backupStatusText(args[0]);",
                      json::array({status})),
                  line)
            << status;
}

TEST_F(LinkScreen, TheCodeFieldKeepsSixDigitsAndLinksWhenTheOtherDeviceApproves) {
    fresh_b();
    EXPECT_EQ(b_text("#this-computer"), "This computer: ada-laptop");
    // Pasted and typed texts keep their digits, at most six.
    b_type("#link-code", "12 34-56");
    EXPECT_EQ(b_value("#link-code"), "123456");
    EXPECT_FALSE(b_disabled("#link-submit"));
    b_fill("#link-code", "1234567");
    EXPECT_EQ(b_value("#link-code"), "123456");
    b_fill("#link-code", "12a");
    EXPECT_EQ(b_value("#link-code"), "12");
    EXPECT_TRUE(b_disabled("#link-submit"));
    // Enter with five digits does nothing.
    b_fill("#link-code", "12345");
    b_type("#link-code", page_harness::kEnter);
    b_settle(500);
    EXPECT_FALSE(b_has("#link-waiting"));
    EXPECT_FALSE(b_has("#link-error"));
    EXPECT_EQ(b_text("#link-submit"), "Link");

    // A wrong code shows the program's text and keeps the code.
    b_fill("#link-code", "000000");
    b_click("#link-submit");
    b_wait("!!document.getElementById('link-error')", 60s);
    EXPECT_EQ(b_text("#link-error"),
              "linking failed: the server refused the pairing connection (404): no such pairing");
    EXPECT_EQ(b_value("#link-code"), "000000");
    EXPECT_EQ(b_text("#link-submit"), "Link");
    b_shoot("link-wrong-code");

    // A's code: B waits until A approves.
    click("#open-devices");
    press("#link-show-code");
    wait("/^[0-9]{6}$/.test(document.getElementById('link-code')?.textContent ?? '')");
    const std::string code = content("#link-code");
    b_fill("#link-code", code);
    b_type("#link-code", page_harness::kEnter);
    b_wait("!!document.getElementById('link-waiting')");
    EXPECT_EQ(b_text("#link-submit"), "Linking…");
    EXPECT_TRUE(b_disabled("#link-submit"));
    EXPECT_TRUE(b_disabled("#link-code"));
    EXPECT_EQ(b_text("#link-waiting"), "waiting for your other device to confirm…");
    EXPECT_FALSE(b_has("#link-error"));
    b_shoot("link-waiting");
    wait("!!document.getElementById('link-question')", 60s);
    // Still waiting while A asks.
    EXPECT_TRUE(b_has("#link-waiting"));
    click("#link-approve");
    wait("!!document.getElementById('link-linked')", 60s);
    b_wait("!!document.getElementById('you-name')", 90s);
    click("#panel-devices #close-panel");
    wait("!document.getElementById('panel-devices')");
}

TEST_F(LinkScreen, TheRestorePanelListsTheBackupAndRestoresWithTheKeyAsWrittenDown) {
    a_backed_up();
    // A's Devices panel tells of the backup under this computer.
    click("#open-devices");
    // The panel shows the status as last read until its own read answers.
    wait("document.querySelector('#device-list .device-backup')?.textContent.startsWith("
         "'Backup: ')");
    json status = invoke("backup_status", json::object());
    ASSERT_TRUE(status["lastAt"].is_number()) << status;
    EXPECT_EQ(json(content("#device-list .device-backup")),
              run("const t = await import('/backup_texts.js'); return t.backupStatusText(args[0]);",
                  json::array({status})));
    EXPECT_TRUE(content("#device-list .device-backup").starts_with("Backup: ")) << status;
    EXPECT_FALSE(has("#no-backup-warning"));
    click("#panel-devices #close-panel");
    wait("!document.getElementById('panel-devices')");

    fresh_b();
    b_click("#restore-open");
    EXPECT_EQ(b_js("return document.getElementById('restore-open').getAttribute('aria-expanded');"),
              "true");
    b_wait("!!document.querySelector('#restore-panel .choice') && "
           "!document.getElementById('restore-looking')",
           60s);
    // The listing as the program answers it, and the texts the page makes of it.
    json listing = b_run("return await window.__QUENDAL__.invoke('restore_list', {});");
    ASSERT_EQ(listing["places"].size(), 1u) << listing;
    const json place = listing["places"][0];
    EXPECT_EQ(place["id"], "dropbox:personal");
    ASSERT_EQ(place["backups"].size(), 1u) << listing;
    const json backup = place["backups"][0];
    ASSERT_TRUE(backup["at"].is_number()) << listing;
    json texts = b_run("const t = await import('/backup_texts.js');"
                       "return 'written ' + t.writtenAtText(args[0]) + ' · ' + "
                       "t.byteSizeText(args[1]);",
                       json::array({backup["at"], backup["bytes"]}));
    const std::string written = texts.get<std::string>();
    EXPECT_TRUE(written.starts_with("written ")) << written;
    EXPECT_EQ(b_text("[data-place='dropbox:personal'] .restore-place-name"),
              place["name"].get<std::string>());
    EXPECT_NE(place["name"].get<std::string>().find("Dropbox"), std::string::npos) << place;
    const std::string choice = "[data-place='dropbox:personal'] .choice";
    EXPECT_EQ(b_text(choice + " b"), backup["deviceName"].get<std::string>());
    EXPECT_EQ(b_text(choice + " .xs"), written);
    EXPECT_FALSE(b_has("#restore-key-form"));
    b_shoot("link-restore-list");

    // The backup chosen; then a folder chosen through the dialog keeps it chosen.
    b_click(choice);
    b_wait("!!document.getElementById('recovery-key')");
    EXPECT_EQ(b_text("label[for=recovery-key]"),
              backup["deviceName"].get<std::string>() + " · recovery key");
    ASSERT_TRUE(b->answer_dialog("folder", "chosen file://" + dropbox().string()));
    b_click("#restore-choose");
    b_wait("!!document.getElementById('restore-picked') && "
           "!document.getElementById('restore-choose').disabled");
    const json cut = b_run("return (await import('/text.js')).middleCut(args[0]);",
                           json::array({dropbox().string()}));
    EXPECT_EQ(b_text("#restore-picked .restore-place-name"),
              "Chosen folder: " + cut.get<std::string>());
    EXPECT_TRUE(b_has("#restore-picked .choice"));
    EXPECT_TRUE(b_has("#recovery-key"));
    EXPECT_FALSE(b_has("#restore-error"));

    // A cancelled dialog shows the program's text inside the key form; the pick stays.
    ASSERT_TRUE(b->answer_dialog("folder", "cancelled"));
    b_click("#restore-choose");
    b_wait("!!document.querySelector('#restore-key-form #restore-error')");
    EXPECT_EQ(b_text("#restore-error"), "no folder was chosen");
    EXPECT_TRUE(b_has("#restore-picked"));

    // A key of spaces: Restore stays disabled and Enter does nothing.
    b_type("#recovery-key", "   ");
    EXPECT_TRUE(b_disabled("#restore-submit"));
    b_type("#recovery-key", page_harness::kEnter);
    b_settle(300);
    EXPECT_EQ(b_text("#restore-submit"), "Restore");
    EXPECT_EQ(b_text("#restore-error"), "no folder was chosen");

    // A wrong key: the program's text inside the key form, and the key kept.
    std::string wrong = recovery_key;
    const auto last = wrong.find_last_not_of('-');
    wrong[last] = wrong[last] == 'A' ? 'B' : 'A';
    b_fill("#recovery-key", wrong);
    b_click("#restore-submit");
    b_wait("!!document.querySelector('#restore-key-form #restore-error') && "
           "!document.getElementById('restore-submit').disabled && "
           "document.getElementById('restore-error').textContent !== 'no folder was chosen'",
           90s);
    EXPECT_EQ(b_text("#restore-error"), "this recovery key does not open this backup");
    EXPECT_EQ(b_value("#recovery-key"), wrong);
    b_shoot("link-restore-wrong-key");

    // Opening the panel again reads the list again (the program remembers the picked folder)
    // and forgets the choice, not the typed key.
    b_click("#restore-open");
    b_wait("!document.getElementById('recovery-key') && "
           "!!document.querySelector('#restore-picked .choice')",
           60s);
    b_click(choice);
    b_wait("!!document.getElementById('recovery-key')");
    EXPECT_EQ(b_value("#recovery-key"), wrong);
    EXPECT_FALSE(b_has("#restore-error"));

    // The right key in lower case with spaces restores; B shows A's room.
    std::string typed;
    for (char c : recovery_key)
        typed += c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    b_fill("#recovery-key", typed);
    b_click("#restore-submit");
    b_in_main_view_with_plans();
}

// The card keeps its place while the sections below open, so that what is under the pointer
// stays; the way back to sign-in asks first and Cancel keeps the sign-in.
TEST_F(LinkScreen, TheCardStaysInPlaceAsSectionsOpenAndLeavingTheSignInAsksFirst) {
    a_backed_up();
    fresh_b();
    const std::string where =
        "const r = (css) => { const b = document.querySelector(css).getBoundingClientRect();"
        "  return [Math.round(b.top), Math.round(b.left)]; };"
        "return [r('.card'), r('#back-to-login'), r('#restore-open')];";
    const json before = b_js(where);
    b_shoot("link-screen");
    b_click("#restore-open");
    b_wait("!!document.querySelector('#restore-panel .choice')", 60s);
    EXPECT_EQ(b_js(where), before);
    b_shoot("link-restore-open");
    b_click("#restore-panel .choice");
    b_wait("!!document.getElementById('recovery-key')");
    EXPECT_EQ(b_js(where), before);
    b_shoot("link-restore-key");
    b_click("#start-over-open");
    b_wait("!!document.getElementById('start-over-offer')", 60s);
    EXPECT_EQ(b_js(where), before);
    b_shoot("link-start-over-open");

    b_click("#back-to-login");
    b_wait("!!document.getElementById('leave-sign-in')");
    EXPECT_EQ(b_text("#leave-sign-in .note"),
              "Leave this sign-in? This computer goes back to the sign-in screen, where you log "
              "in with this account or another.");
    EXPECT_EQ(b_text("#leave-sign-in-confirm"), "Log in again");
    // The question opens under the button that asked it; the button stays where it was.
    const json asked = b_js(where);
    EXPECT_EQ(asked[0], before[0]);
    EXPECT_EQ(asked[1], before[1]);
    b_shoot("link-leave-asked");
    b_click("#leave-sign-in-cancel");
    b_wait("!document.getElementById('leave-sign-in')");
    b_settle(300);
    EXPECT_EQ(b_run("return (await window.__QUENDAL__.invoke('status', {})).stage;"), "link");
    EXPECT_TRUE(b_has("#link-code"));

    // Confirmed, the sign-in goes and the sign-in screen shows.
    b_click("#back-to-login");
    b_click("#leave-sign-in-confirm");
    b_wait("!!document.getElementById('login-google')", 60s);
}

TEST_F(LinkScreen, StartingOverOffersTheBackupFirstAndStartsOverOnceConfirmed) {
    a_backed_up();
    fresh_b();
    b_click("#start-over-open");
    b_wait("!!document.getElementById('start-over-offer')", 60s);
    EXPECT_EQ(b_text("#start-over-offer"), "You have a backup; restore it instead?");
    EXPECT_EQ(b_text("#restore-instead"), "Restore from my backup");
    EXPECT_EQ(b_text("#start-over-anyway"), "Start over anyway");
    b_shoot("link-start-over-offer");
    // The offer opens the restore panel and stays.
    b_click("#restore-instead");
    b_wait("!!document.querySelector('#restore-panel .choice')", 60s);
    EXPECT_TRUE(b_has("#start-over-offer"));
    b_click("#start-over-anyway");
    b_wait("!!document.getElementById('start-over-submit')");
    EXPECT_EQ(b_text("#start-over-warning"),
              "Your history is lost, and you are out of every room until someone there "
              "confirms your new key. Your other devices are signed out at once, and the people "
              "in your rooms see that your key changed.");
    b_shoot("link-start-over-confirm");

    // Cancel closes the panel; the check runs again on the next press.
    b_click("#start-over-cancel");
    b_wait("!document.getElementById('start-over-panel')");
    EXPECT_EQ(b_js("return document.getElementById('start-over-open').getAttribute("
                   "'aria-expanded');"),
              "false");
    b_click("#start-over-open");
    b_click("#start-over-anyway");
    b_click("#start-over-submit");
    b_wait("!!document.getElementById('you-name')", 90s);
}

TEST_F(LinkScreen, ARefusedStartOverIsFinishedAboveTheRestoreSection) {
    a_backed_up();
    fresh_b();
    b_click("#start-over-open");
    b_click("#start-over-anyway");
    b_wait("!!document.getElementById('start-over-submit')");
    // The relay refuses the account reset once: the start-over waits to be finished.
    ASSERT_EQ(link_screen_relay_post(relay->base() + "/test/account-reset-refusal",
                                     json{{"reason", "not today"}}.dump()),
              200);
    b_click("#start-over-submit");
    // The program's text next to the buttons; the open screen keeps the status it was made
    // with.
    b_wait("!!document.getElementById('start-over-error') && "
           "!document.getElementById('start-over-submit').disabled",
           90s);
    EXPECT_EQ(b_text("#start-over-panel #start-over-error"),
              "the server refused: the server answered 403 Forbidden: not today");
    // The screen made afresh (as when the window opens again) reads the status: the
    // finishing block above the restore section, and no start-over section.
    ASSERT_TRUE(b->page().execute("location.reload(); return 1;"));
    b_wait("!!document.getElementById('finish-start-over') && "
           "!document.getElementById('finish-start-over').disabled",
           90s);
    EXPECT_FALSE(b_has("#start-over-error"));
    EXPECT_FALSE(b_has("#start-over-section"));
    EXPECT_EQ(b_js("const f = document.getElementById('finish-start-over-block');"
                   "const r = document.getElementById('restore-section');"
                   "return !!(f.compareDocumentPosition(r) & Node.DOCUMENT_POSITION_FOLLOWING);"),
              true);
    EXPECT_EQ(b_text("#link-message"),
              "You started over but did not finish. Finish starting over to use this computer.");
    EXPECT_EQ(b_text("#finish-start-over"), "Finish starting over");
    b_shoot("link-finish-start-over");
    b_click("#finish-start-over");
    b_wait("!!document.getElementById('you-name')", 90s);
}

} // namespace
