#include "core/rooms/apply.h"

#include "core/records/agent.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using message::Envelope;
using message::FileRef;
using message::Mention;
using rooms::Incoming;

const std::string ANN = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"; // owner of "room"
const std::string BOB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"; // member
const std::string CAT = "cccccccccccccccccccccccccccccccc"; // admin of "room"
const std::string DAN = "dddddddddddddddddddddddddddddddd"; // new key not accepted, nickname "dan"
const std::string EVE = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"; // new key not accepted, no nickname
const std::string AGENT_A = "a1b2c3d4e5f6";
const std::string AGENT_B = "0f0f0f0f0f0f";

const std::string ANN_DEV = ANN + "/laptop";
const std::string BOB_DEV = BOB + "/phone";
const std::string CAT_DEV = CAT + "/desk";
const std::string DAN_DEV = DAN + "/old";
const std::string EVE_DEV = EVE + "/old";
const std::string BOB_AGENT = BOB + "/agent." + AGENT_A + ".phone";
const std::string ANN_AGENT = ANN + "/agent." + AGENT_A + ".laptop";
const std::string BOB_AGENT_AWAY = BOB + "/agent." + AGENT_B + ".phone"; // not in any group

FileRef file_ref(std::string name) {
    return {std::move(name), "text/plain", 5, "ref1", std::string(64, 'b'), std::string(64, 'c')};
}

Envelope envelope(std::string id, message::Content content) {
    return {std::move(id), std::move(content)};
}

message::Post post(std::string text) {
    return message::Post{std::move(text), {}, {}, {}, {}, {}};
}

message::Post with_files(message::Post p, std::vector<FileRef> files) {
    p.files = std::move(files);
    return p;
}
message::Post with_mentions(message::Post p, std::vector<Mention> mentions) {
    p.mentions = std::move(mentions);
    return p;
}
message::Post reviewed(message::Post p, std::string agent_id, bool edited = false) {
    p.agent = message::AgentAnswer{std::move(agent_id), edited};
    return p;
}

message::Room room_named(std::string name, std::optional<std::string> description = {}) {
    return message::Room{std::move(name), std::nullopt, std::move(description)};
}

// One line per outcome, so a table can say what it expects.
std::string describe(const store::Result<Incoming> &r) {
    if (!r)
        return r.error().message();
    struct Line {
        std::string operator()(const Incoming::Posted &p) const { return "Posted " + p.message.id; }
        std::string operator()(const Incoming::Edited &e) const { return "Edited " + e.id; }
        std::string operator()(const Incoming::Deleted &d) const { return "Deleted " + d.id; }
        std::string operator()(const Incoming::Reacted &r) const {
            return "Reacted " + r.id + " " + r.person + " " + r.emoji;
        }
        std::string operator()(const Incoming::Seen &s) const {
            return "Seen " + s.person + " " + s.id;
        }
        std::string operator()(const Incoming::Typing &t) const { return "Typing " + t.identity; }
        std::string operator()(const Incoming::RoomNamed &n) const { return "RoomNamed " + n.name; }
        std::string operator()(const Incoming::HeadNoted &) const { return "HeadNoted"; }
        std::string operator()(const Incoming::Profiles &p) const {
            return "Profiles " + std::to_string(p.applied) + " " + std::to_string(p.refused);
        }
        std::string operator()(const Incoming::ProviderStated &p) const {
            return "ProviderStated " + p.identity + " " + p.provider + " " + p.model.value_or("-") +
                   (p.outside ? " outside" : " inside");
        }
        std::string operator()(const Incoming::Resumed &r) const { return "Resumed " + r.id; }
        std::string operator()(const Incoming::NeedsNewer &n) const { return "NeedsNewer " + n.id; }
        std::string operator()(const Incoming::KeyChange &) const { return "KeyChange"; }
    };
    return std::visit(Line{}, static_cast<const Incoming::variant &>(*r));
}

// A store with rooms, roles, people and messages in place, and the room groups as member lists
// in leaf order.
//   room  - ordinary room: owner ANN, admin CAT, agents' files "never", screens posts
//   calm  - ordinary room: owner ANN, files "review", does not screen posts
//   chat  - private chat of ANN and BOB
//   bare  - no stored roles
//   fresh - joined from ANN's welcome, no roles or name yet (a newcomer)
struct World {
    test_support::TempDir dir;
    store::Store store;
    std::vector<std::string> members = {ANN_DEV, BOB_DEV, BOB_AGENT, CAT_DEV,
                                        DAN_DEV, EVE_DEV, ANN_AGENT};
    std::vector<std::vector<std::string>> checked; // the parts each screening saw

    World() : store(store::Store::open(dir / "store.db", test_support::key(), false).value()) {
        for (const char *room : {"room", "calm", "chat", "bare", "fresh"}) {
            run("INSERT INTO rooms (id, name) VALUES (?1, ?1)", room);
            run("INSERT INTO room_sync (room, next_seq) VALUES (?1, 5)", room);
        }
        store::Roles room_roles{ANN, {CAT}, {}, {}, true, role_record::AgentFiles::Never};
        EXPECT_TRUE(store::set_roles_at_gen_in(conn(), "room", room_roles, 0, std::nullopt));
        store::Roles calm{ANN, {}, {}, {}, false, role_record::AgentFiles::Review};
        EXPECT_TRUE(store::set_roles_at_gen_in(conn(), "calm", calm, 0, std::nullopt));
        EXPECT_TRUE(store::set_roles_at_gen_in(
            conn(), "chat", store::Roles::private_chat(ANN, BOB).value(), 0, std::nullopt));
        run("INSERT INTO room_names (room, name, description) VALUES ('room', 'Plans', NULL)");
        run("INSERT INTO room_trust (room, confirmed, added_by) VALUES ('fresh', 0, ?1)", ANN);
        run("INSERT INTO own_identity (id, identity, signature_key) VALUES (1, ?1, x'00')",
            ANN_DEV);
        run("INSERT INTO person_keys (person, account_key, first_seen, nickname) "
            "VALUES (?1, x'01', 1, 'dan')",
            DAN);
        for (const auto &d : {DAN_DEV, EVE_DEV})
            run("INSERT INTO unaccepted_devices (identity, person, account_key) "
                "VALUES (?1, ?2, x'02')",
                d, std::string(rooms::person_of(d)));

        seed("p-ann", "room", ANN_DEV, "hello from ann");
        seed("p-bob", "room", BOB_DEV, "hello from bob");
        seed("p-agent", "room", BOB_AGENT, "bob's agent speaks");
        seed("p-gone", "room", BOB_DEV, "", true);
        seed("p-bare", "bare", BOB_DEV, "elsewhere");
    }

    db::Connection &conn() { return store.conn(); }
    template <class... A> void run(std::string_view sql, const A &...args) {
        auto r = conn().run(sql, args...);
        ASSERT_TRUE(r) << r.error().text << " in " << sql;
    }
    void seed(std::string id, std::string room, std::string author, std::string text,
              bool deleted = false) {
        store::Message m;
        m.id = std::move(id);
        m.room = std::move(room);
        m.author = std::move(author);
        m.author_kind = rooms::is_agent_identity(m.author) ? store::AuthorKind::Agent
                                                           : store::AuthorKind::Person;
        m.sent_at = 100;
        m.text = std::move(text);
        m.deleted = deleted;
        ASSERT_TRUE(store::insert_message(conn(), m, {}));
    }

    store::Result<Incoming> apply(std::string_view room, const Envelope &record,
                                  std::string_view sender, bool marked = false,
                                  std::int64_t at = 1000) {
        const rooms::PersonTest person = [this](std::string_view p) {
            return std::any_of(members.begin(), members.end(),
                               [&](const std::string &m) { return rooms::person_of(m) == p; });
        };
        const rooms::AgentLookup agent = [this](std::string_view p,
                                                std::string_view id) -> std::optional<std::string> {
            for (const auto &m : members)
                if (agent::is_agent_of(m, p, id))
                    return m;
            return std::nullopt;
        };
        const rooms::MemberTest member = [this](std::string_view identity) {
            return std::find(members.begin(), members.end(), identity) != members.end();
        };
        const store::IncomingCheck screen = [this](const std::vector<std::string> &parts) {
            checked.push_back(parts);
            return std::any_of(parts.begin(), parts.end(), [](const std::string &p) {
                return p.find("SUSPICIOUS") != std::string::npos;
            });
        };
        return rooms::apply_envelope_marked(conn(), room, record, sender,
                                            rooms::is_agent_identity(sender), person, agent, member,
                                            at, marked, screen);
    }

    // One text line per query row, its columns joined by '|', rows joined by ';'.
    std::string rows(const std::string &sql) {
        auto st = conn().prepare(sql);
        EXPECT_TRUE(st) << st.error().text << " in " << sql;
        if (!st)
            return "";
        std::string out;
        auto r = st->each([&](db::Statement &s) {
            if (!out.empty())
                out += ";";
            for (int i = 0; i < s.column_count(); ++i)
                out += (i ? "|" : "") + (s.is_null(i) ? std::string("NULL") : s.text(i));
        });
        EXPECT_TRUE(r) << r.error().text;
        return out;
    }

    // Everything the apply may write, to show that a refusal wrote nothing.
    std::string everything() {
        std::string out;
        for (const char *t : {"messages", "message_files", "attachments", "mentions", "reactions",
                              "seen", "resumes", "room_names", "agent_providers", "profiles",
                              "profile_notes", "role_confirm", "arrived_counter"})
            out += std::string(t) + ": " + rows(std::string("SELECT * FROM ") + t) + "\n";
        out += "search: " + rows("SELECT body, message_id FROM search ORDER BY rowid") + "\n";
        return out;
    }
};

struct Case {
    std::string name;
    std::string room;
    Envelope record;
    std::string sender;
    bool marked;
    std::string outcome; // describe() of the result: what it did, or the refusal
    std::string query;   // what a success stored; empty for a refusal, which stores nothing
    std::string stored;
};

const std::string message_row =
    "SELECT author, author_kind, ifnull(review, '-'), sent_at, text, hidden_suspicious, "
    "delivery, arrived IS NOT NULL FROM messages WHERE id = ";

std::vector<Case> cases() {
    using message::Delete, message::Edit, message::React, message::Seen, message::Typing,
        message::Resume, message::Profile, message::Provider;
    const auto unmarked = false, marked = true;
    return {
        // posts
        {"person posts", "room", envelope("n1", post("plans for friday")), BOB_DEV, unmarked,
         "Posted n1", message_row + "'n1'", BOB_DEV + "|person|-|1000|plans for friday|0|sent|1"},
        {"agent posts on its own", "calm", envelope("n1", post("done")), BOB_AGENT, unmarked,
         "Posted n1", message_row + "'n1'", BOB_AGENT + "|agent|automatic|1000|done|0|sent|1"},
        {"owner posts the agent's answer as reviewed", "room",
         envelope("n1", reviewed(post("ok"), AGENT_A)), BOB_DEV, unmarked, "Posted n1",
         message_row + "'n1'", BOB_AGENT + "|agent|reviewed|1000|ok|0|sent|1"},
        {"owner posts the agent's answer as edited", "room",
         envelope("n1", reviewed(post("ok!"), AGENT_A, true)), BOB_DEV, unmarked, "Posted n1",
         message_row + "'n1'", BOB_AGENT + "|agent|edited|1000|ok!|0|sent|1"},
        {"agent sends a reviewed post", "room", envelope("n1", reviewed(post("ok"), AGENT_A)),
         BOB_AGENT, unmarked,
         "refused: " + BOB_AGENT +
             " is an agent key; a reviewed post comes only from its "
             "owner's device",
         "", ""},
        {"reviewed post of an agent not in the room", "room",
         envelope("n1", reviewed(post("ok"), AGENT_B)), BOB_DEV, unmarked,
         "refused: " + BOB_DEV + " sent a reviewed post of " + BOB + "'s agent " + AGENT_B +
             ", which is not a member of room room",
         "", ""},
        {"reviewed post from an unaccepted device names its nickname", "room",
         envelope("n1", reviewed(post("ok"), AGENT_A)), DAN_DEV, unmarked,
         "refused: dan's new account key is not accepted on this device yet", "", ""},
        {"plain post from an unaccepted device is stored", "room", envelope("n1", post("hi")),
         EVE_DEV, unmarked, "Posted n1", message_row + "'n1'",
         EVE_DEV + "|person|-|1000|hi|0|sent|1"},
        {"post mentioning an agent not in the room", "room",
         envelope("n1", with_mentions(post("hey"),
                                      {Mention::of_person(ANN), Mention::of_agent(BOB, AGENT_B)})),
         ANN_DEV, unmarked,
         "refused: the post mentions " + BOB + "'s agent " + AGENT_B +
             ", which is not a member of room room",
         "", ""},
        {"post mentioning a person outside the room", "room",
         envelope("n1", with_mentions(post("hey"), {Mention::of_person(std::string(32, 'f')),
                                                    Mention::of_agent(BOB, AGENT_A)})),
         ANN_DEV, unmarked, "Posted n1",
         "SELECT idx, person, ifnull(agent_id, '-') FROM mentions WHERE message_id = 'n1' "
         "ORDER BY idx",
         "0|" + std::string(32, 'f') + "|-;1|" + BOB + "|" + AGENT_A},
        {"agent's file in a room that allows none", "room",
         envelope("n1", with_files(post("report"), {file_ref("r.pdf")})), BOB_AGENT, unmarked,
         "refused: this room does not allow agents' files", "", ""},
        {"reviewed agent's file in a room that allows none", "room",
         envelope("n1", reviewed(with_files(post("report"), {file_ref("r.pdf")}), AGENT_A)),
         BOB_DEV, unmarked, "refused: this room does not allow agents' files", "", ""},
        {"agent's file in a private chat", "chat",
         envelope("n1", with_files(post("report"), {file_ref("r.pdf"), file_ref("s.txt")})),
         BOB_AGENT, unmarked, "Posted n1",
         "SELECT name, size, mime, file_ref FROM message_files WHERE message_id = 'n1' "
         "ORDER BY rowid",
         "r.pdf|5|text/plain|ref1;s.txt|5|text/plain|ref1"},
        {"person's file in a room that allows no agents' files", "room",
         envelope("n1", with_files(post("report"), {file_ref("r.pdf")})), BOB_DEV, unmarked,
         "Posted n1", "SELECT name FROM message_files WHERE message_id = 'n1'", "r.pdf"},
        {"post whose id another room holds", "room",
         envelope("p-bare", with_mentions(with_files(post("again"), {file_ref("a.txt")}),
                                          {Mention::of_person(ANN)})),
         BOB_DEV, unmarked, "refused: a message with id p-bare is already here", "", ""},
        {"suspicious post where the room screens", "room", envelope("n1", post("SUSPICIOUS link")),
         BOB_DEV, unmarked, "Posted n1", "SELECT hidden_suspicious FROM messages WHERE id = 'n1'",
         "1"},
        {"suspicious file name where the room screens", "room",
         envelope("n1", with_files(post("see file"), {file_ref("SUSPICIOUS.exe")})), BOB_DEV,
         unmarked, "Posted n1", "SELECT hidden_suspicious FROM messages WHERE id = 'n1'", "1"},
        {"suspicious post where the room does not screen", "calm",
         envelope("n1", post("SUSPICIOUS link")), BOB_DEV, unmarked, "Posted n1",
         "SELECT hidden_suspicious FROM messages WHERE id = 'n1'", "0"},
        {"suspicious post in a private chat", "chat", envelope("n1", post("SUSPICIOUS link")),
         BOB_DEV, unmarked, "Posted n1", "SELECT hidden_suspicious FROM messages WHERE id = 'n1'",
         "0"},
        {"suspicious post in a room without roles", "bare", envelope("n1", post("SUSPICIOUS link")),
         BOB_DEV, unmarked, "Posted n1", "SELECT hidden_suspicious FROM messages WHERE id = 'n1'",
         "0"},

        // edits
        {"author edits", "room", envelope("e1", Edit{"p-bob", "hello again", {}}), BOB_DEV,
         unmarked, "Edited p-bob", "SELECT text, first_text FROM messages WHERE id = 'p-bob'",
         "hello again|hello from bob"},
        {"person edits their agent's post", "room", envelope("e1", Edit{"p-agent", "fixed", {}}),
         BOB_DEV, unmarked, "Edited p-agent",
         "SELECT text, first_text, author FROM messages WHERE id = 'p-agent'",
         "fixed|bob's agent speaks|" + BOB_AGENT},
        {"edit of someone else's post", "room", envelope("e1", Edit{"p-bob", "mine now", {}}),
         ANN_DEV, unmarked,
         "refused: " + ANN_DEV + " may not edit p-bob, which is " + BOB_DEV + "'s", "", ""},
        {"agent edits", "room", envelope("e1", Edit{"p-agent", "x", {}}), BOB_AGENT, unmarked,
         "refused: agents do not edit messages; an agent's edit is refused", "", ""},
        {"edit of a missing post", "room", envelope("e1", Edit{"nope", "x", {}}), BOB_DEV, unmarked,
         "refused: no post nope in room room on this device", "", ""},
        {"edit of a post in another room", "room", envelope("e1", Edit{"p-bare", "x", {}}), BOB_DEV,
         unmarked, "refused: no post p-bare in room room on this device", "", ""},
        {"edit mentioning an agent not in the room", "room",
         envelope("e1", Edit{"p-bob", "x", {Mention::of_agent(ANN, AGENT_B)}}), BOB_DEV, unmarked,
         "refused: the post mentions " + ANN + "'s agent " + AGENT_B +
             ", which is not a member of room room",
         "", ""},
        {"edit from an unaccepted device without a nickname", "room",
         envelope("e1", Edit{"p-bob", "x", {}}), EVE_DEV, unmarked,
         "refused: this person's new account key is not accepted on this device yet", "", ""},

        // deletions
        {"person deletes their agent's post", "room", envelope("d1", message::Delete{"p-agent"}),
         BOB_DEV, unmarked, "Deleted p-agent",
         "SELECT text, first_text, deleted, (SELECT count(*) FROM search WHERE message_id = "
         "'p-agent') FROM messages WHERE id = 'p-agent'",
         "||1|0"},
        {"deletion of someone else's post", "room", envelope("d1", message::Delete{"p-bob"}),
         ANN_DEV, unmarked,
         "refused: " + ANN_DEV + " may not delete p-bob, which is " + BOB_DEV + "'s", "", ""},
        {"agent deletes", "room", envelope("d1", message::Delete{"p-agent"}), BOB_AGENT, unmarked,
         "refused: agents do not delete messages; an agent's deletion is refused", "", ""},
        {"deletion from an unaccepted device", "room", envelope("d1", message::Delete{"p-bob"}),
         DAN_DEV, unmarked, "refused: dan's new account key is not accepted on this device yet", "",
         ""},

        // reactions
        {"anyone reacts", "room", envelope("x1", React{"p-ann", "👍"}), CAT_DEV, unmarked,
         "Reacted p-ann " + CAT + " 👍", "SELECT message_id, person, emoji FROM reactions",
         "p-ann|" + CAT + "|👍"},
        {"reaction to a missing post", "room", envelope("x1", React{"nope", "👍"}), CAT_DEV,
         unmarked, "refused: no post nope in room room on this device", "", ""},
        {"reaction to a deleted post", "room", envelope("x1", React{"p-gone", "👍"}), CAT_DEV,
         unmarked, "refused: no post p-gone in room room on this device", "", ""},
        {"reaction to a post of another room", "room", envelope("x1", React{"p-bare", "👍"}),
         CAT_DEV, unmarked, "refused: no post p-bare in room room on this device", "", ""},
        {"agent reacts", "room", envelope("x1", React{"p-ann", "👍"}), BOB_AGENT, unmarked,
         "refused: only a person reacts; an agent's reaction is refused", "", ""},

        // read marks
        {"read mark of a message this device lacks", "room",
         envelope("s1", message::Seen{"unknown"}), BOB_DEV, unmarked, "Seen " + BOB + " unknown",
         "SELECT room, person, message_id FROM seen", "room|" + BOB + "|unknown"},
        {"agent sends seen", "room", envelope("s1", message::Seen{"p-ann"}), BOB_AGENT, unmarked,
         "refused: only a person sends seen; an agent's seen is refused", "", ""},

        // typing: no check, no write
        {"agent types", "room", envelope("t1", Typing{}), BOB_AGENT, unmarked,
         "Typing " + BOB_AGENT, "SELECT count(*) FROM messages", "5"},
        {"unaccepted device types", "room", envelope("t1", Typing{}), DAN_DEV, unmarked,
         "Typing " + DAN_DEV, "SELECT count(*) FROM messages", "5"},

        // resumes
        {"person resumes", "room", envelope("r1", Resume{}), BOB_DEV, unmarked, "Resumed r1",
         "SELECT room, id, at, author FROM resumes", "room|r1|1000|" + BOB_DEV},
        {"agent resumes", "room", envelope("r1", Resume{}), BOB_AGENT, unmarked,
         "refused: only a person sends resume; an agent's resume is refused", "", ""},

        // names
        {"owner renames, marked", "room", envelope("m1", room_named("Friday", "food")), ANN_DEV,
         marked, "RoomNamed Friday", "SELECT name, description FROM room_names WHERE room = 'room'",
         "Friday|food"},
        {"admin renames, marked", "room", envelope("m1", room_named("Friday")), CAT_DEV, marked,
         "RoomNamed Friday", "SELECT name, description FROM room_names WHERE room = 'room'",
         "Friday|NULL"},
        {"member renames, marked", "room", envelope("m1", room_named("Mine")), BOB_DEV, marked,
         "refused: only the room's owner and admins rename it", "", ""},
        {"owner renames, unmarked", "room", envelope("m1", room_named("Friday")), ANN_DEV, unmarked,
         "refused: a rename must come marked as a room change; this one did not", "", ""},
        {"member repeats the stored name, unmarked", "room", envelope("m1", room_named("Plans")),
         BOB_DEV, unmarked, "RoomNamed Plans",
         "SELECT name, description FROM room_names WHERE room = 'room'", "Plans|NULL"},
        {"same name with a new description counts as a rename", "room",
         envelope("m1", room_named("Plans", "new")), BOB_DEV, unmarked,
         "refused: a rename must come marked as a room change; this one did not", "", ""},
        {"name in a private chat, marked", "chat", envelope("m1", room_named("Us")), ANN_DEV,
         marked, "refused: a private chat has no name", "", ""},
        {"name in a private chat, unmarked", "chat", envelope("m1", room_named("Us")), ANN_DEV,
         unmarked, "refused: a private chat has no name", "", ""},
        {"marked name in a room whose roles are unknown", "bare", envelope("m1", room_named("B")),
         ANN_DEV, marked, "refused: this room's roles are not known yet", "", ""},
        {"own first name from the adder, unmarked", "fresh", envelope("m1", room_named("New")),
         ANN_DEV, unmarked, "RoomNamed New",
         "SELECT name, description FROM room_names WHERE room = 'fresh'", "New|NULL"},
        {"first name from another person, unmarked", "fresh", envelope("m1", room_named("New")),
         BOB_DEV, unmarked, "refused: a rename must come marked as a room change; this one did not",
         "", ""},
        {"agent names the room", "room", envelope("m1", room_named("Bots")), BOB_AGENT, marked,
         "refused: agents do not name rooms; a room's name comes only from a person's device", "",
         ""},

        // display names: the record is refused and noted, the message is applied
        {"profile with an unreadable record", "room",
         envelope("f1", Profile{{message::ProfileRecord{"not a record", "00"}}}), BOB_DEV, unmarked,
         "Profiles 0 1", "SELECT count(*) FROM profile_notes WHERE room = 'room'", "1"},
        {"agent states display names", "room",
         envelope("f1", Profile{{message::ProfileRecord{"x", "00"}}}), BOB_AGENT, unmarked,
         "refused: display names come only from a person's device; an agent's profile is "
         "refused",
         "", ""},

        // providers
        {"person states their agent's provider", "room",
         envelope("v1", Provider{BOB_AGENT, "ollama-local", "qwen", false}), BOB_DEV, unmarked,
         "ProviderStated " + BOB_AGENT + " ollama-local qwen inside",
         "SELECT room, identity, provider, model, outside, at FROM agent_providers",
         "room|" + BOB_AGENT + "|ollama-local|qwen|0|1000"},
        {"provider of another person's agent", "room",
         envelope("v1", Provider{ANN_AGENT, "anthropic", {}, true}), BOB_DEV, unmarked,
         "refused: " + BOB_DEV + " may not state the provider of another person's agent key " +
             ANN_AGENT,
         "", ""},
        {"provider of a device identity", "room",
         envelope("v1", Provider{BOB_DEV, "other", {}, true}), BOB_DEV, unmarked,
         "refused: " + BOB_DEV + " is not an agent key, so no provider can be stated for it", "",
         ""},
        {"provider of an agent outside the group", "room",
         envelope("v1", Provider{BOB_AGENT_AWAY, "other", {}, true}), BOB_DEV, unmarked,
         "refused: " + BOB_AGENT_AWAY +
             " is not a member of room room, so its provider is not stated here",
         "", ""},
        {"agent states a provider", "room", envelope("v1", Provider{BOB_AGENT, "other", {}, true}),
         BOB_AGENT, unmarked,
         "refused: a provider comes from a person's device; an agent key's provider is refused", "",
         ""},
    };
}

TEST(RoomsApply, EachKindFromAPermittedAndARefusedSender) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        World w;
        const std::string before = w.everything();
        auto result = w.apply(c.room, c.record, c.sender, c.marked);
        EXPECT_EQ(describe(result), c.outcome);
        if (c.query.empty()) {
            // A refusal writes nothing, even before the caller rolls back.
            EXPECT_FALSE(result);
            EXPECT_EQ(w.everything(), before);
            continue;
        }
        EXPECT_EQ(w.rows(c.query), c.stored);
        if (result && std::holds_alternative<Incoming::Posted>(*result)) {
            const auto &posted = std::get<Incoming::Posted>(*result).message;
            auto stored = store::message_in(w.conn(), c.room, posted.id);
            ASSERT_TRUE(stored && *stored);
            EXPECT_EQ(posted, **stored);
        }
    }
}

TEST(RoomsApply, EditsKeepTheFirstTextAndADeletionEndsThePost) {
    World w;
    ASSERT_EQ(
        describe(w.apply("room", envelope("e1", message::Edit{"p-bob", "second", {}}), BOB_DEV)),
        "Edited p-bob");
    ASSERT_EQ(
        describe(w.apply(
            "room",
            envelope("e2", message::Edit{"p-bob", "third", {message::Mention::of_person(ANN)}}),
            BOB_DEV)),
        "Edited p-bob");
    EXPECT_EQ(w.rows("SELECT text, first_text FROM messages WHERE id = 'p-bob'"),
              "third|hello from bob");
    EXPECT_EQ(w.rows("SELECT body FROM search WHERE message_id = 'p-bob'"), "third");
    EXPECT_EQ(w.rows("SELECT idx, person FROM mentions WHERE message_id = 'p-bob'"), "0|" + ANN);

    ASSERT_EQ(describe(w.apply("room", envelope("x1", message::React{"p-bob", "🎉"}), ANN_DEV)),
              "Reacted p-bob " + ANN + " 🎉");
    ASSERT_EQ(describe(w.apply("room", envelope("d1", message::Delete{"p-bob"}), BOB_DEV)),
              "Deleted p-bob");
    EXPECT_EQ(w.rows("SELECT text, first_text, deleted FROM messages WHERE id = 'p-bob'"), "||1");
    for (const char *t : {"reactions", "mentions", "search"})
        EXPECT_EQ(w.rows(std::string("SELECT count(*) FROM ") + t + " WHERE message_id = 'p-bob'"),
                  "0")
            << t;

    const std::string gone = "refused: no post p-bob in room room on this device";
    EXPECT_EQ(
        describe(w.apply("room", envelope("e3", message::Edit{"p-bob", "back", {}}), BOB_DEV)),
        gone);
    EXPECT_EQ(describe(w.apply("room", envelope("d2", message::Delete{"p-bob"}), BOB_DEV)), gone);
    EXPECT_EQ(describe(w.apply("room", envelope("x2", message::React{"p-bob", "👍"}), ANN_DEV)),
              gone);
}

// A room's messages read with their parts are the messages as read alone, each with the files
// and mentions that reading that one message gives: after posts with files and mentions, an edit
// that changes the mentions, a deletion, a post of an unaccepted device, and in other rooms.
TEST(RoomsApply, MessagesWithPartsMatchTheReadsOfEachMessage) {
    World w;
    const struct {
        std::string room;
        Envelope record;
        std::string sender;
        std::string outcome;
    } records[] = {
        {"room",
         envelope("f1", with_mentions(
                            with_files(post("two files"), {file_ref("a.txt"), file_ref("b.txt")}),
                            {Mention::of_person(ANN)})),
         BOB_DEV, "Posted f1"},
        {"room",
         envelope("f2", with_mentions(post("hi all"),
                                      {Mention::of_person(BOB), Mention::of_agent(BOB, AGENT_A)})),
         ANN_DEV, "Posted f2"},
        {"room", envelope("f3", with_files(post("one file"), {file_ref("c.txt")})), CAT_DEV,
         "Posted f3"},
        {"room",
         envelope("f4", with_mentions(with_files(post("from eve"), {file_ref("e.txt")}),
                                      {Mention::of_person(ANN)})),
         EVE_DEV, "Posted f4"},
        {"calm",
         envelope("f5", with_mentions(with_files(post("calm"), {file_ref("d.txt")}),
                                      {Mention::of_person(BOB)})),
         ANN_DEV, "Posted f5"},
        {"room", envelope("e1", message::Edit{"f2", "hi again", {Mention::of_person(CAT)}}),
         ANN_DEV, "Edited f2"},
        {"room", envelope("d1", message::Delete{"f3"}), CAT_DEV, "Deleted f3"},
    };
    for (const auto &r : records)
        ASSERT_EQ(describe(w.apply(r.room, r.record, r.sender)), r.outcome);

    const auto summary = [](const std::vector<store::MessageParts> &list) {
        std::string out;
        for (const auto &p : list) {
            out += p.message.id + " files=";
            for (const auto &f : p.files)
                out += f.name + ",";
            out += " mentions=";
            for (const auto &[index, m] : p.mentions)
                out += std::to_string(index) + ":" + m.person.substr(0, 1) + m.agent.value_or("") +
                       ",";
            out += "\n";
        }
        return out;
    };
    const struct {
        std::string room, summary;
    } rooms[] = {
        {"room", "p-agent files= mentions=\np-ann files= mentions=\np-bob files= mentions=\n"
                 "p-gone files= mentions=\nf1 files=a.txt,b.txt, mentions=0:a,\n"
                 "f2 files= mentions=0:c,\nf3 files= mentions=\nf4 files=e.txt, mentions=\n"},
        {"calm", "f5 files=d.txt, mentions=0:b,\n"},
        {"bare", "p-bare files= mentions=\n"},
        {"nowhere", ""},
    };
    for (const auto &c : rooms) {
        SCOPED_TRACE(c.room);
        auto parts = w.store.messages_with_parts(c.room);
        ASSERT_TRUE(parts) << parts.error().message();
        EXPECT_EQ(summary(*parts), c.summary);
        auto plain = w.store.messages(c.room);
        ASSERT_TRUE(plain);
        ASSERT_EQ(parts->size(), plain->size());
        for (std::size_t i = 0; i < plain->size(); ++i) {
            const auto &m = (*plain)[i];
            EXPECT_EQ((*parts)[i].message, m);
            EXPECT_EQ((*parts)[i].files, w.store.files(c.room, m.id).value()) << m.id;
            EXPECT_EQ((*parts)[i].mentions, w.store.mentions(c.room, m.id).value()) << m.id;
        }
        // The walk under it: the room's count first, then the same parts one by one.
        std::vector<std::size_t> counts;
        std::size_t seen = 0;
        auto walked = w.store.each_message_with_parts(
            c.room,
            [&](std::size_t n) {
                EXPECT_EQ(seen, 0u);
                counts.push_back(n);
            },
            [&](store::MessageParts &&p) {
                ASSERT_LT(seen, parts->size());
                EXPECT_EQ(p, (*parts)[seen]) << seen;
                ++seen;
            });
        ASSERT_TRUE(walked) << walked.error().message();
        EXPECT_EQ(counts, std::vector<std::size_t>{parts->size()});
        EXPECT_EQ(seen, parts->size());
    }
}

// An edit changes only the text row of its post in the search index, and a deletion removes
// every row of its post (text, attachments, kept files) with their links; no other post's rows
// change, and every row stays linked to its message exactly once.
TEST(RoomsApply, EditsAndDeletionsChangeOnlyTheirPostsSearchRows) {
    const auto kept = [](World &w, const std::string &id, const std::string &name,
                         const std::string &text) {
        w.run("INSERT INTO search (body, message_id, room, author, sent_at, file) "
              "SELECT ?1, id, room, author, sent_at, ?2 FROM messages WHERE id = ?3",
              text, name, id);
        w.run("INSERT INTO search_files (file_ref, message_id, search_rowid) VALUES (?1, ?2, ?3)",
              "ref-" + name, id, w.conn().last_insert_rowid());
    };
    const std::string dump = "SELECT ifnull(file, '-'), body FROM search WHERE message_id = ";
    const struct {
        std::string name;
        Envelope record;
        std::string sender;
        std::string target;
        std::string rows; // the target's rows afterwards
    } cases[] = {
        {"edit", envelope("e1", message::Edit{"p-bob", "changed", {}}), BOB_DEV, "p-bob",
         "-|changed;notes.txt|bob's notes;k.md|kept words"},
        {"edit of the agent's post", envelope("e1", message::Edit{"p-agent", "fixed", {}}), BOB_DEV,
         "p-agent", "-|fixed"},
        {"deletion", envelope("d1", message::Delete{"p-bob"}), BOB_DEV, "p-bob", ""},
        {"deletion of another post", envelope("d1", message::Delete{"p-ann"}), ANN_DEV, "p-ann",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        ASSERT_TRUE(store::insert_attachment(w.conn(), "p-bob", "room", BOB_DEV, 100, "notes.txt",
                                             std::string("bob's notes")));
        ASSERT_TRUE(store::insert_attachment(w.conn(), "p-ann", "room", ANN_DEV, 100, "plan.txt",
                                             std::string("ann's plan")));
        kept(w, "p-bob", "k.md", "kept words");
        kept(w, "p-ann", "a.md", "ann kept");
        const std::vector<std::string> ids = {"p-ann", "p-bob", "p-agent", "p-gone", "p-bare"};
        std::map<std::string, std::string> before;
        for (const auto &id : ids)
            before[id] = w.rows(dump + "'" + id + "' ORDER BY rowid");
        ASSERT_EQ(before["p-bob"], "-|hello from bob;notes.txt|bob's notes;k.md|kept words");

        ASSERT_TRUE(w.apply("room", c.record, c.sender)) << c.name;
        for (const auto &id : ids)
            EXPECT_EQ(w.rows(dump + "'" + id + "' ORDER BY rowid"),
                      id == c.target ? c.rows : before[id])
                << id;
        EXPECT_EQ(w.rows("SELECT count(*) FROM search WHERE rowid NOT IN (SELECT search_rowid "
                         "FROM search_rows UNION ALL SELECT search_rowid FROM search_files)"),
                  "0");
        EXPECT_EQ(w.rows("SELECT count(*) FROM (SELECT search_rowid FROM search_rows UNION ALL "
                         "SELECT search_rowid FROM search_files) WHERE search_rowid NOT IN "
                         "(SELECT rowid FROM search)"),
                  "0");
        EXPECT_EQ(w.rows("SELECT count(*) FROM search s JOIN search_rows l ON l.search_rowid = "
                         "s.rowid WHERE l.message_id IS NOT s.message_id"),
                  "0");
    }
}

TEST(RoomsApply, LaterMarksReplaceEarlierOnes) {
    World w;
    ASSERT_TRUE(w.apply("room", envelope("x1", message::React{"p-ann", "👍"}), BOB_DEV));
    ASSERT_TRUE(w.apply("room", envelope("x2", message::React{"p-ann", "🎉"}), BOB_DEV));
    EXPECT_EQ(w.rows("SELECT person, emoji FROM reactions WHERE message_id = 'p-ann'"), BOB + "|🎉");

    ASSERT_TRUE(w.apply("room", envelope("s1", message::Seen{"p-bob"}), BOB_DEV));
    ASSERT_TRUE(w.apply("room", envelope("s2", message::Seen{"p-ann"}), BOB_DEV));
    EXPECT_EQ(w.rows("SELECT person, message_id FROM seen WHERE room = 'room'"), BOB + "|p-ann");

    ASSERT_TRUE(w.apply("room", envelope("r1", message::Resume{}), BOB_DEV, false, 10));
    ASSERT_TRUE(w.apply("room", envelope("r1", message::Resume{}), ANN_DEV, false, 20));
    EXPECT_EQ(w.rows("SELECT id, at, author FROM resumes"), "r1|10|" + BOB_DEV);

    ASSERT_TRUE(w.apply("room",
                        envelope("v1", message::Provider{BOB_AGENT, "anthropic", "m1", true}),
                        BOB_DEV, false, 10));
    ASSERT_TRUE(w.apply("room", envelope("v2", message::Provider{BOB_AGENT, "other", {}, false}),
                        BOB_DEV, false, 20));
    EXPECT_EQ(w.rows("SELECT identity, provider, model, outside, at FROM agent_providers"),
              BOB_AGENT + "|other|NULL|0|20");
}

TEST(RoomsApply, ReviewedPostGoesToTheAgentFirstInLeafOrder) {
    World w;
    const std::string tablet = BOB + "/agent." + AGENT_A + ".tablet";
    w.members = {BOB_DEV, tablet, BOB_AGENT};
    auto r = w.apply("room", envelope("n1", reviewed(post("answer"), AGENT_A)), BOB_DEV);
    ASSERT_EQ(describe(r), "Posted n1");
    EXPECT_EQ(std::get<Incoming::Posted>(*r).message.author, tablet);
}

TEST(RoomsApply, ScreeningSeesTheShownNameTheTextAndTheFileNames) {
    World w;
    w.run("INSERT INTO person_keys (person, account_key, first_seen, nickname) "
          "VALUES (?1, x'01', 1, 'bob.b')",
          BOB);
    ASSERT_TRUE(w.apply(
        "room", envelope("n1", with_files(post("look"), {file_ref("a.txt"), file_ref("b.png")})),
        BOB_DEV));
    ASSERT_TRUE(w.apply("room", envelope("n2", post("no name")), CAT_DEV));
    ASSERT_TRUE(w.apply("calm", envelope("n3", post("not screened")), BOB_DEV));
    EXPECT_EQ(w.checked, (std::vector<std::vector<std::string>>{{"bob.b", "look", "a.txt", "b.png"},
                                                                {"no name"}}));
}

TEST(RoomsApply, ScreeningRoomWithoutACheckFailsInsteadOfPassing) {
    World w;
    auto r = rooms::apply_envelope_marked(
        w.conn(), "room", envelope("n1", post("hi")), BOB_DEV, false,
        [](std::string_view) { return true; },
        [](std::string_view, std::string_view) { return std::optional<std::string>{}; },
        [](std::string_view) { return true; }, 1, false, store::IncomingCheck{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), store::StoreError::Kind::Db);
    EXPECT_EQ(w.rows("SELECT count(*) FROM messages WHERE id = 'n1'"), "0");
}

message::Room with_head(message::Room r, std::uint64_t n) {
    message::RoleHead head;
    head.n = n;
    head.hash = std::string(64, 'a');
    head.effective = message::Effective{ANN, {}};
    head.keys = {{ANN, std::string(20, '1')}};
    r.roles = head;
    return r;
}

TEST(RoomsApply, NewcomerKeepsTheAddersHeadFromAnUnmarkedRename) {
    World w;
    // Not the device's first name: the adder's unmarked rename may not apply, but its head stays.
    w.run("INSERT INTO room_names (room, name) VALUES ('fresh', 'Old')");
    {
        auto sp = db::Savepoint::begin(w.conn(), "receive_entry");
        ASSERT_TRUE(sp);
        auto r = w.apply("fresh", envelope("m1", with_head(room_named("New"), 3)), ANN_DEV);
        EXPECT_EQ(describe(r), "HeadNoted");
        ASSERT_TRUE(sp->release());
    }
    EXPECT_EQ(w.rows("SELECT n, hash, owner, keys FROM role_confirm WHERE room = 'fresh'"),
              "3|" + std::string(64, 'a') + "|" + ANN + "|{\"" + ANN + "\":\"" +
                  std::string(20, '1') + "\"}");
    EXPECT_EQ(w.rows("SELECT name FROM room_names WHERE room = 'fresh'"), "Old");

    // The same record from anyone else is refused and, rolled back, leaves nothing.
    World v;
    v.run("INSERT INTO room_names (room, name) VALUES ('fresh', 'Old')");
    const std::string before = v.everything();
    {
        auto sp = db::Savepoint::begin(v.conn(), "receive_entry");
        ASSERT_TRUE(sp);
        auto r = v.apply("fresh", envelope("m1", with_head(room_named("New"), 3)), BOB_DEV);
        EXPECT_EQ(describe(r),
                  "refused: a rename must come marked as a room change; this one did not");
        sp->rollback();
    }
    EXPECT_EQ(v.everything(), before);
}

TEST(RoomsApply, HeadNumberPastTheStoredRangeIsRefused) {
    World w;
    auto r = w.apply("fresh", envelope("m1", with_head(room_named("New"), 1ull << 63)), ANN_DEV);
    EXPECT_EQ(describe(r), "refused: the stated role head 9223372036854775808 is past the numbers "
                           "a room's role chain can reach");
}

} // namespace
