// The Members panel and the member commands on the real program: the user signs up through the
// browser on the stand-in relay and makes a room; peers are core clients signed up through the
// relay's test provider. The user adds them from the panel's "Add a person", and they talk.
#include "app/ui/tests/page_account.h"
#include "app/ui/tests/page_peers.h"
#include "app/ui/tests/page_suite.h"

#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using nlohmann::json;
using page_peers::Peers;

using page_harness::kEnter;

class MembersPanel : public page_peers::PeerSuite<MembersPanel> {
protected:
    void SetUp() override {
        PageSuite<MembersPanel>::SetUp();
        sign_up_ada();
        if (!peers) {
            peers = new Peers(relay->base());
            peers->sign_up("bob", "Bob Builder");
            peers->sign_up("cara", "Cara");
            peers->sign_up("dan", "Dan");
        }
    }

    static std::string error_of(const json &answer) {
        return answer.is_object() && answer.contains("error") ? answer["error"].get<std::string>()
                                                              : std::string();
    }
    // Opens the panel and waits until it lists `rows` members.
    void open_members(std::size_t rows) {
        click("#open-members");
        wait("document.querySelectorAll('#member-list .member').length === " +
             std::to_string(rows));
    }
    // The row of the member with the handle.
    static std::string row(const std::string &handle) {
        return "#member-list .member[data-handle=\"" + handle + "\"]";
    }
    // Adds through the panel's field and waits until the note reads `note`; on a timeout the
    // error line tells why.
    void add(const std::string &typed, const std::string &note) {
        fill("#add-person", typed);
        click("#add-person-button");
        auto r = page().wait_until("document.getElementById('members-note')?.textContent === " +
                                       json(note).dump(),
                                   std::chrono::seconds(60));
        ASSERT_TRUE(r) << content("#members-error") << "\n" << content("#app");
    }
    // The peer's messages in the room, oldest first, as their texts.
    std::vector<std::string> peer_texts(const std::string &peer, const std::string &room) {
        auto synced = peers->dev(peer).sync_all();
        EXPECT_TRUE(synced) << synced.error().message();
        auto rows = peers->dev(peer).store().messages(room);
        EXPECT_TRUE(rows) << rows.error().message();
        std::vector<std::string> out;
        if (rows)
            for (const auto &m : *rows)
                out.push_back(m.text);
        return out;
    }
    void sync_page() {
        wait("!document.getElementById('sync')?.disabled");
        click("#sync");
        wait("!document.getElementById('sync').disabled", std::chrono::seconds(60));
    }
};

// The product's first conversation: a room made on the page, a person added from the panel,
// messages both ways.
TEST_F(MembersPanel, APersonAddedFromThePanelSeesTheRoomAndTheyTalk) {
    json parts = run("return Object.keys(await import('/members_panel.js'));");
    ASSERT_TRUE(parts.is_array()) << parts.dump();
    make_room("Plans");
    const std::string room = room_id("Plans");
    ASSERT_EQ(room.size(), 32u);
    open_members(1);
    // The user's own row: the owner badge, the device count, no buttons.
    EXPECT_EQ(content(row("ada.123") + " .member-name"), "Ada Lovelace");
    EXPECT_EQ(content(row("ada.123") + " .member-line"), "Owner ada.123 · 1 device");
    EXPECT_FALSE(page().find(row("ada.123") + " button"));
    EXPECT_EQ(js("return document.getElementById('add-person-button').disabled;"), true);
    EXPECT_EQ(js("return document.getElementById('add-person').placeholder;"),
              "nickname, like maya.482");

    // Spaces around the nickname are trimmed before the call.
    add("  bob.123 ", "Added 1 device");
    EXPECT_EQ(js("return document.getElementById('add-person').value;"), "");
    wait("document.querySelectorAll('#member-list .member').length === 2");
    EXPECT_EQ(content(row("bob.123") + " .member-devices"), "1 device");
    shoot("members-owner");

    // Bob sees the room, and the user's message in it.
    ASSERT_TRUE(peers->dev("bob").sync_all());
    auto bob_rooms = peers->dev("bob").store().rooms();
    ASSERT_TRUE(bob_rooms);
    EXPECT_NE(std::find(bob_rooms->begin(), bob_rooms->end(), room), bob_rooms->end());
    type("#composer", std::string("Hello Bob") + kEnter);
    wait("[...document.querySelectorAll('.msg.mine .msg-text')].some((e) => e.textContent.trim() "
         "=== "
         "'Hello Bob')");
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        auto texts = peer_texts("bob", room);
        seen = std::find(texts.begin(), texts.end(), "Hello Bob") != texts.end();
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(seen) << "Bob did not get the user's message";

    // And the user sees Bob's answer.
    peers->post("bob", room, "Hi Ada, I am in");
    sync_page();
    wait("[...document.querySelectorAll('.msg:not(.mine) .msg-text')].some((e) => "
         "e.textContent.trim() === 'Hi Ada, I am in')",
         std::chrono::seconds(60));
    EXPECT_EQ(content(".msg:not(.mine) .msg-author"), "Bob Builder");
    wait("document.querySelector('" + row("bob.123") +
         " .member-name')?.textContent === 'Bob Builder'");
    shoot("members-talk");

    // Adding him again adds nothing.
    add("bob.123", "Added 0 devices");
}

TEST_F(MembersPanel, AddingSkipsAgentsFindsAccountIdsAndShowsRefusals) {
    make_room("Crew");
    const std::string room = room_id("Crew");
    ASSERT_FALSE(room.empty());
    open_members(1);

    // Cara has an agent in the directory beside her device; only the device joins.
    auto cara = peers->dev("cara").person();
    ASSERT_TRUE(cara);
    const std::string agent_identity = *cara + "/agent.0123456789ab.desk";
    auto keys = crypto::ed25519_generate();
    auto vouch = peers->dev("cara").store().vouch_agent(agent_identity, keys.public_key);
    ASSERT_TRUE(vouch) << vouch.error().message();
    ASSERT_TRUE(peers->dev("cara").publish_agent_device(agent_identity, keys.public_key, *vouch));
    add("cara.123", "Added 1 device");
    wait("document.querySelectorAll('#member-list .member').length === 2");
    EXPECT_EQ(content(row("cara.123") + " .member-devices"), "1 device");
    ASSERT_TRUE(peers->dev("cara").sync_all());
    auto members = peers->dev("cara").store().members(room);
    ASSERT_TRUE(members);
    EXPECT_EQ(std::find(members->begin(), members->end(), agent_identity), members->end());
    EXPECT_EQ(members->size(), 2u);

    // Text without a dot is an account id.
    auto dan = peers->dev("dan").person();
    ASSERT_TRUE(dan);
    EXPECT_EQ(invoke("add_person", {{"room", room}, {"name", " " + *dan + " "}}), 1);

    // Refusals go to the panel's error line; the field keeps its text.
    fill("#add-person", "nobody.999");
    click("#add-person-button");
    wait("!!document.getElementById('members-error')", std::chrono::seconds(60));
    EXPECT_TRUE(content("#members-error").starts_with("nobody.999 could not be added: "))
        << content("#members-error");
    EXPECT_EQ(js("return document.getElementById('add-person').value;"), "nobody.999");
    EXPECT_FALSE(page().find("#members-note"));
    EXPECT_EQ(error_of(invoke("add_person", {{"room", room}, {"name", "  "}})),
              "the name is empty");
    shoot("members-add-refused");
}

// What the owner is offered on a plain member's row, and the shared confirmation.
TEST_F(MembersPanel, TheOwnerSeesTheMemberMenuAndConfirmsWithTheProgramsAnswer) {
    make_room("Menus");
    const std::string room = room_id("Menus");
    open_members(1);
    add("bob.123", "Added 1 device");
    wait("!!document.querySelector('" + row("bob.123") + " .member-menu-button')");
    EXPECT_FALSE(page().find(row("bob.123") + " .badge"));
    EXPECT_EQ(content(row("bob.123") + " .message-privately"), "Message privately");
    const std::string bob = content(row("bob.123") + " .member-name");
    EXPECT_EQ(js("return document.querySelector(arguments[0]).getAttribute('aria-label');",
                 json::array({row("bob.123") + " .member-menu-button"})),
              "Actions for " + bob);
    click(row("bob.123") + " .member-menu-button");
    wait("!!document.querySelector('.member-menu')");
    EXPECT_EQ(js("return [...document.querySelectorAll('.member-menu [role=menuitem]')]"
                 ".map((b) => b.textContent.trim());"),
              json::array({"Make admin", "Make owner", "Remove", "No agents from this member"}));
    EXPECT_EQ(js("return document.querySelector(arguments[0]).getAttribute('aria-expanded');",
                 json::array({row("bob.123") + " .member-menu-button"})),
              "true");
    shoot("members-menu");

    // A role item opens the confirmation and closes the menu; Cancel closes it.
    click(".member-menu [data-action=makeAdmin]");
    wait("!!document.getElementById('confirm-text')");
    EXPECT_FALSE(page().find(".member-menu"));
    EXPECT_EQ(content("#confirm-text"), "Make " + bob + " an admin of this room?");
    shoot("members-confirm");
    click("#confirm-cancel");
    wait("!document.getElementById('confirm-text')");

    // The agents item acts at once; the menu stays open on the same member.
    click(row("bob.123") + " .member-menu-button");
    click(".member-menu [data-action=agents]");
    wait("document.querySelector('.member-menu [data-action=agents]')?.textContent.trim() === "
         "'Allow agents from this member'");
    click(".member-menu [data-action=agents]");
    wait("document.querySelector('.member-menu [data-action=agents]')?.textContent.trim() === "
         "'No agents from this member'");

    // A refusal stays in the open dialog with the program's text; Confirm again goes through.
    ::json::Sorted next = ::json::Sorted::object();
    next["op"] = "setRoles";
    next["reply"] = ::json::Sorted::object();
    next["reply"]["refused"] = "roles are closed for tests";
    peers->test_op("bob", "testNext", next);
    click(".member-menu [data-action=makeAdmin]");
    wait("!!document.getElementById('confirm-text')");
    click("#confirm-ok");
    wait("!!document.getElementById('confirm-error')", std::chrono::seconds(60));
    EXPECT_EQ(content("#confirm-error"),
              "bob.123 could not be made an admin: the server refused: roles are closed for tests");
    EXPECT_TRUE(page().find("#confirm-text"));
    click("#confirm-ok");
    wait("!document.getElementById('confirm-text')", std::chrono::seconds(60));
    wait("document.querySelector('" + row("bob.123") + " .badge')?.textContent.trim() === 'Admin'");
    // Bob sees it once he syncs.
    ASSERT_TRUE(peers->dev("bob").sync_all());
    auto roles = peers->dev("bob").store().roles(room);
    ASSERT_TRUE(roles && *roles);
    auto bob_person = peers->dev("bob").person();
    ASSERT_TRUE(bob_person);
    EXPECT_NE(std::find((*roles)->admins.begin(), (*roles)->admins.end(), *bob_person),
              (*roles)->admins.end());

    // On an admin: "Make member", "Make owner", "Remove"; no agents item.
    click(row("bob.123") + " .member-menu-button");
    wait("!!document.querySelector('.member-menu')");
    EXPECT_EQ(js("return [...document.querySelectorAll('.member-menu [role=menuitem]')]"
                 ".map((b) => b.textContent.trim());"),
              json::array({"Make member", "Make owner", "Remove"}));

    // "Make owner", confirmed, makes the user an admin: no menu on the new owner's row. Bob's
    // own name has come with his sync by now, so the row is read again.
    (void)page().wait_until("document.querySelector('" + row("bob.123") +
                            " .member-name')?.textContent.trim() !== 'bob.123'");
    const std::string bob_now = content(row("bob.123") + " .member-name");
    click(".member-menu [data-action=passOwnership]");
    wait("!!document.getElementById('confirm-text')");
    EXPECT_EQ(content("#confirm-text"),
              "Make " + bob_now + " the owner of this room? You become an admin.");
    click("#confirm-ok");
    wait("!document.getElementById('confirm-text')", std::chrono::seconds(60));
    wait("document.querySelector('" + row("ada.123") + " .badge')?.textContent.trim() === 'Admin'");
    EXPECT_EQ(content(row("bob.123") + " .badge"), "Owner");
    EXPECT_FALSE(page().find(row("bob.123") + " .member-menu-button"));
    EXPECT_EQ(invoke("room_rights", {{"room", room}})["canDelete"], false);
    shoot("members-admin");
}

// Private chats from a member row, and the refusals of the member commands in their texts.
TEST_F(MembersPanel, MessagePrivatelyOpensTheChatAndTheCommandsRefuseInTheirTexts) {
    const std::string plans = room_id("Plans");
    ASSERT_FALSE(plans.empty());
    click("#room-" + plans);
    open_members(2);
    click(row("bob.123") + " .message-privately");
    wait("document.querySelector('#room-title')?.textContent.trim().startsWith('#') === false",
         std::chrono::seconds(60));
    // The panel stays open on the chat's members, with none of the group controls.
    wait("document.querySelectorAll('#member-list .member').length === 2");
    EXPECT_FALSE(page().find("#member-list .badge"));
    EXPECT_FALSE(page().find("#member-list .member-menu-button"));
    EXPECT_FALSE(page().find("#member-list .message-privately"));
    EXPECT_FALSE(page().find("#add-person"));
    shoot("members-private");
    json rooms = invoke("rooms", json::object());
    std::string chat;
    for (const auto &r : rooms)
        if (r.value("private", false))
            chat = r["id"];
    ASSERT_EQ(chat.size(), 32u) << rooms.dump();

    // Asking again gives the same chat and opens nothing.
    ::json::Sorted count = ::json::Sorted::object();
    count["op"] = "openPrivate";
    const auto before = peers->test_op("bob", "testCount", count);
    EXPECT_EQ(invoke("start_private_chat", {{"room", plans}, {"member", " bob.123 "}}), chat);
    EXPECT_EQ(peers->test_op("bob", "testCount", count), before);
    EXPECT_EQ(invoke("rooms", json::object()).size(), rooms.size());

    // Bob has the chat and gets a message in it.
    type("#composer", std::string("Just us") + kEnter);
    wait("[...document.querySelectorAll('.msg.mine .msg-text')].some((e) => "
         "e.textContent.trim() === 'Just us')");
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        auto texts = peer_texts("bob", chat);
        seen = std::find(texts.begin(), texts.end(), "Just us") != texts.end();
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(seen) << "Bob did not get the private message";

    const std::string crew = room_id("Crew");
    const std::vector<std::pair<json, std::string>> refusals{
        {{"make_admin", chat, " bob.123 "},
         "bob.123 could not be made an admin: the server refused: a private chat has no owner "
         "or admins"},
        {{"remove_member", chat, "bob.123"},
         "bob.123 could not be removed: the server refused: nobody removes the other person in "
         "a private chat"},
        {{"start_private_chat", plans, "ada.123"}, "you cannot start a private chat with yourself"},
        {{"start_private_chat", crew, "bob.123"}, "no member is named bob.123"},
        {{"make_admin", "  ", "bob.123"}, "the room is empty"},
        {{"make_admin", plans, " "}, "the member is empty"},
    };
    for (const auto &[call, expected] : refusals)
        EXPECT_EQ(error_of(invoke(call[0], {{"room", call[1]}, {"member", call[2]}})), expected)
            << call.dump();
    // Refusing oneself comes after the directory was asked.
    ::json::Sorted asks = ::json::Sorted::object();
    asks["op"] = "personDevices";
    const auto asked = peers->test_op("bob", "testCount", asks);
    EXPECT_EQ(error_of(invoke("start_private_chat", {{"room", plans}, {"member", "ada.123"}})),
              "you cannot start a private chat with yourself");
    EXPECT_GT(peers->test_op("bob", "testCount", asks), asked);

    // A start broken off after the relay opened the chat is resumed: the same room, no second.
    auto private_rooms = [&] {
        std::vector<std::string> ids;
        for (const auto &r : invoke("rooms", json::object()))
            if (r.value("private", false))
                ids.push_back(r["id"]);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const auto chats_before = private_rooms();
    ::json::Sorted no_package = ::json::Sorted::object();
    no_package["op"] = "takeKeyPackage";
    no_package["reply"] = ::json::Sorted::object();
    no_package["reply"]["refused"] = "no key packages for tests";
    peers->test_op("bob", "testNext", no_package);
    const json broken = invoke("start_private_chat", {{"room", crew}, {"member", "cara.123"}});
    EXPECT_NE(error_of(broken), "") << broken.dump();
    const auto chats_between = private_rooms();
    json resumed = invoke("start_private_chat", {{"room", crew}, {"member", "cara.123"}});
    ASSERT_TRUE(resumed.is_string()) << resumed.dump();
    auto chats_after = private_rooms();
    EXPECT_EQ(chats_after.size(), chats_before.size() + 1);
    EXPECT_NE(std::find(chats_after.begin(), chats_after.end(), resumed.get<std::string>()),
              chats_after.end());
    if (chats_between.size() > chats_before.size()) {
        EXPECT_EQ(chats_between, chats_after);
    }
    EXPECT_EQ(invoke("start_private_chat", {{"room", crew}, {"member", "cara.123"}}), resumed);
}

// Removing a member from the menu takes them out of the room.
TEST_F(MembersPanel, RemoveTakesTheMemberOutOfTheRoom) {
    const std::string crew = room_id("Crew");
    ASSERT_FALSE(crew.empty());
    click("#room-" + crew);
    open_members(3);
    click(row("dan.123") + " .member-menu-button");
    click(".member-menu [data-action=removeMember]");
    wait("!!document.getElementById('confirm-text')");
    const std::string dan = content(row("dan.123") + " .member-name");
    EXPECT_EQ(content("#confirm-text"), "Remove " + dan +
                                            " from this room? Their devices stop getting new "
                                            "messages at once.");
    click("#confirm-ok");
    wait("!document.getElementById('confirm-text')", std::chrono::seconds(60));
    wait("document.querySelectorAll('#member-list .member').length === 2");
    EXPECT_FALSE(page().find(row("dan.123")));
    (void)peers->dev("dan").sync_all();
    auto left = peers->dev("dan").store().room_left(crew);
    ASSERT_TRUE(left);
    EXPECT_TRUE(*left);
}

} // namespace
