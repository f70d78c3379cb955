// The account's sections of Settings and the Members panel's name in this room, on the real
// program: the user signs up through the browser on the stand-in relay (with its test requests),
// a peer in a shared room is a core client. The instance has no notification server on its bus.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using page_peers::Peers;

// Records the name each set_room_display_name call sends, from the bridge's DOM events; holds
// the answer to key_code while window.holdKeyCode is set, until window.releaseKeyCode().
const char *kWatch = R"(
  if (window.watching) return true;
  window.watching = true;
  window.sentRoomNames = [];
  const keyCodeCalls = new Set();
  const invitesCalls = new Set();
  document.addEventListener('quendal:invoke', (e) => {
    const c = JSON.parse(e.detail);
    if (c.cmd === 'set_room_display_name') window.sentRoomNames.push(c.args.name ?? null);
    if (c.cmd === 'key_code') keyCodeCalls.add(c.id);
    if (c.cmd === 'invites') invitesCalls.add(c.id);
  });
  window.invitesRead = 0;
  document.addEventListener('quendal:answer', (e) => {
    if (invitesCalls.has(JSON.parse(e.detail).id)) window.invitesRead++;
  });
  window.addEventListener('quendal:answer', (e) => {
    if (!window.holdKeyCode || !keyCodeCalls.has(JSON.parse(e.detail).id)) return;
    e.stopImmediatePropagation();
    window.heldKeyCode = e.detail;
  }, true);
  window.releaseKeyCode = () => {
    window.holdKeyCode = false;
    document.dispatchEvent(new CustomEvent('quendal:answer', { detail: window.heldKeyCode }));
    return true;
  };
  return true;
)";

// Every test drives Ada's page and uses Bob's client to see what reached the relay. State outlives
// a single test: the shared room is kept for the whole run, and a name saved in one test may still
// be in force in the next. Tests therefore read current values or reset the watch's records
// instead of assuming a fresh account.
class AccountSettings : public page_peers::PeerSuite<AccountSettings> {
protected:
    // The order matters: the page must be running and Ada signed up before the watch is installed,
    // and Bob comes last, through the same relay. Bob's client is made only when there is none
    // yet.
    void SetUp() override {
        PageSuite<AccountSettings>::SetUp();
        sign_up_ada();
        // The script returns at once on a page that already has it, so repeating it before each
        // test does not add a second set of listeners that would count each call twice. Its
        // counters then simply run on.
        ASSERT_EQ(js(kWatch), true);
        if (!peers) {
            peers = new Peers(relay->base());
            peers->sign_up("bob", "Bob Builder");
        }
    }

    // Ada's person id, as the relay's directory knows it.
    std::string ada() {
        // Asked through Bob's connection by nickname. An answer that is not an object, or has no
        // person, gives an empty string rather than an exception.
        auto found = peers->test_op("bob", "personDevices", {{"nickname", "ada.123"}});
        return found.is_object() ? found.value("person", std::string()) : std::string();
    }
    // Bob and Ada share the room "Garden", which the page has selected.
    std::string garden() {
        // The static keeps the id for the process: the first test to call this makes the room and
        // posts the greeting, later ones find it and just select it again.
        static std::string room;
        if (room.empty()) {
            room = peers->room_with("bob", "Garden", "ada.123");
            peers->post("bob", room, "hello Ada");
        }
        // The selector is passed through JSON so that it arrives in the page's script as a
        // properly quoted string. The row gets a full minute because the new room first has to
        // travel from Bob through the relay to Ada's program.
        const std::string row = "#room-" + room;
        wait("!!document.querySelector(" + json(row).dump() + ")", std::chrono::seconds(60));
        click(row);
        wait("document.querySelector(" + json(row).dump() + ").classList.contains('on')");
        return room;
    }
    // Ada's name in the room as Bob's store has it, once it is `want` (30 s of syncs at most).
    std::string bob_sees(const std::string &room, const std::string &want) {
        std::string seen;
        // Each round syncs Bob's store and then reads the name from it, stopping without a sleep
        // once it matches. On a mismatch the last name seen is returned, so the caller's failure
        // message shows it; "(none)" stands for a failed read as well as for no name.
        for (int i = 0; i < 60; ++i) {
            auto synced = peers->dev("bob").sync_all();
            EXPECT_TRUE(synced) << synced.error().message();
            auto name = peers->dev("bob").store().display_name(room, ada());
            seen = name && *name ? **name : "(none)";
            if (seen == want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return seen;
    }
    // Formats the time with the page's own module, so the expected texts follow the same wording
    // and time zone as the page. Anything but a string is returned as dumped JSON, which makes the
    // comparison fail visibly.
    std::string day(std::int64_t ms) {
        json d =
            run("const { dayAndMonth } = await import('/text.js'); return dayAndMonth(args[0]);",
                json::array({ms}));
        return d.is_string() ? d.get<std::string>() : d.dump();
    }
    // Opens Settings (again) and waits until its invitations are read.
    void open_settings() {
        // The count is read before the click, because an answer arriving in between would
        // otherwise be missed. With 3 read so far, the wait ends at 4 or more, which tells this
        // opening's answer from an earlier one.
        const std::string before = js("return window.invitesRead;").dump();
        click("#open-settings");
        wait("window.invitesRead > " + before);
        settle();
    }
    void wait_text(const std::string &css, const std::string &want) {
        // Runs of white space, line breaks in the markup included, count as one space. While the
        // element is missing the expression is undefined, which differs from the wanted text, so
        // the wait goes on instead of failing.
        wait("document.querySelector(" + json(css).dump() +
             ")?.textContent.replace(/\\s+/g, ' ')"
             ".trim() === " +
             json(want).dump());
    }
    std::string value(const std::string &css) {
        // An empty field gives "", a missing element "(none)", so a test can tell the two apart.
        json v =
            js("return document.querySelector(arguments[0])?.value ?? null;", json::array({css}));
        return v.is_string() ? v.get<std::string>() : "(none)";
    }
};

TEST_F(AccountSettings, YourNameIsSavedTrimmedAndReachesThePeer) {
    // The shared room is what lets Bob learn Ada's name at all; the check near the end reads it
    // from his store for this room.
    const std::string room = garden();
    open_settings();
    wait("document.getElementById('display-name')?.value === 'Ada Lovelace'");
    EXPECT_EQ(text("#own-nickname"), "Nickname ada.123 · fixed");
    fill("#display-name", "  My Name ");
    click("#save-name");
    wait_text("#names-note", "Saved");
    // The field itself is rewritten with the trimmed name, not merely the stored value.
    EXPECT_EQ(value("#display-name"), "My Name");
    EXPECT_FALSE(has("#names-error"));
    wait_text("#you-name", "My Name");
    EXPECT_EQ(bob_sees(room, "My Name"), "My Name");

    // The program's refusal shows in the names error, and the note goes.
    const std::string long_name(65, 'n');
    // The program is asked directly first, with a name of 65 characters, so that the page is
    // compared with the refusal as the program words it and not with a copy of the sentence kept
    // here.
    const json refused = invoke("set_display_name", {{"name", long_name}});
    ASSERT_TRUE(refused.contains("error")) << refused;
    fill("#display-name", long_name);
    click("#save-name");
    wait_text("#names-error", refused["error"].get<std::string>());
    EXPECT_FALSE(has("#names-note"));
    shoot("settings-name");
    click("#close-panel");
}

TEST_F(AccountSettings, YourNameInThisRoomAndUseMyName) {
    const std::string room = garden();
    click("#open-members");
    wait_for("#room-name");
    // The name is read instead of written out, because another test may have changed it from "Ada
    // Lovelace" to "My Name" before this one runs.
    const json names = invoke("own_names", json::object());
    const std::string mine = names.value("displayName", std::string());
    EXPECT_EQ(text("#panel-members .panel-section[aria-label='Your name in this room'] .xs"),
              "Empty means the room shows your name, " + mine + ".");
    // Empties the watch's list, so that it holds just the calls this test makes.
    js("window.sentRoomNames = []; return 1;");

    fill("#room-name", "  Ada in the Garden ");
    click("#save-room-name");
    EXPECT_EQ(bob_sees(room, "Ada in the Garden"), "Ada in the Garden");
    wait("document.getElementById('room-name').value === 'Ada in the Garden'");

    // Taking one's own name back sends null for the room's name, not a copy of the current name;
    // the field then goes empty and Bob sees the general name again.
    click("#use-my-name");
    EXPECT_EQ(bob_sees(room, mine), mine);
    wait("document.getElementById('room-name').value === ''");

    fill("#room-name", "Gardener");
    click("#save-room-name");
    EXPECT_EQ(bob_sees(room, "Gardener"), "Gardener");
    // A name of nothing but spaces has to end the same way as the button above: null is sent and
    // the room's own name goes.
    fill("#room-name", "   ");
    click("#save-room-name");
    EXPECT_EQ(bob_sees(room, mine), mine);
    // Four saves, four calls: the trimmed name, null from the button, "Gardener", and null from
    // the blank field.
    wait("window.sentRoomNames.length === 4");
    EXPECT_EQ(js("return window.sentRoomNames;"),
              json::array({"Ada in the Garden", nullptr, "Gardener", nullptr}));
    // Without a name for the room the key is left out of the answer; it is not present as null or
    // "".
    EXPECT_FALSE(invoke("own_names", {{"room", room}}).contains("roomName"));
    EXPECT_FALSE(has("#room-name-error"));
    shoot("members-room-name");
    click("#close-panel");
}

TEST_F(AccountSettings, TheKeyCodeShowsWhatKeyCodeAnswersAndReadingUntilThen) {
    // The hold has to be set before Settings opens, since opening is what sends the call. The
    // watch listens on the window in the capture phase, so it gets the answer before the page's
    // listeners on the document and can stop it there.
    js("window.holdKeyCode = true; window.heldKeyCode = null; return 1;");
    click("#open-settings");
    // Once the answer is held, the program has replied but the page has not heard of it, which
    // makes the "reading…" state certain instead of a race.
    wait("window.heldKeyCode !== null");
    EXPECT_EQ(text("#key-code-reading"), "reading…");
    EXPECT_FALSE(has("#own-key-code"));
    // Clears the hold first and then dispatches the stored answer again, so this time it passes
    // the watch and reaches the page.
    js("return window.releaseKeyCode();");
    wait("!document.getElementById('key-code-reading')");
    const json answer = invoke("key_code", json::object());
    // Either outcome is accepted, a code or an error object; what counts is that the page shows
    // the same one in the matching place.
    if (answer.is_string())
        EXPECT_EQ(text("#own-key-code"), answer.get<std::string>());
    else
        EXPECT_EQ(text("#key-code-error"), answer.value("error", std::string("(no answer)")));
    EXPECT_EQ(text("section[aria-label='Your key code'] .xs"),
              "Someone you share a room with may ask you for this code after you start over.");
    click("#close-panel");
}

// The line shows exactly when the program says notifications are not available.
TEST_F(AccountSettings, NotificationsOffLineFollowsTheProgram) {
    const json available = invoke("notifications_available", json::object());
    open_settings();
    // The expected state comes from the program's own answer, so the test holds whether or not an
    // earlier one has already made notifications unavailable.
    if (available == false)
        EXPECT_EQ(text("#notifications-off"), "Notifications are off in the system settings.");
    else
        EXPECT_FALSE(has("#notifications-off")) << available;
    EXPECT_EQ(text("section[aria-label='Notifications'] .xs"),
              "For each chat, its own menu offers All messages, Mentions only or None. The "
              "choice is the same on all your devices.");
    click("#close-panel");
}

// The instance's bus has no notification server: a peer's message in a room out of view finds
// none, and Settings then says so.
TEST_F(AccountSettings, NotificationsOffShowsOnceANotificationFoundNoServer) {
    // Selecting Garden keeps Porch out of view, and a message there is one that calls for a
    // notification.
    garden();
    const std::string porch = peers->room_with("bob", "Porch", "ada.123");
    wait("!!document.querySelector(" + json("#room-" + porch).dump() + ")",
         std::chrono::seconds(60));
    open_settings();
    peers->post("bob", porch, "are you there?");
    json available = true;
    // Tries every half second, 120 times, about a minute, and stops at the first false. The
    // message has to be synced and a notification attempted before the answer can change.
    for (int i = 0; i < 120 && available != false; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        available = invoke("notifications_available", json::object());
    }
    ASSERT_EQ(available, false) << "no notification was tried";
    click("#close-panel");
    // Settings was already open while the answer changed; closing and opening it again puts the
    // check on a panel opened after that.
    open_settings();
    EXPECT_EQ(text("#notifications-off"), "Notifications are off in the system settings.");
    shoot("account-notifications-off");
    click("#close-panel");
}

// One long story in which each step builds on the last: three invitations are made, by link, by
// mail and by link again, and their ids, made, mailed and third, are used to the end. Steps cannot
// be reordered without changing the counts and the list positions.
TEST_F(AccountSettings, Invitations) {
    open_settings();
    wait_text("#invites-count", "5 of 5 left this month");
    EXPECT_FALSE(has("#invites"));

    // A link, shown once, with its day.
    click("#make-invite");
    wait_for("#invite-link");
    const std::string link = value("#invite-link");
    EXPECT_TRUE(link.starts_with(relay->base() + "/join/")) << link;
    wait_text("#invites-count", "4 of 5 left this month");
    json listed = invoke("invites", json::object());
    ASSERT_EQ(listed["invites"].size(), 1u) << listed;
    const std::string made = listed["invites"][0]["id"];
    // The day is worked out from the expiry the program reports, so the text is checked against
    // the invitation itself and not against an assumed lifetime.
    EXPECT_EQ(text("#invite-shown-once"),
              "Shown once. Good for one sign-up until " +
                  day(listed["invites"][0]["expires"].get<std::int64_t>()) + ".");
    EXPECT_EQ(js("return document.getElementById('invite-link').readOnly;"), true);

    click("#copy-invite");
    wait_text("#invite-copied", "Copied.");
    // Compares the real clipboard with the link, beyond the page's own word that it was copied.
    EXPECT_EQ(page_harness::clipboard(), link);

    // The address field has the panel's width, so its placeholder shows whole.
    EXPECT_EQ(js("const e = document.getElementById('invite-email'); const s = getComputedStyle(e);"
                 "const c = document.createElement('canvas').getContext('2d'); c.font = s.font;"
                 "return c.measureText(e.placeholder).width <= e.clientWidth - "
                 "parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);"),
              true);

    // Mailed with spaces around the address: the relay gets it trimmed.
    type("#invite-email", "  friend@example.org  ");
    click("#send-invite");
    wait_text("#invite-sent", "Sent. The mail names your nickname.");
    EXPECT_EQ(value("#invite-email"), "");
    EXPECT_FALSE(has("#invite-copied"));
    // Asks the relay for the last inviteMail request it received, which shows the address as sent
    // rather than as typed.
    EXPECT_EQ(peers->test_op("bob", "testLast", {{"op", "inviteMail"}})["email"],
              "friend@example.org");
    wait("document.querySelectorAll('#invites .invite').length === 2");
    listed = invoke("invites", json::object());
    // The list is newest first: the mailed invitation is at 0 and the link made earlier has moved
    // to 1, which is where its dates are read from below.
    const std::string mailed = listed["invites"][0]["id"];
    shoot("settings-invites");

    // An address off the rule: the program's refusal, nothing sent.
    fill("#invite-email", "friend@example");
    click("#send-invite");
    wait_text("#invites-error", "that email address does not look right");

    // Taking back the shown one removes its link block.
    const std::string made_row = ".invite[data-id=\"" + made + "\"]";
    click(made_row + " .take-back");
    // Two things must go: the block with the link, and the row's own button. The row itself stays,
    // marked as taken back.
    wait("!document.getElementById('new-invite')");
    wait("!document.querySelector(" + json(made_row + " .take-back").dump() + ")");
    const std::int64_t created = listed["invites"][1]["created"];
    const std::int64_t expires = listed["invites"][1]["expires"];
    EXPECT_EQ(text(made_row + " .invite-line"),
              "made " + day(created) + ", until " + day(expires) + " · taken back");
    EXPECT_FALSE(has("#invites-error"));

    // A used row and an expired row offer no "Take back"; a row without expiry does.
    click("#make-invite");
    // Three rows, because the one taken back is still listed.
    wait("document.querySelectorAll('#invites .invite').length === 3");
    const json newest = invoke("invites", json::object())["invites"][0];
    const std::string third = newest["id"];
    const std::int64_t third_made = newest["created"];
    // Milliseconds since the Unix epoch, the unit the relay's invitation times are set in below.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::string person = ada();
    // The relay's test request rewrites the times, since waiting for real use or expiry is not
    // practical. One second in the past is enough: the mailed invitation becomes used and the
    // third expired.
    peers->test_op("bob", "testInviteTimes",
                   {{"person", person}, {"invite", mailed}, {"usedAt", now - 1000}});
    peers->test_op("bob", "testInviteTimes",
                   {{"person", person}, {"invite", third}, {"expires", now - 1000}});
    // The changes were made at the relay, so Settings is opened again to have the list read anew.
    // The link block of the third invitation is gone after that, as a link is shown once.
    open_settings();
    wait("document.querySelectorAll('#invites .invite').length === 3");
    EXPECT_FALSE(has("#new-invite"));
    const std::string mailed_row = ".invite[data-id=\"" + mailed + "\"]";
    const std::string third_row = ".invite[data-id=\"" + third + "\"]";
    EXPECT_TRUE(text(mailed_row + " .invite-line").ends_with(" · used on " + day(now - 1000)))
        << text(mailed_row);
    EXPECT_FALSE(has(mailed_row + " .take-back"));
    EXPECT_FALSE(has(third_row + " .take-back"));
    // A null expiry means the invitation does not run out: the line then ends after the day it was
    // made, and "Take back" is offered again.
    peers->test_op("bob", "testInviteTimes",
                   {{"person", person}, {"invite", third}, {"expires", nullptr}});
    open_settings();
    wait_for(third_row + " .take-back");
    EXPECT_EQ(text(third_row + " .invite-line"), "made " + day(third_made));

    // None left, with and without the day more come.
    peers->test_op("bob", "testInviteAllowance", {{"person", person}, {"perMonth", 3}});
    open_settings();
    const std::int64_t next = invoke("invites", json::object())["nextAt"];
    wait_text("#invites-count", "None left; more on " + day(next));
    // Without a day for the next ones the text falls back to "this month" instead of naming a
    // date.
    peers->test_op("bob", "testInviteAllowance", {{"person", person}, {"nextAt", nullptr}});
    open_settings();
    wait_text("#invites-count", "None left this month");
    // The button still works with none left; the refusal comes from the relay, and the page shows
    // it with the program's words in front.
    click("#make-invite");
    wait_text("#invites-error", "an invitation could not be made: the server refused: no "
                                "invitations are left this month");
    shoot("settings-invites-none-left");
    click("#close-panel");
}

} // namespace
