// The member list and this person's rights, from the page, over rooms made and joined through
// the core; the roles in force are set in the app's store for each case.
#include "app/commands/rooms/members.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "core/store/roles.h"

#include <gtest/gtest.h>

namespace {

using namespace room_world;
using nlohmann::json;

// Each test sets up roles directly in A's store and then reads them back through the page's
// commands, so the answers depend on what is stored there and not on who made the room.
class Members : public ::testing::Test {
protected:
    void SetUp() override {
        w = &World::get();
        ASSERT_TRUE(w->failure().empty()) << w->failure();
    }
    World *w = nullptr;

    void set_roles(const std::string &room, const store::Roles &roles) {
        // The roles are written through the store's connection with the same 1 << 20 each time,
        // and a later call for the same room replaces what an earlier one stored.
        w->with_a([&](net::Client &a) {
            ASSERT_TRUE(store::set_roles_at_gen_in(a.store().conn(), room, roles, 1 << 20, 0));
        });
    }
    json rows(const std::string &room) {
        // On a refusal the value is the error text and not a list; brief() would then throw from
        // at(), on top of the failure recorded here.
        auto r = w->call("members", {{"room", room}});
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }
    json rights(const std::string &room) {
        auto r = w->call("room_rights", {{"room", room}});
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }
};

// name, handle, devices, role, me, then the five flags as a text of 0s and 1s.
std::vector<std::string> brief(const json &rows) {
    // One row becomes one line, so that a mismatch prints readably. Bob as a plain member seen by
    // the owner gives "bob bob 1 member 10110": he can be made admin, given ownership and removed,
    // there is no admin role to take away, and his agents are not off. A missing handle shows as
    // "-", while the other keys are read with at() and throw when absent.
    std::vector<std::string> out;
    for (const auto &r : rows) {
        std::string flags;
        for (auto key :
             {"canMakeAdmin", "canUnmakeAdmin", "canPassOwnership", "canRemove", "agentsOff"})
            flags += r.at(key).get<bool>() ? '1' : '0';
        out.push_back(r.at("name").get<std::string>() + " " + r.value("handle", "-") + " " +
                      std::to_string(r.at("devices").get<int>()) + " " +
                      r.at("role").get<std::string>() + (r.at("me").get<bool>() ? " me " : " ") +
                      flags);
    }
    return out;
}

store::Roles roles(std::string owner, std::vector<std::string> admins,
                   std::vector<std::string> no_agents = {}) {
    // An empty owner stands for a room without one, as the private chat case uses it. The agent
    // settings keep their defaults here; the case that needs others sets them on the returned
    // value.
    store::Roles r;
    r.owner = std::move(owner);
    r.admins = std::move(admins);
    r.no_agents = std::move(no_agents);
    return r;
}

TEST_F(Members, RowsAndRightsFollowTheRolesInForce) {
    // A owns a room with B, C and D's agent (D itself is not in it); two more rooms hold A and B,
    // and A alone.
    const std::string big = w->room_with("Big", {"b.db", "c.db", "d.db"});
    // This room serves several cases in turn, with the same two people under different roles.
    const std::string pair = w->room_with("Pair", {"b.db"});
    // With nobody else in the room its owner may leave, unlike the owner of the other two.
    const std::string alone = w->room_with("Alone", {});
    // The rows' order is by account id: a, b, c, d.
    const std::string A = "Alice - 1 ", B = "bob bob 1 ", C = "carol carol 1 ", D = "dave dave 0 ";

    // One case: the roles to store, then the rows and the rights expected from them. The text in
    // what goes into the trace, so a failure names its case.
    struct Case {
        const char *what;
        std::string room;
        std::optional<store::Roles> roles; // none: the stored roles are removed
        std::vector<std::string> rows;
        json rights;
    };
    // Shared by the cases where A owns a room with others in it. The leaveReason key is expected
    // only where leaving is refused with a reason; in the other cases it must be absent, because
    // whole objects are compared.
    const json owner_rights = {
        {"role", "owner"},         {"canRename", true},
        {"canAdd", true},          {"canDelete", true},
        {"canLeave", false},       {"leaveReason", "pass ownership on before you leave"},
        {"agentCeiling", nullptr}, {"suspiciousOff", false},
        {"agentFiles", "review"}};
    // The flags follow brief()'s order. For the owner, a plain member reads 10110 and an admin
    // 01110, while the owner's own row is 00000. In the second case the list of people without
    // agents holds all four, yet the last flag is 1 only for C and D, since owner and admin are
    // exempt; A as admin may remove those two but change no roles. The private chat has two admins
    // and no owner, so neither can act on the other.
    std::vector<Case> cases{
        {"owner with everyone",
         big,
         roles(kAPerson, {kCPerson}),
         {A + "owner me 00000", B + "member 10110", C + "admin 01110", D + "member 10110"},
         owner_rights},
        {"an admin removes only plain members; agentsOff spares owner and admins",
         big,
         roles(kBPerson, {kAPerson}, {kAPerson, kBPerson, kCPerson, kDPerson}),
         {A + "admin me 00000", B + "owner 00000", C + "member 00011", D + "member 00011"},
         {{"role", "admin"},
          {"canRename", true},
          {"canAdd", true},
          {"canDelete", false},
          {"canLeave", true},
          {"agentCeiling", nullptr},
          {"suspiciousOff", false},
          {"agentFiles", "review"}}},
        {"a private chat",
         pair,
         roles("", {kAPerson, kBPerson}),
         {A + "admin me 00000", B + "admin 00000"},
         {{"role", "admin"},
          {"canRename", false},
          {"canAdd", false},
          {"canDelete", false},
          {"canLeave", true},
          {"agentCeiling", nullptr},
          {"suspiciousOff", false},
          {"agentFiles", "review"}}},
        {"the owner with one other person",
         pair,
         roles(kAPerson, {}),
         {A + "owner me 00000", B + "member 10110"},
         owner_rights},
        {"the owner alone",
         alone,
         roles(kAPerson, {}),
         {A + "owner me 00000"},
         {{"role", "owner"},
          {"canRename", true},
          {"canAdd", true},
          {"canDelete", true},
          {"canLeave", true},
          {"agentCeiling", nullptr},
          {"suspiciousOff", false},
          {"agentFiles", "review"}}},
        {"no roles stored",
         pair,
         std::nullopt,
         {A + "member me 00000", B + "member 00000"},
         {{"role", "member"},
          {"canRename", false},
          {"canAdd", false},
          {"canDelete", false},
          {"canLeave", false},
          {"leaveReason", "this computer has not read this room's roles yet; it can act here "
                          "once a device in the room has added it and it has synced"},
          {"agentCeiling", nullptr},
          {"suspiciousOff", false},
          {"agentFiles", "review"}}},
    };
    // The same owner and member as in an earlier case, so the rows stay as they were and only the
    // three agent settings in the rights differ.
    store::Roles ceiling = roles(kAPerson, {});
    ceiling.agent_ceiling = 5;
    ceiling.suspicious_off = true;
    ceiling.agent_files = role_record::AgentFiles::Own;
    json ceiling_rights = owner_rights;
    ceiling_rights["agentCeiling"] = 5;
    ceiling_rights["suspiciousOff"] = true;
    ceiling_rights["agentFiles"] = "own";
    cases.push_back({"the agent settings",
                     pair,
                     ceiling,
                     {A + "owner me 00000", B + "member 10110"},
                     ceiling_rights});

    // The order matters little, because each case first stores or removes the roles of its room;
    // the one after "no roles stored" puts roles back for the same room.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.roles) {
            set_roles(c.room, *c.roles);
        } else {
            // Roles are taken away by deleting the row, which is a different state from storing a
            // Roles value with nobody in it.
            w->with_a([&](net::Client &a) {
                ASSERT_TRUE(a.store().conn().run("DELETE FROM room_roles WHERE room = ?1", c.room));
            });
        }
        EXPECT_EQ(brief(rows(c.room)), c.rows);
        EXPECT_EQ(rights(c.room), c.rights);
    }

    // Gone rooms: nothing may be done, no reason given, agentsOff still follows the list.
    set_roles(big, roles(kAPerson, {}, {kCPerson}));
    w->with_a([&](net::Client &a) { ASSERT_TRUE(a.store().mark_deleted(big, 1)); });
    EXPECT_EQ(brief(rows(big)), (std::vector<std::string>{A + "owner me 00000", B + "member 00000",
                                                          C + "member 00001", D + "member 00000"}));
    // No leaveReason here, although canLeave is false: a room that is gone has nothing to explain.
    json gone = {{"role", "owner"},        {"canRename", false},    {"canAdd", false},
                 {"canDelete", false},     {"canLeave", false},     {"agentCeiling", nullptr},
                 {"suspiciousOff", false}, {"agentFiles", "review"}};
    EXPECT_EQ(rights(big), gone);
    // Without stored roles this room gave a leaveReason in the cases above; once it is marked
    // left, the reason has to disappear.
    w->with_a([&](net::Client &a) {
        ASSERT_TRUE(a.store().conn().run("DELETE FROM room_roles WHERE room = ?1", pair));
        ASSERT_TRUE(a.store().mark_left(pair, 1));
    });
    json left = gone;
    left["role"] = "member";
    EXPECT_EQ(rights(pair), left) << "a left room without roles gives no reason";
    // The keys come in the fixed order.
    auto text = w->app().script("return JSON.stringify(await window.__QUENDAL__.invoke("
                                "'room_rights', {room: '" +
                                alone + "'}));");
    // The script's result is JSON text holding a string that is itself JSON, so one parse gives
    // that string back. It is compared as text because nlohmann::json sorts the keys of an object
    // and would hide a change of order.
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(
        json::parse(*text).get<std::string>(),
        R"({"role":"owner","canRename":true,"canAdd":true,"canDelete":true,)"
        R"("canLeave":true,"agentCeiling":null,"suspiciousOff":false,"agentFiles":"review"})");
}

TEST_F(Members, MemberPersonMatchesTrimmedNicknamesOnly) {
    const std::string room = w->room_with("Nicknames", {"b.db", "c.db"});
    w->with_a([&](net::Client &a) {
        auto &st = a.store();
        // Blanks and tabs around the name are dropped before matching.
        EXPECT_EQ(commands::member_person(st, room, "  bob\t"), kBPerson);
        // The match is case-sensitive, and the error repeats the name as it was typed.
        EXPECT_EQ(commands::member_person(st, room, "Bob").error(), "no member is named Bob");
        EXPECT_EQ(commands::member_person(st, room, " \t ").error(), "the member is empty");
        EXPECT_EQ(commands::member_person(st, room, "Alice").error(), "no member is named Alice")
            << "display names are not matched";
        // Two people pinned with one nickname.
        ASSERT_TRUE(
            st.conn().run("UPDATE person_keys SET nickname = 'bob' WHERE person = ?1", kCPerson));
        // With two matches the lookup refuses instead of picking one, so a command never acts on
        // the wrong person.
        EXPECT_EQ(commands::member_person(st, room, "bob").error(),
                  "more than one member is named bob");
        // The nickname is put back because the change was made in A's store, which outlives this
        // test.
        ASSERT_TRUE(
            st.conn().run("UPDATE person_keys SET nickname = 'carol' WHERE person = ?1", kCPerson));
    });
}

} // namespace
