// Settings' "Backup" on the real program: the instance's HOME holds one Dropbox info.json naming
// a temporary folder on another disk (later two folders, then a broken file), and the backup is
// written there. The folder dialog's test answers pick folders, one of them on the data folder's
// disk. A helper person of the relay drops a "putSetting" so that sharing the new key fails.
// Last, a second computer of Ada's, linked then, turns its backup on with the shared key.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"
#include "core/backup/folder.h"
#include "core/backup/recovery_key.h"
#include "core/testing/test_support.h"
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using page_harness::AppInstance;
using page_peers::Peers;
namespace fs = std::filesystem;

// The folder that stands in for the Dropbox folders: tmpfs, so not on the data folder's disk.
fs::path backup_settings_make_root() {
    char pattern[] = "/dev/shm/quendal-backup-settings-XXXXXX";
    if (char *made = mkdtemp(pattern))
        return made;
    return test_support::make_temp_dir("quendal-backup-settings");
}

void backup_settings_write_info(const fs::path &home, const std::string &text) {
    fs::create_directories(home / ".dropbox");
    std::ofstream(home / ".dropbox" / "info.json") << text;
}

std::string backup_settings_read(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Whether the head in the backup folder `dir` opens with the recovery key's text.
bool backup_settings_head_opens(const fs::path &dir, const std::string &recovery) {
    auto key = backup::RecoveryKey::parse(recovery);
    EXPECT_TRUE(key) << recovery;
    const std::string bytes = backup_settings_read(backup_folder::head_path(dir));
    if (!key || bytes.size() < 28)
        return false;
    const crypto::Bytes all(bytes.begin(), bytes.end());
    crypto::ByteView view(all);
    return crypto::aes_gcm_open(key->backup_key(), view.first(12), {}, view.subspan(12))
        .has_value();
}

class BackupSettings : public page_harness::PageSuite<BackupSettings> {
public:
    static page_harness::Options options(std::string relay) {
        return {.relay = std::move(relay),
                .prepare =
                    [](const fs::path &root) {
                        page_account::register_browser(root);
                        backup_settings_write_info(root / "home", one_dropbox());
                    },
                .env = {{"HOSTNAME", "ada-desk"}}};
    }
    static std::vector<std::string> relay_args() { return {"--test-ops"}; }

protected:
    static void SetUpTestSuite() {
        folders = backup_settings_make_root();
        fs::create_directories(personal());
        fs::create_directories(folders / "Business");
        PageSuite<BackupSettings>::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
        delete b;
        b = nullptr;
        PageSuite<BackupSettings>::TearDownTestSuite();
        std::error_code ec;
        fs::remove_all(folders, ec);
    }
    void SetUp() override {
        PageSuite<BackupSettings>::SetUp();
        sign_up_ada();
        if (!peers) {
            peers = new Peers(relay->base());
            peers->sign_up("helper", "Helper");
        }
    }

    static fs::path personal() { return folders / "Dropbox"; }
    static std::string one_dropbox() {
        return json{{"personal", {{"path", personal().string()}}}}.dump();
    }
    fs::path home() { return app->root() / "home"; }
    // The devices' backup folders under the personal Dropbox folder.
    static std::vector<fs::path> backup_dirs() {
        std::vector<fs::path> dirs;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(personal() / "quendal-backup", ec))
            if (e.is_directory())
                dirs.push_back(e.path());
        return dirs;
    }
    // Until the head in `dir` opens with `key`: the change loop rewrites it under a new key.
    void wait_for_head_under(const fs::path &dir, const std::string &key) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!backup_settings_head_opens(dir, key) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(backup_settings_head_opens(dir, key)) << dir;
    }

    // Opens Settings (again) and waits until the backup section has read its status.
    void open_settings() {
        click("#open-settings");
        wait("!!document.getElementById('panel-settings') && "
             "!document.getElementById('backup-checking') && "
             "!!(document.getElementById('backup-box') || document.getElementById('backup-key'))");
    }
    void close_settings() {
        click("#panel-settings #close-panel");
        wait("!document.getElementById('panel-settings')");
    }
    bool disabled(const std::string &css) {
        return js("return document.querySelector(arguments[0])?.disabled ?? null;",
                  json::array({css})) == true;
    }
    // Whether `first` comes before `second` in the page.
    bool before(const std::string &first, const std::string &second) {
        return js("const a = document.querySelector(arguments[0]);"
                  "const b = document.querySelector(arguments[1]);"
                  "return !!(a && b && (a.compareDocumentPosition(b) & "
                  "Node.DOCUMENT_POSITION_FOLLOWING));",
                  json::array({first, second})) == true;
    }
    json dropbox_buttons() {
        return js("return [...document.querySelectorAll('.backup-dropbox')].map((e) => "
                  "e.textContent.trim());");
    }
    // The groups shown for a new key, joined by "-" as the program gives the key.
    std::string shown_key() {
        json groups = js("return [...document.querySelectorAll('#recovery-key-groups span')].map("
                         "(e) => e.textContent);");
        std::string key;
        for (const auto &g : groups)
            key += (key.empty() ? "" : "-") + g.get<std::string>();
        return key;
    }
    // Keeps a screenshot with the backup section scrolled to the panel's top.
    void shoot_section(const std::string &name) {
        js("document.querySelector('section[aria-label=Backup]')?.scrollIntoView({ block: 'start' "
           "}); return 1;");
        shoot(name);
    }
    json status() { return invoke("backup_status", json::object()); }
    std::string status_text(const json &s) {
        return run("return (await import('/backup_texts.js')).backupStatusText(args[0]);",
                   json::array({s}));
    }
    std::string date_text(const json &ms) {
        return run("return (await import('/text.js')).dateAndTime(args[0]);", json::array({ms}));
    }
    void relay_op(const std::string &op, ::json::Sorted body) {
        peers->test_op("helper", op, std::move(body));
    }

    // ---- B ----
    json b_run(const std::string &body, json args = json::array()) {
        return run_on(b->page(), body, std::move(args));
    }
    json b_js(const std::string &body, json args = json::array()) {
        auto r = b->page().execute(body, std::move(args));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    std::string b_text(const std::string &css) {
        json r = b_js("const e = document.querySelector(arguments[0]);"
                      "return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;",
                      json::array({css}));
        return r.is_string() ? r.get<std::string>() : "(no " + css + ")";
    }
    void b_wait(const std::string &script, std::chrono::seconds limit = 30s) {
        auto r = b->page().wait_until(script, limit);
        ASSERT_TRUE(r) << r.error() << "\n" << b_run("return document.body.innerText;");
    }
    void b_click(const std::string &css) {
        b_wait("!!document.querySelector(" + json(css).dump() + ") && !document.querySelector(" +
               json(css).dump() + ").disabled");
        auto e = b->page().find(css);
        ASSERT_TRUE(e) << css << ": " << e.error();
        ASSERT_TRUE(b->page().click(*e)) << css;
    }

    static inline fs::path folders;
    static inline fs::path a_dir; // A's backup folder
    static inline std::string first_key, newer_key;
    static inline Peers *peers = nullptr;
    static inline AppInstance *b = nullptr;
};

TEST_F(BackupSettings, OffItOffersTheDropboxFolderAndWarnsHereAndInDevices) {
    js("window.sawChecking = false; new MutationObserver(() => {"
       "  if (document.getElementById('backup-checking')) window.sawChecking = true;"
       "}).observe(document.body, { subtree: true, childList: true }); return 1;");
    open_settings();
    EXPECT_EQ(js("return window.sawChecking;"), true) << "\"checking…\" while Settings opens";
    // The section sits after "Delete my account" and before "Storage on this computer".
    json labels = js("return [...document.querySelectorAll('#panel-settings .panel-section')]"
                     "  .map((s) => s.getAttribute('aria-label'));");
    auto at = std::find(labels.begin(), labels.end(), "Backup");
    ASSERT_NE(at, labels.end()) << labels;
    ASSERT_TRUE(at != labels.begin() && at + 1 != labels.end()) << labels;
    EXPECT_EQ(*(at - 1), "Delete my account");
    EXPECT_EQ(*(at + 1), "Storage on this computer");

    EXPECT_EQ(text("#backup-status"), "Backup is off");
    EXPECT_EQ(text("#backup-off-text"),
              "Turn the backup on to keep an encrypted copy of your history, updated within "
              "minutes of new messages. Without the recovery key nobody can open it, quendal "
              "included.");
    EXPECT_EQ(dropbox_buttons(), json::array({"Back up into your Dropbox · Personal"}));
    EXPECT_EQ(text("#backup-dropbox-note"),
              "Dropbox uploads this folder; quendal cannot check that it does.");
    EXPECT_FALSE(has("#backup-two-dropbox"));
    EXPECT_FALSE(has("#backup-no-dropbox"));
    EXPECT_FALSE(has("#backup-dropbox-error"));
    EXPECT_EQ(text("#backup-choose"), "Choose a folder…");
    // This computer is the only device and nothing is backed up.
    const std::string warning = "quendal is only on this device and nothing is backed up. If it "
                                "breaks or is lost, all your chats are gone.";
    EXPECT_EQ(js("return document.getElementById('backup-warning')?.className;"), "note warn");
    EXPECT_EQ(text("#backup-warning"), warning);
    EXPECT_TRUE(before("#backup-choose", "#backup-warning"));
    EXPECT_FALSE(has("#backup-error"));
    shoot_section("backup-off");

    click("#open-devices");
    wait("!!document.querySelector('#device-list .device-backup') && "
         "!!document.getElementById('no-backup-warning')");
    EXPECT_EQ(content("#device-list .device-backup"), "Backup is off");
    EXPECT_EQ(text("#no-backup-warning"), warning);
    click("#panel-devices #close-panel");
    wait("!document.getElementById('panel-devices')");
}

TEST_F(BackupSettings, AChosenFolderAndTheDropboxLinesAsInfoJsonChanges) {
    // A folder on the data folder's disk: the same-disk warning above "Turn on".
    const fs::path picked = app->root() / "picked";
    fs::create_directories(picked);
    open_settings();
    ASSERT_TRUE(app->answer_dialog("folder", "chosen file://" + picked.string()));
    click("#backup-choose");
    wait("!!document.getElementById('backup-picked') && !document.getElementById('backup-turn-on')"
         ".disabled");
    // The whole path, cut in the middle when long, its start and last names kept.
    const json cut = run("return (await import('/text.js')).middleCut(args[0]);",
                         json::array({picked.string()}));
    EXPECT_EQ(text("#backup-picked"), "Chosen folder: " + cut.get<std::string>());
    EXPECT_TRUE(cut.get<std::string>().ends_with("/picked")) << cut;
    EXPECT_EQ(js("return document.getElementById('backup-picked').title;"), picked.string());
    EXPECT_EQ(text("#backup-same-disk"), "This folder is on the same disk as quendal. If the "
                                         "computer breaks, the backup is lost with it.");
    EXPECT_TRUE(before("#backup-same-disk", "#backup-turn-on"));
    EXPECT_EQ(text("#backup-turn-on"), "Turn on");
    EXPECT_EQ(text("#backup-pick-cancel"), "Cancel");
    EXPECT_EQ(dropbox_buttons(), json::array());
    EXPECT_FALSE(has("#backup-choose"));
    shoot_section("backup-picked-same-disk");

    // "Cancel" goes back to the Dropbox button; nothing was turned on.
    click("#backup-pick-cancel");
    wait("!document.getElementById('backup-picked')");
    EXPECT_EQ(dropbox_buttons(), json::array({"Back up into your Dropbox · Personal"}));
    EXPECT_FALSE(has("#backup-same-disk"));
    EXPECT_EQ(status()["on"], false);

    // A closed dialog: the program's text at the top of the panel.
    ASSERT_TRUE(app->answer_dialog("folder", "cancelled"));
    click("#backup-choose");
    wait("!!document.getElementById('backup-error') && !document.getElementById('backup-choose')"
         ".disabled");
    EXPECT_EQ(text("#panel-settings > #backup-error"), "no folder was chosen");
    EXPECT_TRUE(before("#backup-error", "#panel-settings .panel-section"));
    EXPECT_FALSE(has("#backup-picked"));

    // Two Dropbox accounts: two buttons in the given order and the line about them. Opening
    // Settings again clears the error.
    backup_settings_write_info(home(),
                               json{{"personal", {{"path", personal().string()}}},
                                    {"business", {{"path", (folders / "Business").string()}}}}
                                   .dump());
    open_settings();
    EXPECT_EQ(dropbox_buttons(), json::array({"Back up into your Dropbox · Personal",
                                              "Back up into your Dropbox · Business"}));
    EXPECT_EQ(text("#backup-two-dropbox"),
              "You have two Dropbox accounts; pick the one to back up into.");
    EXPECT_TRUE(has("#backup-dropbox-note"));
    EXPECT_FALSE(has("#backup-error"));
    shoot_section("backup-two-dropbox");

    // A broken info.json: the Dropbox line, the no-Dropbox line, and still "Choose a folder…".
    backup_settings_write_info(home(), "{\"personal\": ");
    open_settings();
    json s = status();
    ASSERT_TRUE(s.contains("dropboxError")) << s;
    EXPECT_EQ(text("#backup-dropbox-error"),
              "Dropbox could not be read, so only a folder can be chosen: " +
                  s["dropboxError"].get<std::string>());
    EXPECT_EQ(text("#backup-no-dropbox"),
              "No Dropbox folder was found, so choose a folder to back up into.");
    EXPECT_EQ(dropbox_buttons(), json::array());
    EXPECT_FALSE(has("#backup-dropbox-note"));
    EXPECT_TRUE(has("#backup-choose"));
    shoot_section("backup-dropbox-broken");

    backup_settings_write_info(home(), one_dropbox());
    open_settings();
    EXPECT_EQ(dropbox_buttons(), json::array({"Back up into your Dropbox · Personal"}));
    close_settings();
}

TEST_F(BackupSettings, TurningOnShowsTheKeyOnceAndHoldsThePanelsUntilItIsWrittenDown) {
    make_room("Plans");
    open_settings();
    click(".backup-dropbox[data-kind=personal]");
    wait("!!document.getElementById('backup-key')", 60s);
    // Eight monospaced groups, the note and the box; nothing of the status block.
    first_key = shown_key();
    EXPECT_TRUE(std::regex_match(first_key, std::regex("([A-Z0-9]{4}-){7}[A-Z0-9]{4}")))
        << first_key;
    EXPECT_EQ(js("return document.querySelectorAll('#recovery-key-groups span').length;"), 8);
    EXPECT_EQ(content("#recovery-key-groups").find('-'), std::string::npos);
    EXPECT_NE(js("return getComputedStyle(document.querySelector('#recovery-key-groups span'))"
                 ".fontFamily;")
                  .get<std::string>()
                  .find("monospace"),
              std::string::npos);
    EXPECT_EQ(text("#backup-key > b"), "Your recovery key");
    EXPECT_EQ(text("#backup-key .xs.mf"), "Write this down. Every device's backup opens with it.");
    EXPECT_EQ(text("#backup-key label"), "I wrote it down");
    EXPECT_EQ(js("return document.getElementById('backup-written').checked;"), false);
    EXPECT_FALSE(has("#backup-box"));
    EXPECT_FALSE(has("#backup-setting-error"));
    EXPECT_FALSE(has("#backup-error"));
    shoot_section("backup-key");

    // A head is on disk, and it opens with the key shown.
    const auto dirs = backup_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    a_dir = dirs[0];
    EXPECT_TRUE(fs::is_regular_file(backup_folder::head_path(a_dir)));
    EXPECT_TRUE(backup_settings_head_opens(a_dir, first_key));

    // Until it is ticked: "Close" is disabled, and Devices and Members do nothing.
    EXPECT_TRUE(disabled("#panel-settings #close-panel"));
    for (const char *opener : {"#open-devices", "#open-members"}) {
        click(opener);
        settle(300);
        EXPECT_TRUE(has("#panel-settings")) << opener;
        EXPECT_TRUE(has("#backup-key")) << opener;
    }
    EXPECT_FALSE(has("#panel-devices"));
    EXPECT_FALSE(has("#panel-members"));

    // Ticked: the key stays; another panel hides Settings without clearing it.
    click("#backup-written");
    wait("!document.querySelector('#panel-settings #close-panel').disabled");
    EXPECT_TRUE(has("#backup-key"));
    click("#open-devices");
    wait("!!document.querySelector('#device-list .device-backup') && "
         "document.querySelector('#device-list .device-backup').textContent !== 'Backup is off'");
    click("#open-settings");
    wait("!!document.getElementById('backup-key')");
    EXPECT_EQ(shown_key(), first_key);
    EXPECT_EQ(js("return document.getElementById('backup-written').checked;"), true);

    // Closed: the status line, and the same line under this computer in Devices.
    close_settings();
    open_settings();
    EXPECT_FALSE(has("#backup-key"));
    // The change loop wrote the history when the backup was turned on; the line says what the
    // backup holds.
    wait("(document.getElementById('backup-status')?.textContent ?? '').includes(' as of ')", 60s);
    json s = status();
    ASSERT_EQ(s["on"], true) << s;
    ASSERT_TRUE(s["lastAt"].is_number()) << s;
    ASSERT_TRUE(s.contains("holds")) << s;
    const std::string line = text("#backup-status");
    EXPECT_EQ(line, status_text(s));
    EXPECT_TRUE(line.starts_with("Backup: Dropbox · Personal · 0 messages in 1 room, 0 files, as "
                                 "of " +
                                 date_text(s["holds"]["at"]) + " · "))
        << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(" · [0-9.]+ (B|KB|MB|GB)$"))) << line;
    EXPECT_EQ(js("return [...document.querySelectorAll('#backup-box ~ .actions button')].map("
                 "(e) => e.textContent.trim());"),
              json::array({"Back up now", "Turn off", "Make a new recovery key"}));
    EXPECT_FALSE(has("#backup-same-disk")) << "the Dropbox folder is on another disk";
    EXPECT_FALSE(has("#backup-warning"));
    shoot_section("backup-on");
    click("#open-devices");
    wait("!!document.querySelector('#device-list .device-backup')");
    EXPECT_EQ(content("#device-list .device-backup"), status_text(status()));
    EXPECT_FALSE(has("#no-backup-warning"));
    // The whole line shows in the narrow panel, wrapped rather than cut.
    EXPECT_EQ(js("const e = document.querySelector('#device-list .device-backup');"
                 "return e.scrollWidth <= e.clientWidth && getComputedStyle(e).textOverflow !== "
                 "'ellipsis';"),
              true);
    shoot("devices-backup-line");
    click("#panel-devices #close-panel");
    wait("!document.getElementById('panel-devices')");

    // Settings in a small window: the backup's size and the storage report in one kind of unit.
    ASSERT_TRUE(page().set_window_rect(800, 600));
    open_settings();
    wait("!!document.getElementById('backup-status')");
    shoot("settings-800x600-top");
    // The side bar's new-room field keeps its whole placeholder in the small window too.
    EXPECT_EQ(js("const e = document.getElementById('new-room'); const s = getComputedStyle(e);"
                 "const c = document.createElement('canvas').getContext('2d'); c.font = s.font;"
                 "return c.measureText(e.placeholder).width <= e.clientWidth - "
                 "parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);"),
              true);
    shoot_section("settings-800x600-backup");
    EXPECT_TRUE(std::regex_search(text("#backup-status"), std::regex(" (B|KB|MB|GB)$")))
        << text("#backup-status");
    js("document.querySelector('section[aria-label=\"Storage on this computer\"]')"
       "?.scrollIntoView({ block: 'start' }); return 1;");
    shoot("settings-800x600-storage");
    close_settings();
    ASSERT_TRUE(page().set_window_rect(1200, 800));
}

TEST_F(BackupSettings, BackingUpNowANewKeyWhoseSharingFailsAndTurningOff) {
    ASSERT_FALSE(a_dir.empty()) << "the backup was not turned on";
    open_settings();
    const fs::path head = backup_folder::head_path(a_dir);
    const std::string old_head = backup_settings_read(head);
    const auto old_time = fs::last_write_time(head);
    const json old_at = status()["lastAt"];

    // "Back up now" after a new message: "Backup made" and a newer head. (The history itself
    // was written when the backup was turned on.)
    json posted = invoke("post", {{"room", room_id("Plans")},
                                  {"text", "a note before backing up"},
                                  {"mentions", json::array()}});
    ASSERT_FALSE(posted.is_object() && posted.contains("error")) << posted;
    click("#backup-now");
    wait("!!document.getElementById('backup-notice')", 60s);
    EXPECT_EQ(text("#backup-notice"), "Backup made");
    EXPECT_EQ(js("return document.getElementById('backup-notice').className;"), "note good");
    EXPECT_NE(backup_settings_read(head), old_head);
    EXPECT_GE(fs::last_write_time(head), old_time);
    EXPECT_GE(status()["lastAt"].get<std::int64_t>(), old_at.get<std::int64_t>());
    EXPECT_EQ(text("#backup-status"), status_text(status()));

    // Both questions open at once, one under the other; each "Cancel" closes its own.
    click("#backup-turn-off");
    click("#backup-new-key");
    wait("!!document.getElementById('backup-turn-off-ask') && "
         "!!document.getElementById('backup-new-key-ask')");
    EXPECT_TRUE(before("#backup-turn-off-ask", "#backup-new-key-ask"));
    EXPECT_TRUE(content("#backup-turn-off-ask")
                    .starts_with("Nothing new will be written. The folder and what is in it "
                                 "stay. Turn the backup off?"))
        << content("#backup-turn-off-ask");
    EXPECT_TRUE(content("#backup-new-key-ask")
                    .starts_with("Your written recovery key will stop opening new backups. Make "
                                 "a new one?"))
        << content("#backup-new-key-ask");
    EXPECT_EQ(text("#backup-turn-off-ok"), "Turn off");
    EXPECT_EQ(text("#backup-new-key-ok"), "Make a new key");
    shoot_section("backup-questions");
    click("#backup-turn-off-cancel");
    wait("!document.getElementById('backup-turn-off-ask')");
    EXPECT_TRUE(has("#backup-new-key-ask"));
    click("#backup-new-key-cancel");
    wait("!document.getElementById('backup-new-key-ask')");
    EXPECT_EQ(text("#backup-notice"), "Backup made") << "asking is no action";

    // The relay drops the sharing of the new key: the key shows with the program's text under
    // it, until Settings closes.
    relay_op("testDrop", {{"op", "putSetting"}});
    click("#backup-new-key");
    click("#backup-new-key-ok");
    wait("!!document.getElementById('backup-key')", 60s);
    newer_key = shown_key();
    EXPECT_NE(newer_key, first_key);
    EXPECT_EQ(js("return document.querySelectorAll('#recovery-key-groups span').length;"), 8);
    ASSERT_TRUE(has("#backup-key #backup-setting-error"));
    EXPECT_TRUE(text("#backup-setting-error")
                    .starts_with("the recovery key could not be shared with your other devices: "))
        << text("#backup-setting-error");
    EXPECT_EQ(js("return document.getElementById('backup-setting-error').className;"), "note bad");
    EXPECT_TRUE(before("#recovery-key-groups", "#backup-setting-error"));
    EXPECT_FALSE(has("#backup-notice"));
    EXPECT_FALSE(has("#backup-error"));
    EXPECT_TRUE(disabled("#panel-settings #close-panel"));
    shoot_section("backup-key-not-shared");
    click("#backup-written");
    EXPECT_TRUE(has("#backup-setting-error")) << "ticking keeps the text";
    close_settings();
    open_settings();
    EXPECT_FALSE(has("#backup-setting-error"));
    EXPECT_FALSE(has("#backup-key"));
    // The change loop writes the head again under the new key.
    wait_for_head_under(a_dir, newer_key);
    EXPECT_FALSE(backup_settings_head_opens(a_dir, first_key));

    // "Turn off" asks, then the backup is off and the folder stays.
    click("#backup-turn-off");
    click("#backup-turn-off-ok");
    wait("document.getElementById('backup-status')?.textContent === 'Backup is off' && "
         "!!document.querySelector('.backup-dropbox')",
         60s);
    EXPECT_FALSE(has("#backup-turn-off-ask"));
    EXPECT_FALSE(has("#backup-notice"));
    EXPECT_FALSE(has("#backup-error"));
    EXPECT_EQ(status()["on"], false);
    EXPECT_TRUE(fs::is_regular_file(head));
    EXPECT_TRUE(fs::is_directory(a_dir / "pieces"));
    EXPECT_TRUE(has("#backup-warning")) << "still the only device";
    shoot_section("backup-turned-off");
    close_settings();
}

TEST_F(BackupSettings, AWriteThatFailsAfterTheFolderWentShowsTheStoppedBackup) {
    ASSERT_FALSE(newer_key.empty()) << "no new key was made";
    // On again, into a folder picked on another disk: no same-disk warning, and the account's
    // key stays in force, so no key shows.
    const fs::path elsewhere = folders / "Elsewhere";
    fs::create_directories(elsewhere);
    open_settings();
    ASSERT_TRUE(app->answer_dialog("folder", "chosen file://" + elsewhere.string()));
    click("#backup-choose");
    wait("!!document.getElementById('backup-picked') && !document.getElementById('backup-turn-on')"
         ".disabled");
    EXPECT_EQ(js("return document.getElementById('backup-picked').title;"), elsewhere.string());
    EXPECT_FALSE(has("#backup-same-disk"));
    click("#backup-turn-on");
    wait("(document.getElementById('backup-status')?.textContent ?? '').startsWith('Backup: ') "
         "&& !document.getElementById('backup-now').disabled",
         60s);
    EXPECT_FALSE(has("#backup-key"));
    EXPECT_FALSE(has("#backup-error"));
    EXPECT_FALSE(has("#backup-picked"));
    // Turned on, the section shows the status as the first piece is on its way, then what it
    // holds once written, without "Back up now".
    const std::string first_line = text("#backup-status");
    EXPECT_TRUE(first_line.starts_with("Backup: Elsewhere · ")) << first_line;
    std::cout << "the status right after turning on: " << first_line << "\n";
    shoot_section("backup-first-piece-before");
    wait("(document.getElementById('backup-status')?.textContent ?? '').includes(' as of ')", 60s);
    EXPECT_TRUE(text("#backup-status")
                    .starts_with("Backup: Elsewhere · 1 message in 1 room, 0 files, as of "))
        << text("#backup-status");
    EXPECT_EQ(text("#backup-status"), status_text(status()));
    shoot_section("backup-first-piece-after");
    EXPECT_FALSE(has("#backup-same-disk"));
    std::vector<fs::path> dirs;
    for (const auto &e : fs::directory_iterator(elsewhere / "quendal-backup"))
        dirs.push_back(e.path());
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(backup_settings_head_opens(dirs[0], newer_key));

    // The folder removed: "Back up now" fails with the program's text at the top.
    fs::remove_all(dirs[0]);
    click("#backup-now");
    wait("!!document.getElementById('backup-error') && !document.getElementById('backup-now')"
         ".disabled",
         60s);
    const std::string error = text("#backup-error");
    EXPECT_TRUE(error.starts_with("the backup could not be written: the backup folder ")) << error;
    EXPECT_NE(error.find(" is gone"), std::string::npos) << error;
    EXPECT_FALSE(has("#backup-notice"));

    // Read again, the status tells of the stop.
    open_settings();
    json s = status();
    ASSERT_TRUE(s.contains("stop")) << s;
    const std::string at = date_text(s["stop"]["at"]);
    EXPECT_EQ(text("#backup-status"),
              "Backup stopped on " + at + ": " + s["stop"]["reason"].get<std::string>());
    EXPECT_EQ(text("#backup-status"), status_text(s));
    EXPECT_EQ(text("#backup-stop"),
              "the backup stopped on " + at + ": " + s["stop"]["reason"].get<std::string>());
    EXPECT_EQ(text("#backup-stop b"), at);
    EXPECT_NE(s["stop"]["reason"].get<std::string>().find(" is gone"), std::string::npos) << s;
    shoot_section("backup-stopped");
    click("#open-devices");
    wait("!!document.querySelector('#device-list .device-backup')");
    EXPECT_EQ(content("#device-list .device-backup"), status_text(s));
    click("#panel-devices #close-panel");
    wait("!document.getElementById('panel-devices')");

    // Off again, so nothing more is tried in the background. With no head in the folder the
    // change loop tries a write of its own at its next cycle; turning off meanwhile is refused
    // as busy, and asked again as a person would.
    open_settings();
    const std::string off = "document.getElementById('backup-status')?.textContent === "
                            "'Backup is off'";
    const std::string busy = "document.getElementById('backup-error')?.textContent === "
                             "'a backup is running; try again in a moment' && "
                             "!document.getElementById('backup-turn-off').disabled";
    for (int tries = 0; tries < 10 && !js("return " + off + ";").get<bool>(); ++tries) {
        wait("!document.getElementById('backup-turn-off').disabled");
        click("#backup-turn-off");
        click("#backup-turn-off-ok");
        wait("(" + off + ") || (" + busy + ")", 60s);
    }
    EXPECT_EQ(text("#backup-status"), "Backup is off");
    close_settings();
}

TEST_F(BackupSettings, ASecondComputerLinkedLaterBacksUpWithTheSharedKey) {
    ASSERT_FALSE(newer_key.empty()) << "no new key was made";
    auto started =
        AppInstance::start({.relay = relay->base(),
                            .prepare =
                                [](const fs::path &root) {
                                    page_account::register_browser(root);
                                    backup_settings_write_info(root / "home", one_dropbox());
                                },
                            .env = {{"HOSTNAME", "ada-laptop"}}});
    ASSERT_TRUE(started) << started.error();
    b = started->release();
    ASSERT_EQ(page_account::browser_sign_in(*b, relay->base(), "ada-1"), "");
    b_wait("!!document.getElementById('link-message')", 60s);

    // A shows a code, B types it, A approves.
    click("#open-devices");
    click("#link-show-code");
    wait("/^[0-9]{6}$/.test(document.getElementById('link-code')?.textContent ?? '')");
    b_run("window.linking = (await import('/api.js')).openApi()"
          "  .then((api) => api.linkDevice(args[0])).then(() => 'linked', (e) => String(e));"
          "return 1;",
          json::array({content("#link-code")}));
    wait("!!document.getElementById('link-question')", 60s);
    click("#link-approve");
    wait("!!document.getElementById('link-linked')", 60s);
    EXPECT_EQ(b_run("return await window.linking;"), "linked");
    b_wait("!!document.getElementById('you-name')", 90s);
    click("#panel-devices #close-panel");
    wait("!document.getElementById('panel-devices')");

    // Two devices now: no warning in A's Settings nor in its Devices panel.
    open_settings();
    EXPECT_EQ(text("#backup-status"), "Backup is off");
    EXPECT_FALSE(has("#backup-warning"));
    close_settings();
    click("#open-devices");
    wait("document.querySelectorAll('#device-list .device').length === 2 && "
         "!!document.querySelector('#device-list .device-backup')");
    EXPECT_FALSE(has("#no-backup-warning"));
    click("#panel-devices #close-panel");
    wait("!document.getElementById('panel-devices')");

    // B, synced, turns on into its Dropbox folder: the shared key stays in force, so no key
    // shows, and B's head opens with the key A showed last.
    json synced = b_run("return await window.__QUENDAL__.invoke('sync', {});");
    EXPECT_FALSE(synced.is_object() && synced.contains("error")) << synced;
    b_click("#open-settings");
    b_wait("!!document.querySelector('.backup-dropbox[data-kind=personal]') && "
           "!document.getElementById('backup-checking')");
    EXPECT_EQ(b_js("return !!document.getElementById('backup-warning');"), false);
    b_click(".backup-dropbox[data-kind=personal]");
    b_wait("(document.getElementById('backup-status')?.textContent ?? '')"
           ".startsWith('Backup: Dropbox · Personal · ') && "
           "!document.getElementById('backup-now').disabled",
           60s);
    EXPECT_EQ(b_js("return !!document.getElementById('backup-key');"), false);
    EXPECT_EQ(b_js("return !!document.getElementById('backup-setting-error');"), false);
    fs::path b_dir;
    for (const auto &dir : backup_dirs())
        if (dir != a_dir)
            b_dir = dir;
    ASSERT_FALSE(b_dir.empty());
    EXPECT_TRUE(backup_settings_head_opens(b_dir, newer_key));
    EXPECT_FALSE(backup_settings_head_opens(b_dir, first_key));
    b_js("document.querySelector('section[aria-label=Backup]')?.scrollIntoView({ block: 'start' "
         "}); return 1;");
    ASSERT_TRUE(b->page().execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));"));
    auto png = b->page().screenshot();
    ASSERT_TRUE(png) << png.error();
    page_harness::keep_screenshot("backup-on-second-computer", *png);
}

} // namespace
