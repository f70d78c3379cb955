// The room menu (notification level, leaving, deleting), its confirmation and the editor of the
// room's name and description. `RoomMenuFrame` draws MainView with a scripted bridge object
// whose answers each test sets and whose calls it records; `RoomMenuScreen` is the real program
// on the stand-in relay, with a peer as a core client in the user's rooms.
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"

#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using page_harness::kBackspace;
using page_harness::kEnter;
using page_harness::kEscape;

// The scripted bridge object: every method of api.js' table answering from window.answers (a
// value, a function of the arguments, or {reject: text}); calls recorded in window.calls.
const char *kRoomMenuScripted = R"(
  const done = arguments[arguments.length - 1];
  (async () => {
    const { html, render } = await import('/vendor/preact.js');
    const { methods } = await import('/api.js');
    const { MainView } = await import('/main_view.js');
    window.calls = [];
    window.answers = arguments[0];
    window.handlers = {};
    const api = {};
    for (const [method] of methods)
      api[method] = (...args) => {
        window.calls.push([method, ...args]);
        const a = window.answers[method];
        if (a === undefined)
          return Promise.reject('the command ' + method + ' is not built yet');
        if (a && a.reject) return Promise.reject(a.reject);
        return Promise.resolve(typeof a === 'function' ? a(...args) : structuredClone(a));
      };
    for (const s of ['onChanged', 'onError', 'onConnection', 'onLink', 'onAttachments'])
      api[s] = async (callback) => {
        window.handlers[s] = callback;
        return () => {};
      };
    render(null, document.getElementById('app'));
    render(html`<${MainView} api=${api} name="Ada Lovelace" nickname="ada.042" />`,
      document.getElementById('app'));
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  })().catch((e) => done(String(e)));
)";

// Builds one row of the scripted "rooms" answer. Keys in `extra` replace the defaults or are added
// to them: `{{"private", true}}` changes that one flag, while `{{"description", "Old words"}}`
// adds a key that plain rows lack.
json menu_room(const std::string &id, const std::string &name, json extra = json::object()) {
    json r = {{"id", id},         {"name", name},  {"last", nullptr}, {"confirmed", true},
              {"deleted", false}, {"left", false}, {"private", false}};
    r.update(extra);
    return r;
}

// The role follows `del` alone, and `canAdd` follows `rename`. So rights(true, false, true)
// describes a member who may rename, add and leave but not delete.
json rights(bool rename, bool del, bool leave) {
    return {{"role", del ? "owner" : "member"},
            {"canRename", rename},
            {"canAdd", rename},
            {"canDelete", del},
            {"canLeave", leave},
            {"agentCeiling", nullptr},
            {"suspiciousOff", false},
            {"agentFiles", "review"}};
}

// The replies a test starts from. A null still counts as an answer and resolves the call; only a
// method left out of this table is rejected as not built. The replies do not react to each other:
// after a successful setNotifyLevel, notifyLevel still answers "all" until a test replaces it.
json answers(const json &rooms, const json &room_rights) {
    return {{"rooms", rooms},
            {"messages", {{"entries", json::array()}, {"older", false}, {"newer", false}}},
            {"pendingAttachments", json::array()},
            {"keyChanges", json::array()},
            {"roomRights", room_rights},
            {"roomPauseCount", 0},
            {"notifyLevel", "all"},
            {"members", json::array({{{"name", "Ada Lovelace"}, {"me", true}},
                                     {{"name", "Bob"}, {"me", false}}})},
            {"roomAgents", json::array()},
            {"ownNames", json::object()},
            {"drafts", json::array()},
            {"setRoomInView", nullptr},
            {"setNotifyLevel", nullptr},
            {"renameRoom", nullptr},
            {"setRoomDescription", nullptr},
            {"leaveRoom", nullptr},
            {"deleteRoom", nullptr}};
}

// Draws the view on scripted answers alone, with no relay. A test sets up with draw(), acts
// through the page, then compares what is shown and which calls were recorded.
class RoomMenuFrame : public page_harness::PageSuite<RoomMenuFrame> {
protected:
    // The tests below read the page straight after a click or key press with hardly a wait of
    // their own, so they depend on this setting.
    RoomMenuFrame() { settle_after_actions = true; }

    // May be called repeatedly within one test: the script unmounts the earlier view and starts
    // new lists of calls, answers and handlers, so nothing of the previous case remains. The
    // ASSERT macros return only from this helper, not from the test that called it.
    void draw(const json &with) {
        auto r = page().execute_async(kRoomMenuScripted, json::array({with}));
        ASSERT_TRUE(r) << r.error();
        // The script ends with true or with the text of the exception it caught, so a failed
        // import or render is printed here.
        ASSERT_EQ(*r, true) << *r;
        ASSERT_TRUE(page().wait_until("!!document.querySelector('.frame')"));
        settle();
    }
    // The calls that change something, in order.
    json actions() {
        // Each entry is the method followed by its arguments, such as ["renameRoom", "r1",
        // "Garden"]. Reads like rooms and messages are filtered out, so tests can compare the
        // whole list exactly; a read has to be checked through calls() instead.
        return js("const a = ['setNotifyLevel', 'renameRoom', 'setRoomDescription', 'leaveRoom', "
                  "'deleteRoom']; return window.calls.filter((c) => a.includes(c[0]));");
    }
    // The menu's entries as "{text}" with " *" when checked, in order.
    json entries() {
        // The prefix match takes in every role that begins with menuitem, so checkable levels and
        // plain actions come back as one list in page order. An entry without aria-checked gets no
        // star.
        return js("return [...document.querySelectorAll('#room-menu-list [role^=menuitem]')].map("
                  "(e) => e.textContent.trim() + (e.getAttribute('aria-checked') === 'true' ? ' *' "
                  ": ''));");
    }
    std::string value(const std::string &css) {
        // Reads the live property, not the HTML attribute, so text typed since the field was drawn
        // is included.
        return js("return document.querySelector(arguments[0]).value;", json::array({css}));
    }
};

// Draws one case per combination of room flags and rights, and checks the rename button, the menu
// button and the exact entries of the menu.
TEST_F(RoomMenuFrame, TheMenuOffersWhatTheRightsAllow) {
    struct Case {
        const char *what;
        json room;
        json rights;
        bool rename;
        json entries; // null: no "Room" button
    };
    // The star stands on the first level because answers() replies "all" to notifyLevel.
    const json levels = {"All messages *", "Mentions only", "None"};
    // Works on a copy of the levels, so each case gets the three levels followed by just its own
    // actions.
    auto with = [&](std::vector<std::string> more) {
        json e = levels;
        for (auto &m : more)
            e.push_back(m);
        return e;
    };
    // Two cases need care. In the private chat the right to rename is granted, yet no rename
    // button is expected, so the private flag outweighs the right. With roles not read yet, all
    // three rights are false and the whole menu button is missing, levels included.
    const std::vector<Case> cases{
        {"owner with others", menu_room("r1", "Plans"), rights(true, true, false), true,
         with({"Delete room"})},
        {"owner alone", menu_room("r1", "Plans"), rights(true, true, true), true,
         with({"Leave room", "Delete room"})},
        {"member", menu_room("r1", "Plans"), rights(false, false, true), false,
         with({"Leave room"})},
        {"private chat, rename allowed or not", menu_room("r1", "Bob", {{"private", true}}),
         rights(true, false, true), false, with({"Leave chat"})},
        {"roles not read yet", menu_room("r1", "Plans"), rights(false, false, false), false,
         nullptr},
        {"deleted", menu_room("r1", "Plans", {{"deleted", true}}), rights(false, false, false),
         false, nullptr},
    };
    for (const auto &c : cases) {
        draw(answers(json::array({c.room}), c.rights));
        EXPECT_EQ(has("#rename-room"), c.rename) << c.what;
        // The null in a case is the expectation itself: the button must exist exactly when entries
        // are listed.
        EXPECT_EQ(has("#room-menu"), !c.entries.is_null()) << c.what;
        // Without a button there is nothing to open, so the remaining checks do not apply.
        if (c.entries.is_null())
            continue;
        EXPECT_EQ(js("return document.getElementById('room-menu').getAttribute('aria-label');"),
                  "Room actions");
        EXPECT_FALSE(has("#room-menu-list")) << c.what;
        click("#room-menu");
        EXPECT_EQ(js("return document.getElementById('room-menu').getAttribute('aria-expanded');"),
                  "true");
        EXPECT_EQ(entries(), c.entries) << c.what;
        // This case has the longest menu, three levels with both leave and delete, which makes it
        // the one worth a picture.
        if (std::string(c.what) == "owner alone")
            shoot("room-menu");
        // The same button closes the menu again.
        click("#room-menu");
        EXPECT_FALSE(has("#room-menu-list")) << c.what;
    }
}

TEST_F(RoomMenuFrame, ChoosingALevelSavesOnlyAnotherOneAndKeepsTheMenuOpen) {
    json a = answers(json::array({menu_room("r1", "Plans"), menu_room("r2", "Zeta")}),
                     rights(true, true, true));
    // Starting from a level other than the first shows that the star follows the answer and not
    // the position.
    a["notifyLevel"] = "mentions";
    draw(a);
    click("#room-menu");
    EXPECT_EQ(entries()[1], "Mentions only *");
    // Drops the calls made while drawing and opening, so the lists compared below hold only what
    // the clicks cause.
    forget_calls();
    // This level is already in force, so choosing it must not send a save.
    click("#notify-mentions");
    EXPECT_EQ(actions(), json::array());
    click("#notify-none");
    EXPECT_EQ(actions(), json::array({json::array({"setNotifyLevel", "r1", "none"})}));
    EXPECT_TRUE(has("#room-menu-list")) << "the menu stays open";
    // The scripted notifyLevel still answers "mentions", so the star can only have moved because
    // the page took over the level it had just saved.
    EXPECT_EQ(entries()[2], "None *");
    // actions() leaves reads out, so a needless reload of the rooms would go unnoticed without
    // this separate check.
    EXPECT_EQ(calls("rooms"), json::array()) << "the list is read on the program's changed";

    // A refused save shows under the levels and keeps the level.
    answer("setNotifyLevel", {{"reject", "the notification level could not be saved: offline"}});
    // The save is refused, so the star has to stay on "None", the last level that was saved.
    click("#notify-all");
    EXPECT_EQ(text("#notify-level-error"), "the notification level could not be saved: offline");
    EXPECT_EQ(entries()[2], "None *");
    // A failed read shows there too; choosing another room closes the menu and reads again.
    answer("notifyLevel", {{"reject", "the notification level could not be read: damaged"}});
    click("#room-r2");
    EXPECT_FALSE(has("#room-menu-list"));
    click("#room-menu");
    EXPECT_EQ(text("#notify-level-error"), "the notification level could not be read: damaged");
}

// Goes through the editor save by save. The scripted rooms never change here, so after each save
// the editor opens again with the original name and description, and every step starts from the
// same values.
TEST_F(RoomMenuFrame, TheEditorSendsOnlyWhatChanged) {
    draw(answers(json::array({menu_room("r1", "Unnamed room (0123abcd)"),
                              menu_room("r2", "Plans", {{"description", "Old words"}})}),
                 rights(true, true, true)));
    click("#room-menu");
    click("#rename-room");
    EXPECT_FALSE(has("#room-menu-list")) << "opening the editor closes the menu";
    EXPECT_EQ(value("#rename-name"), "") << "the program's label is no name";
    EXPECT_EQ(value("#rename-description"), "");
    EXPECT_EQ(js("return document.getElementById('rename-description').maxLength;"), 500);
    forget_calls();
    // The field is still empty, because the label shown for a room without a name is not offered
    // as text to edit.
    click("#rename-save");
    EXPECT_EQ(text("#rename-error"), "the room's name is empty");
    type("#rename-name", "   ");
    // Enter in the name field saves just as the button does, and a name made of spaces alone is
    // refused like an empty one.
    type("#rename-name", kEnter);
    EXPECT_EQ(text("#rename-error"), "the room's name is empty");
    // Spaces in the description of a room without one count as unchanged.
    type("#rename-description", "  ");
    // Typing adds to what the field holds, so it now contains three spaces and "Garden". The call
    // below carries "Garden" alone, which shows that the name is trimmed before it is sent.
    type("#rename-name", std::string("Garden") + kEnter);
    EXPECT_EQ(actions(), json::array({json::array({"renameRoom", "r1", "Garden"})}));
    EXPECT_FALSE(has("#rename-editor"));
    EXPECT_FALSE(calls("rooms").empty()) << "the rooms are read again";

    click("#room-r2");
    click("#rename-room");
    EXPECT_EQ(value("#rename-name"), "Plans");
    EXPECT_EQ(value("#rename-description"), "Old words");
    shoot("rename-editor");
    forget_calls();
    // Saving without an edit closes the editor and sends nothing.
    click("#rename-save");
    EXPECT_EQ(actions(), json::array()) << "nothing changed";
    EXPECT_FALSE(has("#rename-editor"));

    click("#rename-room");
    empty("#rename-description");
    // In the description Enter starts a new line and does not save. Unlike the name, the text goes
    // out as typed: "New", a line break, then " words " with both of its spaces.
    type("#rename-description", std::string("New") + kEnter + " words ");
    click("#rename-save");
    EXPECT_EQ(actions(), json::array({json::array({"setRoomDescription", "r2", "New\n words "})}));

    forget_calls();
    click("#rename-room");
    // Added to "Plans", this gives "Plans too". The description is untouched, so renameRoom is the
    // only call.
    type("#rename-name", " too");
    click("#rename-save");
    EXPECT_EQ(actions(), json::array({json::array({"renameRoom", "r2", "Plans too"})}));

    // A refusal stays in the open editor; Escape closes it and sends nothing.
    answer("renameRoom", {{"reject", "only the room's owner and admins rename it"}});
    click("#rename-room");
    type("#rename-name", "!");
    click("#rename-save");
    EXPECT_EQ(text("#rename-error"), "only the room's owner and admins rename it");
    // The typed name survives the refusal, so the user can correct it or try again.
    EXPECT_EQ(value("#rename-name"), "Plans!");
    shoot("rename-editor-refused");
    // The refused renameRoom was recorded too and would otherwise be counted against Escape.
    forget_calls();
    type("#rename-name", kEscape);
    EXPECT_FALSE(has("#rename-editor"));
    EXPECT_EQ(actions(), json::array());
    click("#rename-room");
    EXPECT_FALSE(has("#rename-error")) << "reopening empties the error";
    click("#rename-cancel");
    EXPECT_FALSE(has("#rename-editor"));
}

// Covers the confirmation dialog: its wording, its hold on the focus, a cancel, a refusal, a
// deletion and the variant for a private chat.
TEST_F(RoomMenuFrame, LeavingAndDeletingAskFirst) {
    draw(answers(json::array({menu_room("r1", "Plans"),
                              menu_room("r2", "Bob Builder", {{"private", true}})}),
                 rights(true, true, true)));
    click("#room-menu");
    click("#leave-room");
    EXPECT_FALSE(has("#room-menu-list"));
    EXPECT_EQ(js("return document.getElementById('room-confirm').getAttribute('aria-label');"),
              "Confirm room action");
    EXPECT_EQ(text("#room-confirm-text"), "Leave this room? Your devices stop getting new "
                                          "messages here; you can still read what you have.");
    // The dialog has the focus, Tab and Shift+Tab stay inside it, and a focus moved behind it
    // comes back.
    const std::string focused = "return document.activeElement?.id ?? '';";
    // Cancel has the focus first, so pressing Enter right after the dialog opens does not confirm
    // the action.
    EXPECT_EQ(js(focused), "room-confirm-cancel");
    json walked = json::array();
    // The dialog has two buttons, so three steps prove the wrap: from Cancel to OK, round to
    // Cancel, and to OK again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(page().press("\xee\x80\x84")); // Tab
        walked.push_back(js(focused));
    }
    EXPECT_EQ(walked, json::array({"room-confirm-ok", "room-confirm-cancel", "room-confirm-ok"}));
    ASSERT_TRUE(page().press("\xee\x80\x84", "\xee\x80\x88")); // Shift+Tab
    EXPECT_EQ(js(focused), "room-confirm-cancel");
    // The search field lies behind the dialog. The focus is read in a second script call, by which
    // time the page must have taken it back.
    js("document.getElementById('search').focus(); return 1;");
    EXPECT_EQ(js(focused), "room-confirm-cancel");
    click("#room-confirm-cancel");
    EXPECT_FALSE(has("#room-confirm"));
    EXPECT_EQ(actions(), json::array());
    // Its opener, the menu's item, is gone with the menu: the focus goes back to the menu.
    ASSERT_TRUE(page().wait_until("document.activeElement?.id === 'room-menu'"));

    click("#room-menu");
    click("#delete-room");
    EXPECT_EQ(text("#room-confirm-text"), "Delete this room for everyone? Members keep what they "
                                          "already have; nobody can write in it again.");
    // A refusal must leave the dialog open with its reason, so that OK can be pressed again below.
    answer("deleteRoom", {{"reject", "the room could not be deleted: the server refused: no"}});
    click("#room-confirm-ok");
    EXPECT_EQ(text("#room-confirm-error"), "the room could not be deleted: the server refused: no");
    shoot("room-confirm-refused");
    forget_calls();
    // A null answer means success. The new rooms and rights have to be in place before the click,
    // because the page reads them again right after the deletion and must then find the room
    // deleted.
    answer("deleteRoom", nullptr);
    answer("rooms", json::array({menu_room("r1", "Plans", {{"deleted", true}}),
                                 menu_room("r2", "Bob Builder", {{"private", true}})}));
    answer("roomRights", rights(false, false, false));
    click("#room-confirm-ok");
    EXPECT_FALSE(has("#room-confirm"));
    json order = js("return window.calls.map((c) => c[0]).filter((m) => ['deleteRoom', 'rooms', "
                    "'roomRights'].includes(m));");
    // The rooms are read only after the deletion and the rights only after the rooms. The list is
    // exact, so a change in how often the page reads the rights fails here too.
    EXPECT_EQ(order, json::array({"deleteRoom", "rooms", "roomRights", "roomRights"}));
    EXPECT_EQ(text("#room-title"), "# Plans") << "the room stays selected";
    EXPECT_EQ(text("#room-gone"),
              "The owner deleted this room. You can read what you have; nobody can write here "
              "any more.");
    EXPECT_FALSE(has("#composer-area"));
    EXPECT_FALSE(has("#room-menu"));

    // A private chat's leave names the other person.
    answer("roomRights", rights(false, false, true));
    click("#room-r2");
    click("#room-menu");
    EXPECT_EQ(text("#leave-room"), "Leave chat");
    click("#leave-room");
    EXPECT_EQ(text("#room-confirm-text"),
              "Leave this chat? You will not see new messages from Bob Builder.");
    click("#room-confirm-cancel");
    EXPECT_FALSE(has("#room-confirm"));
}

// Another person of the relay: signed up through the test provider with one device, its store
// in a folder of its own.
class MenuPeer {
public:
    // Signs up step by step and returns at a failure, leaving `client_` empty; ready() reports
    // that. EXPECT is used with explicit returns because GoogleTest's ASSERT macros cannot be used
    // in a constructor.
    MenuPeer(const std::string &base, const std::string &name, const std::string &display) {
        dir_ = test_support::make_temp_dir("quendal-peer");
        auto begun = login::start_test(base, name);
        EXPECT_TRUE(begun) << begun.error().message();
        if (!begun)
            return;
        auto result = login::wait(std::move(begun->started), begun->verifier);
        EXPECT_TRUE(result) << result.error().message();
        if (!result)
            return;
        // Expects a person the relay does not know yet. If the result held another alternative,
        // std::get would throw.
        auto &signup = std::get<login::LoginResult::Signup>(result->value);
        auto st =
            store::Store::open(dir_ / (name + ".db"), std::vector<std::uint8_t>(32, 0x42), false);
        EXPECT_TRUE(st) << st.error().message();
        auto pub = st->create_account_key();
        // The nickname is the name with a fixed ending, so "bob" becomes "bob.123".
        auto session = login::signup(base, signup.token, name + ".123", *pub);
        EXPECT_TRUE(session) << session.error().message();
        if (!session || !st->create_identity(session->person + "/desk"))
            return;
        // The store moves into the client here, so the account key and the identity must be
        // created in it before this line, and `st` must not be used after it.
        auto c = net::Client::make(std::move(*st), base, net::own_store_services());
        EXPECT_TRUE(c) << c.error().message();
        net::Timing fast;
        fast.request = std::chrono::seconds(10);
        c->set_timing(fast);
        c->set_incoming_check([](const std::vector<std::string> &) { return false; });
        EXPECT_TRUE(c->publish_device(*session));
        // The client is kept only once its device is published. The calls below go through dev(),
        // which needs `client_` to be filled.
        client_.emplace(std::move(*c));
        EXPECT_TRUE(dev().publish_key_packages(5));
        EXPECT_TRUE(dev().set_display_name(display));
    }
    ~MenuPeer() {
        // The client owns the open store, so it goes before the folder that holds the store's
        // file. The error_code form of remove_all keeps a failed removal from throwing out of the
        // destructor.
        client_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ready() const { return client_.has_value(); }
    // Connects on first use and again when the connection has died, so tests call it each time and
    // do not keep the reference. Call it only when ready() is true, as it dereferences the
    // optional.
    net::Client &dev() {
        if (!client_->require_connected() || client_->is_dead()) {
            EXPECT_TRUE(client_->connect());
        }
        return *client_;
    }
    ::json::Sorted test_op(const std::string &op, const std::string &key, const std::string &v) {
        ::json::Sorted body = ::json::Sorted::object();
        // The leading colons select the program's own json namespace; a bare `json` in this file
        // is nlohmann's class.
        body[key] = v;
        auto reply = dev().request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        return reply ? reply->ok_value : ::json::Sorted();
    }
    // Asks the relay how often it has handled `op`. The count includes requests from the user's
    // program, not just Bob's, so tests note it before an action and compare the difference. A
    // reply that is not an unsigned number counts as 0.
    std::uint64_t count(const std::string &op) {
        auto n = test_op("testCount", "op", op);
        return n.is_number_unsigned() ? n.get<std::uint64_t>() : 0;
    }

private:
    fs::path dir_;
    std::optional<net::Client> client_;
};

// Runs the real program against a relay. Bob is shared by the tests of the suite, so a test must
// not assume that he has no rooms or that the relay's counts start at zero.
class RoomMenuScreen : public page_peers::PeerSuite<RoomMenuScreen> {
protected:
    // Static functions do not chain by themselves, so the base version is called by name. Bob goes
    // first, while the relay he is connected to is still there.
    static void TearDownTestSuite() {
        delete bob;
        bob = nullptr;
        PeerSuite<RoomMenuScreen>::TearDownTestSuite();
    }
    // The base has to run first, since Bob's sign-up needs the relay's address. He is created in
    // the first test only and reused afterwards.
    void SetUp() override {
        PeerSuite<RoomMenuScreen>::SetUp();
        sign_up_ada();
        if (!bob) {
            bob = new MenuPeer(relay->base(), "bob", "Bob Builder");
            ASSERT_TRUE(bob->ready());
        }
    }

    // Static because GoogleTest builds a new fixture object for each test, while this peer has to
    // outlive them.
    static inline MenuPeer *bob = nullptr;
};

// Follows the level, the description and the name through the real program, using the relay's
// counters to show that each save sends one request and no more.
TEST_F(RoomMenuScreen, TheLevelTheNameAndTheDescriptionAreSaved) {
    const std::string room = make_room("Plans");
    // A room id has 32 characters, so this stops the test early if no room was made.
    ASSERT_EQ(room.size(), 32u);
    wait_for("#room-menu");
    click("#room-menu");
    wait_for("#notify-all");
    EXPECT_EQ(text("#notify-all"), "All messages");
    EXPECT_EQ(js("return document.getElementById('notify-all').getAttribute('aria-checked');"),
              "true");

    // The level already chosen sends nothing; another is put on the relay.
    const auto puts = bob->count("putSetting");
    click("#notify-all");
    // There is no event to wait for when nothing should happen. The pause gives a request sent by
    // mistake time to reach the relay before the count is read.
    settle(300);
    EXPECT_EQ(bob->count("putSetting"), puts);
    click("#notify-mentions");
    // A checked entry alone could still be waiting for its save, so the wait also requires that it
    // is enabled again.
    wait("document.getElementById('notify-mentions')?.getAttribute('aria-checked') === 'true' && "
         "!document.getElementById('notify-mentions').disabled");
    EXPECT_EQ(bob->count("putSetting"), puts + 1);
    // Asks the program behind the page, so the level is confirmed beyond what the page itself
    // displays.
    EXPECT_EQ(invoke("notify_level", {{"room", room}}), "mentions");
    shoot("room-menu-screen");
    click("#room-menu");

    // The editor: a description, then a new name; each reaches the room head.
    click("#rename-room");
    wait_for("#rename-name");
    EXPECT_EQ(js("return document.getElementById('rename-name').value;"), "Plans");
    const auto sends = bob->count("send");
    type("#rename-description", std::string("What we plan,") + kEnter + "and when.");
    click("#rename-save");
    // innerText keeps the line break of the description, which shows that Enter in the field
    // became a real new line.
    wait("!document.getElementById('rename-editor') && "
         "document.getElementById('room-description')?.innerText === 'What we plan,\\nand when.'");
    EXPECT_EQ(bob->count("send"), sends + 1) << "only the description was sent";
    EXPECT_EQ(text("#room-title"), "# Plans");
    click("#rename-room");
    wait_for("#rename-name");
    // Added to the existing "Plans", this gives "Plans 2026", and the Enter saves it.
    type("#rename-name", std::string(" 2026") + kEnter);
    wait("document.getElementById('room-title')?.textContent.trim() === '# Plans 2026' && "
         "!document.getElementById('rename-editor')");
    // Two sends since the editor was first opened, one for each save, so the rename did not send
    // the description again.
    EXPECT_EQ(bob->count("send"), sends + 2);
    // The same description as above, but text() returns the line break as a space.
    EXPECT_EQ(text("#room-description"), "What we plan, and when.");
    shoot("room-head-described");
}

TEST_F(RoomMenuScreen, ADeletedRoomStaysSelectedWithItsBannerAndNoComposer) {
    const std::string room = make_room("Short lived");
    ASSERT_EQ(room.size(), 32u);
    click("#room-menu");
    click("#delete-room");
    wait_for("#room-confirm-ok");
    EXPECT_EQ(text("#room-confirm-text"), "Delete this room for everyone? Members keep what they "
                                          "already have; nobody can write in it again.");
    shoot("room-confirm");
    const auto deletes = bob->count("deleteRoom");
    click("#room-confirm-ok");
    // Waits for the dialog to go and the banner to come, so the checks below do not see the page
    // halfway through the deletion.
    wait("!document.getElementById('room-confirm') && !!document.getElementById('room-gone')");
    // An exact difference of one shows that a single press of OK deletes once.
    EXPECT_EQ(bob->count("deleteRoom"), deletes + 1);
    EXPECT_EQ(text("#room-title"), "# Short lived");
    EXPECT_EQ(text("#room-gone"),
              "The owner deleted this room. You can read what you have; nobody can write here "
              "any more.");
    EXPECT_FALSE(has("#composer-area"));
    EXPECT_FALSE(has("#room-menu"));
    EXPECT_FALSE(has("#rename-room"));
    shoot("room-deleted");
}

// Here the user is a guest in Bob's room, which the user's own rooms cannot show: as a plain
// member one may leave, but neither rename nor delete.
TEST_F(RoomMenuScreen, LeavingARoomAsksThenShowsItLeft) {
    {
        ::json::Sorted body = ::json::Sorted::object();
        // This request only finds out whether the relay knows the operation. The id need not
        // belong to a room: any error other than "unknown request" lets the test go on.
        body["room"] = "0123456789abcdef0123456789abcdef";
        auto reply = bob->dev().request("leave", std::move(body));
        ASSERT_TRUE(reply);
        if (reply->err && reply->err->starts_with("unknown request"))
            GTEST_SKIP() << "the relay does not take leave yet";
    }
    auto made = bob->dev().create_room("Bob's workshop");
    ASSERT_TRUE(made) << made.error().message();
    const std::string room = *made;
    auto added = bob->dev().add_person(room, "ada.123");
    ASSERT_TRUE(added) << added.error().message();
    // The program's change loop brings the room in; its roles make the user a plain member.
    wait("!!document.getElementById('room-" + room + "')", std::chrono::seconds(60));
    click("#room-" + room);
    // The button appears only once the user's rights in the room are known, which may be later
    // than the room's entry in the list.
    wait("!!document.getElementById('room-menu')", std::chrono::seconds(60));
    EXPECT_FALSE(has("#rename-room"));
    click("#room-menu");
    wait_for("#leave-room");
    EXPECT_FALSE(has("#delete-room"));
    EXPECT_EQ(text("#leave-room"), "Leave room");
    click("#leave-room");
    wait_for("#room-confirm-ok");
    EXPECT_EQ(text("#room-confirm-text"), "Leave this room? Your devices stop getting new messages "
                                          "here; you can still read what you have.");
    click("#room-confirm-ok");
    wait("!document.getElementById('room-confirm') && !!document.getElementById('room-gone')");
    EXPECT_EQ(text("#room-gone"),
              "You left this room. You can read what you have; nobody can write here any more.");
    EXPECT_EQ(text("#room-title"), "# Bob's workshop");
    EXPECT_FALSE(has("#composer-area"));
    EXPECT_FALSE(has("#room-menu"));
    shoot("room-left");
    // Bob's device no longer counts the user among the members once it synced.
    ASSERT_TRUE(bob->dev().sync_all());
    auto members = bob->dev().store().members(room);
    ASSERT_TRUE(members);
    // Bob alone is left of the two.
    EXPECT_EQ(members->size(), 1u);
}

} // namespace
