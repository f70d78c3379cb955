// Settings' "Updates", "Report a problem", "Download my data" and "Delete my account" with their
// overlays, on the real program: the user signs up through the browser on a stand-in relay that
// takes test requests and serves update releases from a folder of the suite's (one signed with
// the test build's key, one whose signature does not verify); a peer sharing a room is a core
// client. The export's folder comes from the folder dialog's test answers, the clipboard is read
// with xclip. The deletion runs last: it ends the account.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"
#include "core/testing/test_support.h"
#include "desktop/tests/updater/release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using page_peers::Peers;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records every command the page sends (name, arguments, performance.now()) and counts the
// answers by command; records the note field's input events' times.
const char *kSettingsWatch = R"(
  if (window.settingsWatching) return true;
  window.settingsWatching = true;
  window.sent = [];
  window.answered = {};
  const names = new Map();
  document.addEventListener('quendal:invoke', (e) => {
    const c = JSON.parse(e.detail);
    names.set(c.id, c.cmd);
    window.sent.push({ cmd: c.cmd, args: c.args, at: performance.now() });
  });
  document.addEventListener('quendal:answer', (e) => {
    const cmd = names.get(JSON.parse(e.detail).id);
    if (cmd) window.answered[cmd] = (window.answered[cmd] || 0) + 1;
  });
  window.noteInputs = [];
  document.addEventListener('input', (e) => {
    if (e.target.id === 'reportnote') window.noteInputs.push(performance.now());
  }, true);
  return true;
)";

// Keeps every text and disabled state that the element matching arguments[0] shows from now on,
// in window.seen (the element may be made and dropped meanwhile).
const char *kSeeTexts = R"(
  const css = arguments[0];
  window.seen = [];
  const look = () => {
    const e = document.querySelector(css);
    if (!e) return;
    const entry = e.textContent.replace(/\s+/g, ' ').trim() + (e.disabled ? ' (disabled)' : '');
    if (window.seen[window.seen.length - 1] !== entry) window.seen.push(entry);
  };
  window.seeing?.disconnect();
  window.seeing = new MutationObserver(look);
  window.seeing.observe(document.body, { subtree: true, childList: true, characterData: true,
                                         attributes: true });
  look();
  return true;
)";

class AppSettings : public page_peers::PeerSuite<AppSettings> {
public:
    static std::vector<std::string> relay_args() {
        return {"--test-ops", "--updates", updates().string()};
    }
    static fs::path updates() {
        static const fs::path dir = test_support::make_temp_dir("quendal-updates");
        return dir;
    }

protected:
    static void TearDownTestSuite() {
        PeerSuite<AppSettings>::TearDownTestSuite();
        std::error_code ec;
        fs::remove_all(updates(), ec);
        fs::remove_all(updates().string() + "-keys", ec);
    }
    void SetUp() override {
        PageSuite<AppSettings>::SetUp();
        sign_up_ada();
        ASSERT_EQ(js(kSettingsWatch), true);
        if (!peers) {
            peers = new Peers(relay->base());
            peers->sign_up("bob", "Bob Builder");
        }
    }

    // Clicks as a person does after scrolling the control into the middle of its panel (the
    // lower sections sit below the panel's fold).
    void click(const std::string &css) {
        wait_for(css);
        js("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }); return 1;",
           json::array({css}));
        PageSuite<AppSettings>::click(css);
    }
    // Opens the panel and waits for its last read (the invitations): the reads fill its
    // sections one after another, and each moves the controls below it.
    void open_settings() {
        const int reads = answered("invites");
        click("#open-settings");
        wait("!!document.getElementById('update-check')");
        wait_answered("invites", reads);
    }
    void wait_text(const std::string &css, const std::string &want,
                   std::chrono::seconds limit = 30s) {
        wait("document.querySelector(" + json(css).dump() +
                 ")?.textContent.replace(/\\s+/g, ' ').trim() === " + json(want).dump(),
             limit);
    }
    int answered(const std::string &command) {
        json n = js("return window.answered[arguments[0]] || 0;", json::array({command}));
        return n.is_number() ? n.get<int>() : -1;
    }
    void wait_answered(const std::string &command, int more_than,
                       std::chrono::seconds limit = 60s) {
        wait("(window.answered[" + json(command).dump() + "] || 0) > " + std::to_string(more_than),
             limit);
        settle();
    }
    // The arguments of the commands `command` sent so far, oldest first.
    json sent(const std::string &command) {
        return js("return window.sent.filter((c) => c.cmd === arguments[0]).map((c) => c.args);",
                  json::array({command}));
    }
    // The last item of a list the page answered; null when there is none.
    static json last_of(const json &list) {
        return list.is_array() && !list.empty() ? list.back() : json();
    }
    // The arguments of the last such call; null when none was sent.
    json last_sent(const std::string &command) { return last_of(sent(command)); }
};

TEST_F(AppSettings, SizesAndKeepTimesReadAsTheStorageFiguresShowThem) {
    json sizes =
        run("const { formatSize } = await import('/storage_settings.js');"
            "return args[0].map(formatSize);",
            json::array({json::array({0, 1023, 1024, 1536, 1048575, 1048576, 1572864, 1073741823,
                                      1073741824, 1610612736, 5497558138880LL})}));
    EXPECT_EQ(sizes, json::array({"0 B", "1023 B", "1 KB", "2 KB", "1024 KB", "1.0 MB", "1.5 MB",
                                  "1024.0 MB", "1.00 GB", "1.50 GB", "5120.00 GB"}));
    // The decimal mark stays a point whatever the locale.
    EXPECT_EQ(run("const { formatSize } = await import('/storage_settings.js');"
                  "return formatSize(1181116006);"),
              "1.10 GB");

    json choices = run("const m = await import('/storage_settings.js');"
                       "return [m.keepChoices, m.roomKeepChoices];");
    const json device =
        json::array({json::array({"forever", "Forever"}), json::array({"365", "365 days"}),
                     json::array({"90", "90 days"}), json::array({"30", "30 days"}),
                     json::array({"7", "7 days"}), json::array({"0", "Do not keep"})});
    EXPECT_EQ(choices[0], device);
    json room = device;
    room.insert(room.begin(), json::array({"", "As the device"}));
    EXPECT_EQ(choices[1], room);
}

TEST_F(AppSettings, UpdatesAreOfferedWithTheirNotesAndARefusedInstallShowsWhy) {
    open_settings();
    const json checked = invoke("check_update", json::object());
    ASSERT_TRUE(checked.contains("current")) << checked;
    const std::string current = checked["current"];

    click("#update-check");
    wait_text("#update-newest", "quendal " + current + " is the newest version.");
    EXPECT_FALSE(has("#update-install"));

    // A release signed with the program's own key, with notes. It is never installed here: the
    // program under test is the build's own.
    ASSERT_TRUE(update_test::publish(
        updates(),
        {"0.2.0", {{"quendal-app", update_test::bytes("new program\n")}}, "Faster start."},
        update_test::build_key()));
    click("#update-check");
    wait_text("#update-ready", "quendal 0.2.0 is ready (this is " + current + ").");
    EXPECT_EQ(text("#update-notes"), "Faster start.");
    EXPECT_EQ(text("#update-install"), "Update and restart");
    EXPECT_FALSE(has("#update-error"));
    shoot("settings-update-ready");

    // A newer one whose signature was made with another key.
    const fs::path keys = updates().string() + "-keys";
    fs::create_directories(keys);
    auto other = update_test::make_key(keys, "other");
    ASSERT_TRUE(other);
    ASSERT_TRUE(update_test::publish(
        updates(), {"0.3.0", {{"quendal-app", update_test::bytes("bad program\n")}}, {}}, *other));
    click("#update-check");
    wait_text("#update-ready", "quendal 0.3.0 is ready (this is " + current + ").");
    EXPECT_FALSE(has("#update-notes"));

    // The install runs with its button reading "Updating…", then refuses; the refusal is small
    // print, not an error block.
    ASSERT_EQ(js(kSeeTexts, json::array({"#update-install"})), true);
    const int installs = answered("install_update");
    click("#update-install");
    wait_answered("install_update", installs, 120s);
    const json seen = js("return window.seen;");
    EXPECT_NE(std::find(seen.begin(), seen.end(), json("Updating… (disabled)")), seen.end())
        << seen;
    EXPECT_EQ(last_of(seen), "Update and restart") << seen;
    const std::string refusal = text("#update-error");
    EXPECT_TRUE(refusal.starts_with("the update was not installed: ")) << refusal;
    EXPECT_EQ(js("return document.getElementById('update-error').className;"), "xs mf");
    EXPECT_FALSE(has("#panel-settings .note.bad"));
    EXPECT_TRUE(has("#update-ready")) << "the offer stays";
    shoot("settings-update-refused");

    // The offer and the refusal outlive the panel.
    click("#close-panel");
    open_settings();
    EXPECT_EQ(text("#update-error"), refusal);
    EXPECT_TRUE(has("#update-ready"));
    EXPECT_EQ(sent("install_update").size(), 1u);
}

TEST_F(AppSettings, TheFaultReportFollowsTheNoteAndIsSentOrCopied) {
    open_settings();
    int reads = answered("fault_report_text");
    click("#open-report");
    wait("!!document.querySelector('[role=dialog][aria-label=\"Report a problem\"]')");
    wait_answered("fault_report_text", reads);
    EXPECT_EQ(last_sent("fault_report_text"), json({{"note", nullptr}}));
    const json expected = invoke("fault_report_text", {{"note", nullptr}});
    ASSERT_TRUE(expected.is_string()) << expected;
    EXPECT_EQ(js("return document.getElementById('reporttext').textContent;"), expected);
    EXPECT_TRUE(expected.get<std::string>().starts_with("quendal ")) << expected;
    EXPECT_EQ(js("return document.getElementById('reportnote').placeholder;"),
              "For example: I opened the storage screen");
    EXPECT_EQ(js("return document.getElementById('reportnote').rows;"), 3);
    EXPECT_EQ(text("#report-overlay .overlay-head"), "Report a problem Close");
    shoot("settings-report");

    // Typing reads the text again once, after the last key: the keys' input events come one
    // right after the other here, as in quick typing.
    const int before = static_cast<int>(sent("fault_report_text").size());
    reads = answered("fault_report_text");
    js(R"(
      const note = document.getElementById('reportnote');
      for (const c of arguments[0]) {
        note.value += c;
        note.dispatchEvent(new Event('input', { bubbles: true }));
      }
      return 1;
    )",
       json::array({"I opened Settings"}));
    wait_answered("fault_report_text", reads);
    json read_again = js("return window.sent.filter((c) => c.cmd === 'fault_report_text')"
                         ".slice(arguments[0]);",
                         json::array({before}));
    ASSERT_EQ(read_again.size(), 1u) << read_again;
    EXPECT_EQ(read_again[0]["args"], json({{"note", "I opened Settings"}}));
    const double last_key = js("return window.noteInputs[window.noteInputs.length - 1];");
    EXPECT_GE(read_again[0]["at"].get<double>() - last_key, 299.0);
    EXPECT_EQ(js("return window.noteInputs.length;"), 17);
    const std::string shown = content("#reporttext");
    EXPECT_NE(shown.find("What I was doing: I opened Settings"), std::string::npos) << shown;

    // Closing before the pause is over cancels the read: a timer set after the close that
    // outlasts the pause finds no read sent.
    const int sent_before_close = static_cast<int>(sent("fault_report_text").size());
    json cancelled = run(R"(
      const note = document.getElementById('reportnote');
      note.value = 'x';
      note.dispatchEvent(new Event('input', { bubbles: true }));
      document.getElementById('report-close').click();
      await new Promise((r) => setTimeout(r, 400));
      return window.sent.filter((c) => c.cmd === 'fault_report_text').length;
    )");
    EXPECT_EQ(cancelled, sent_before_close);
    EXPECT_FALSE(has("#report-overlay"));

    // Opened again: an empty note and a fresh text. A note of spaces is sent as null.
    reads = answered("fault_report_text");
    click("#open-report");
    wait_answered("fault_report_text", reads);
    EXPECT_EQ(js("return document.getElementById('reportnote').value;"), "");
    reads = answered("fault_report_text");
    type("#reportnote", "   ");
    wait_answered("fault_report_text", reads);
    EXPECT_EQ(last_sent("fault_report_text"), json({{"note", nullptr}}));
    const int sends = answered("send_fault_report");
    click("#report-send");
    wait_answered("send_fault_report", sends);
    wait_text("#report-sent", "Sent. The operators can answer you within 30 days.");
    EXPECT_EQ(last_sent("send_fault_report"), json({{"note", nullptr}}));
    EXPECT_TRUE(has("#report-overlay")) << "sending does not close the overlay";

    // A note with text goes as typed, spaces and all.
    type("#reportnote", "lost a file ");
    click("#report-send");
    wait_answered("send_fault_report", sends + 1);
    EXPECT_EQ(last_sent("send_fault_report"), json({{"note", "   lost a file "}}));
    const json at_relay = peers->test_op("bob", "testLast", {{"op", "report"}});
    EXPECT_NE(at_relay.value("text", std::string()).find("What I was doing:\n   lost a file \n"),
              std::string::npos)
        << at_relay;

    // The relay drops the next report, sent right after a key: the failure says that Copy
    // still works, and the text's read after the pause in typing leaves it shown.
    peers->test_op("bob", "testDrop", {{"op", "report"}});
    reads = answered("fault_report_text");
    type("#reportnote", "!");
    click("#report-send");
    wait("!!document.getElementById('report-error')", 90s);
    wait_answered("fault_report_text", reads);
    EXPECT_TRUE(has("#report-error")) << "the read after the typing took the failure away";
    const std::string failed = content("#report-error");
    EXPECT_TRUE(failed.ends_with(" — Copy still works: paste the text into a mail to quendal."))
        << failed;
    EXPECT_FALSE(has("#report-sent"));
    EXPECT_EQ(js("return document.getElementById('report-send').disabled;"), false);
    shoot("settings-report-dropped");

    // Copy puts the text shown on the clipboard.
    click("#report-copy");
    wait_text("#report-copied", "Copied.");
    EXPECT_FALSE(has("#report-error"));
    EXPECT_EQ(json(page_harness::clipboard()),
              js("return document.getElementById('reporttext').textContent;"));
    click("#report-close");
    EXPECT_FALSE(has("#report-overlay"));
}

TEST_F(AppSettings, DownloadingMyDataSavesAFolderAndACancelShowsNothing) {
    const std::string garden = peers->room_with("bob", "Garden", "ada.123");
    peers->post("bob", garden, "hello Ada");
    wait("!!document.getElementById(" + json("room-" + garden).dump() + ")", 60s);
    // The export counts what this computer holds: the message first, not just the room.
    click("#room-" + garden);
    wait("[...document.querySelectorAll('#messages .msg-text')].some((t) => "
         "t.textContent.includes('hello Ada'))",
         60s);
    open_settings();

    // A cancelled dialog shows nothing.
    ASSERT_TRUE(app->answer_dialog("folder", "cancelled"));
    int exports = answered("export_my_data");
    click("#export-data");
    wait_answered("export_my_data", exports, 180s);
    EXPECT_FALSE(has("#export-note"));
    EXPECT_FALSE(has("#export-missing"));
    EXPECT_FALSE(has("#export-error"));
    EXPECT_EQ(text("#export-data"), "Download my data");

    const fs::path chosen = app->root() / "chosen";
    fs::create_directories(chosen);
    ASSERT_TRUE(app->answer_dialog("folder", "chosen file://" + chosen.string()));
    ASSERT_EQ(js(kSeeTexts, json::array({"#export-data"})), true);
    exports = answered("export_my_data");
    click("#export-data");
    wait_answered("export_my_data", exports, 180s);
    const json seen = js("return window.seen;");
    EXPECT_NE(std::find(seen.begin(), seen.end(), json("Saving… (disabled)")), seen.end()) << seen;
    const std::string note = content("#export-note");
    const std::string head = "Saved in ";
    ASSERT_TRUE(note.starts_with(head)) << note << " " << content("#export-error");
    const auto colon = note.find(": ", head.size());
    ASSERT_NE(colon, std::string::npos) << note;
    const fs::path folder = note.substr(head.size(), colon - head.size());
    EXPECT_EQ(folder.parent_path(), chosen);
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_TRUE(fs::exists(folder / "README.txt")) << folder;
    EXPECT_EQ(note.substr(colon), ": 1 rooms, 1 messages, 0 files");
    EXPECT_FALSE(has("#export-missing"));
    shoot("settings-export");

    // The note stays while the panel closes and opens; a cancel then clears it.
    click("#close-panel");
    open_settings();
    EXPECT_EQ(content("#export-note"), note);
    ASSERT_TRUE(app->answer_dialog("folder", "cancelled"));
    exports = answered("export_my_data");
    click("#export-data");
    wait_answered("export_my_data", exports, 180s);
    EXPECT_FALSE(has("#export-note"));
}

TEST_F(AppSettings, DeletingTheAccountNeedsTheSamePersonAndListsASkippedRoom) {
    // A room Bob shares with Ada whose leave the relay refuses.
    const std::string kitchen = peers->room_with("bob", "Kitchen", "ada.123");
    wait("!!document.getElementById(" + json("room-" + kitchen).dump() + ")", 60s);
    open_settings();
    click("#open-deletion");
    wait("!!document.querySelector('[role=dialog][aria-label=\"Delete my account\"]')");
    EXPECT_EQ(text("#deletion-overlay .actions"), "Log in with Google Log in with GitHub");
    shoot("settings-deletion");

    // Cancel while the program waits for the browser: the wait ends, the dialog closes and
    // nothing is deleted.
    click("#delete-google");
    wait("!!document.getElementById('deleting')");
    EXPECT_EQ(js("return document.getElementById('deletion-cancel').disabled;"), false);
    const fs::path spool = app->root() / "browser-spool" / "url";
    for (int i = 0; i < 400 && !fs::exists(spool); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(spool)) << "the browser was not opened";
    shoot("settings-deletion-waiting");
    click("#deletion-cancel");
    wait("!document.getElementById('deletion-overlay')", 60s);
    fs::remove(spool);
    EXPECT_TRUE(has("#you-name"));
    click("#open-deletion");
    wait("!!document.querySelector('[role=dialog][aria-label=\"Delete my account\"]')");
    EXPECT_FALSE(has("#deletion-error"));

    // Signing in as someone else ("bob" at GitHub; Ada signed up with Google): the program
    // refuses, and the account stays.
    click("#delete-github");
    wait("!!document.getElementById('deleting')");
    EXPECT_EQ(page_account::play_sign_in_page(*app, relay->base(), "bob"), "");
    wait("!!document.getElementById('deletion-error')", 60s);
    EXPECT_EQ(content("#deletion-error"), "that login is for another account; nothing was deleted");
    EXPECT_FALSE(has("#deleting"));
    EXPECT_FALSE(has("#deletion-skipped"));
    shoot("settings-deletion-refused");
    EXPECT_TRUE(has("#you-name"));

    // Ada herself: the refused leave is skipped, the account goes and the sign-in shows.
    peers->test_op(
        "bob", "testNext",
        {{"op", "leave"}, {"room", kitchen}, {"reply", {{"err", "not a member of this room"}}}});
    ASSERT_EQ(js(kSeeTexts, json::array({"#deletion-skipped"})), true);
    click("#delete-google");
    wait("!!document.getElementById('deleting')");
    EXPECT_FALSE(has("#deletion-error"));
    EXPECT_EQ(page_account::play_sign_in_page(*app, relay->base(), "ada-1"), "");
    wait("!!document.getElementById('login-google')", 120s);
    const json skipped = js("return window.seen;");
    EXPECT_NE(std::find(skipped.begin(), skipped.end(),
                        json("One room was skipped:Kitchen: not a member of this room")),
              skipped.end())
        << skipped;
    EXPECT_EQ(invoke("status", json::object()).value("stage", std::string()), "login");
    shoot("settings-deleted");
    // The relay no longer knows her: signing in again leads to signing up.
    EXPECT_EQ(page_account::browser_sign_in(*app, relay->base(), "ada-1"), "");
    wait("!!document.getElementById('namepart')", 60s);
}

} // namespace
