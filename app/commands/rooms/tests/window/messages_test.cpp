// A room's history from the page: messages of three devices in a room made and joined through
// the core, agents' messages, the room's notes, a failed post, an agent's waiting post, and
// forgetting a failed post.
#include "app/commands/rooms/messages.h"
#include "app/commands/rooms/tests/window/room_world.h"
#include "core/files/keep.h"
#include "core/net/own_store.h"
#include "core/records/agent.h"
#include "core/rooms/outbox.h"
#include "core/rooms/repair.h"
#include "core/rooms/room_sync.h"
#include "core/store/messages.h"
#include "core/store/wallclock.h"
#include "desktop/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using namespace room_world;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// This identity and the next sit under kAPerson, so their posts count as this person's own
// ("mine"). The two differ only in their records: without a live record the author reads "my
// agent", with one it reads the agent's name.
const std::string kOwnGone = kAPerson + "/agent.0123456789ab.laptop"; // record deleted
const std::string kOwnLive = kAPerson + "/agent.bbbbbbbbbbbb.laptop"; // "Helper"
// An agent of the other person. No agent record is sealed for it in A's store, and its posts come
// out as "Bot bob" and not as mine.
const std::string kBsAgent = kBPerson + "/agent.cccccccccccc.desk";
// Milliseconds since the epoch. Seeded rows use T plus a small offset, so their order among
// themselves is fixed by the test and they sort after the posts made through the relay.
constexpr std::int64_t T = 1'800'000'000'000; // later than every real post

// Fixture for cases that fill a store, ask for the history through the page's own script bridge,
// and compare the JSON that comes back. The World is borrowed, not owned, so a case that changes
// the account's clients must put them back before it ends.
class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        w = &World::get();
        // A fatal failure in SetUp keeps the test body from running, so no case works on a world
        // that did not start.
        ASSERT_TRUE(w->failure().empty()) << w->failure();
    }
    World *w = nullptr;

    // The page's answer as the text the bridge carried, keys in their order.
    ordered listing(const std::string &room) {
        // The room id is pasted between single quotes without escaping, so it must hold no quote
        // or backslash. Stringifying inside the page fixes the order of the keys before the answer
        // travels back.
        auto text = w->app().script("return JSON.stringify(await window.__QUENDAL__.invoke("
                                    "'messages', {room: '" +
                                    room + "'}));");
        // ASSERT cannot be used in a function that returns a value, so a script error is recorded
        // here and the caller gets a null document, which fails its is_array or size check.
        EXPECT_TRUE(text) << text.error();
        if (!text)
            return {};
        // Two layers are undone: the outer parse turns the script's result into a plain string,
        // the inner one reads that string as the list. The inner one must be ordered_json, because
        // plain json sorts its keys and the checks on key order would mean nothing.
        return ordered::parse(json::parse(*text).get<std::string>());
    }
    // With a repeated id the later entry would replace the earlier one here, so duplicates have to
    // be caught on the list itself, not on this map.
    static std::map<std::string, ordered> by_id(const ordered &list) {
        std::map<std::string, ordered> out;
        for (const auto &e : list)
            out[e.at("id").get<std::string>()] = e;
        return out;
    }
    static std::vector<std::string> keys(const ordered &o) {
        std::vector<std::string> out;
        for (const auto &[k, v] : o.items())
            out.push_back(k);
        return out;
    }
    // Writes a message row straight into the store, past the relay, so that the id, time and
    // review mark can be chosen freely. The assertion inside returns only from this helper; the
    // calling test records the failure and goes on.
    void insert(store::Store &st, const std::string &room, const std::string &id,
                const std::string &author, std::int64_t at,
                std::optional<store::Review> review = std::nullopt) {
        store::Message m;
        m.id = id;
        m.room = room;
        m.author = author;
        // The kind follows from the shape of the author's identity, so a row can't claim to be a
        // person's while carrying an agent's address.
        m.author_kind =
            rooms::is_agent_identity(author) ? store::AuthorKind::Agent : store::AuthorKind::Person;
        m.sent_at = at;
        m.text = "said by " + id;
        m.review = review;
        ASSERT_TRUE(store::insert_message(st.conn(), m, {}));
    }
};

TEST_F(Messages, EveryKindOfEntryInTimeOrderFromThePage) {
    const std::string room = w->room_with("History", {"b.db", "c.db"});
    // B and C post through the relay; B deletes one of its posts.
    auto &b = w->dev("b.db");
    auto hi = b.post_with_mentions(room, "hi alice", {message::Mention::of_person(kAPerson)});
    ASSERT_TRUE(hi) << hi.error().message();
    auto doomed = b.post_with_mentions(room, "to be deleted", {});
    ASSERT_TRUE(doomed);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The delete is put into B's own store first; the sync below carries it to the relay. It names
    // the message by the id that the earlier post returned.
    ASSERT_TRUE(b.store().send_envelope(room, {message::new_id(), message::Delete{*doomed}}, now,
                                        [](const auto &) { return false; }));
    auto b_sync = b.sync_room(room);
    ASSERT_TRUE(b_sync) << b_sync.error().message();
    // A sync can succeed as a whole while single posts were refused, so the refused ones are
    // reported by their reasons.
    auto b_failed = b.store().failed(room);
    for (const auto &f : b_failed.value())
        ADD_FAILURE() << "failed: " << f.reason;
    auto carol = w->dev("c.db").post_with_mentions(room, "from carol",
                                                   {message::Mention::of_person(kBPerson)});
    ASSERT_TRUE(carol);

    // Chosen before the post and outside the lambda: the refused post returns an error instead of
    // an id, and the checks at the end still have to find its entry.
    std::string failed_id = message::new_id();
    // Assertions in this lambda leave only the lambda, not the test, so after a failure here the
    // later checks may fail as a consequence.
    w->with_a([&](net::Client &a) {
        // Has to come first: the posts of B and C must be in A's store before the update below can
        // mark C's row.
        auto a_sync = a.sync_room(room);
        ASSERT_TRUE(a_sync) << a_sync.error().message();
        for (const auto &u : a_sync->unreadable_entries)
            ADD_FAILURE() << "unreadable: " << u.second;
        auto &st = a.store();
        auto &conn = st.conn();
        // C's device waits for this person's acceptance of a new key; its post was screened.
        ASSERT_TRUE(st.mark_unaccepted_device(kC, kCPerson, Bytes(32, 7)));
        // The same post now has both reasons to be hidden. The checks below expect hiddenNewKey
        // true and hiddenSuspicious false, which shows that the unaccepted key takes precedence.
        ASSERT_TRUE(conn.run("UPDATE messages SET hidden_suspicious = 1 WHERE id = ?1", *carol));
        // Agents' posts with each review mark; one agent stated its provider.
        ASSERT_TRUE(st.seal_setting("agent.0123456789ab", json::parse(R"({"deleted": true})")));
        // The label is stored under this room's id. It is joined to the name for posts in the
        // room, giving "Helper · notes".
        ASSERT_TRUE(st.seal_setting("agent.bbbbbbbbbbbb",
                                    json::parse(R"({"name": "Helper", "rooms": {")" + room +
                                                R"(": {"label": "notes"}}})")));
        insert(st, room, "agent-reviewed", kOwnGone, T + 10, store::Review::Reviewed);
        insert(st, room, "agent-edited", kOwnLive, T + 11, store::Review::Edited);
        insert(st, room, "agent-auto", kBsAgent, T + 12, store::Review::Automatic);
        // Without a review mark on purpose: the page is expected to show it as "automatic", the
        // same word as for an explicit Automatic mark.
        insert(st, room, "agent-unmarked", kBsAgent, T + 13);
        // Only this identity gets a provider row; the other own agent's post must then say
        // "provider not stated yet".
        ASSERT_TRUE(conn.run("INSERT INTO agent_providers (room, identity, provider, model, "
                             "outside, at) VALUES (?1, ?2, 'anthropic', 'claude-x', 0, 1)",
                             room, kOwnGone));
        // The room's notes: repairs leaving out 0, 1 and 2 devices, an unreadable entry, a
        // refused display-name record and a resume mark, some at the same time as a message.
        wallclock::set_clock_for_tests([] { return T + 20; });
        // note_repair_in takes no time, so the clock is pinned to T + 20 around the three calls.
        // The first number ends up in the entry's id, as in "repair-100", and the list holds the
        // devices left out.
        ASSERT_TRUE(rooms::note_repair_in(conn, room, 100, 90, std::vector<std::string>{}, kB));
        ASSERT_TRUE(rooms::note_repair_in(conn, room, 101, 90, std::vector<std::string>{kB}, kB));
        ASSERT_TRUE(
            rooms::note_repair_in(conn, room, 102, 90, std::vector<std::string>{kB, kC}, kB));
        // An empty function takes the pinned clock away again; otherwise the fixed time would stay
        // in force for whatever runs next.
        wallclock::set_clock_for_tests({});
        ASSERT_TRUE(conn.run("INSERT INTO unreadable (room, seq, reason, at) VALUES "
                             "(?1, 5, 'bad bytes', ?2)",
                             room, T + 20));
        ASSERT_TRUE(conn.run("INSERT INTO profile_notes (room, person, reason, at) VALUES "
                             "(?1, ?2, 'the signature does not check', ?3)",
                             room, kBPerson, T + 20));
        // Shares the time T + 20 with the notes, and its id of zeros sorts before all their
        // prefixes, so the tie between a message and notes is tested too.
        insert(st, room, std::string(32, '0'), kB, T + 20);
        ASSERT_TRUE(store::add_resume_in(conn, room, "r1", T + 30, kB));
        // A post the relay refuses, with a file and a mention.
        json next = {{"op", "send"}, {"reply", {{"refused", "too loud"}}}};
        ASSERT_TRUE(a.request("testNext", next));
        message::FileRef file{"notes.md", "text/plain",         6,
                              "ref-loud", std::string(64, '1'), std::string(64, '2')};
        // The refusal comes back as an error, yet the post stays in the store under the given id
        // and is listed as "failed" with the relay's words as its reason.
        auto refused = a.post_full(failed_id, room, "loud", std::nullopt, {file},
                                   {message::Mention::of_person(kBPerson)}, std::nullopt);
        ASSERT_FALSE(refused);
    });

    // One of this person's agents has a post waiting for its posting limit.
    test_support::TempDir agent_dir;
    {
        // The agent has a store of its own, apart from A's, so the listing has to gather its
        // waiting post from the agent's client.
        auto st = store::Store::open(agent_dir / "agent.db", test_support::key(), false);
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->create_identity(kOwnLive));
        ASSERT_TRUE(st->create_room(room, "History"));
        ASSERT_TRUE(st->send_message_with_mentions(room, "waiting1", "later", {}, 1,
                                                   [](const auto &) { return false; }));
        // The outbox holds just the one post, so no WHERE is needed. The waiting entry takes this
        // time, T + 40, as its "at", not the time the post was queued.
        ASSERT_TRUE(st->conn().run("UPDATE outbox SET waiting_until = ?1", T + 40));
        auto c = net::Client::make(std::move(*st), w->relay().base(), net::own_store_services());
        ASSERT_TRUE(c);
        auto &account = *w->app().shell().state->account;
        // The lock covers only the change to the map and ends with the block, because the page's
        // command needs the same account.
        std::lock_guard lock(account.mutex);
        // The key is the agent's id alone, the part of kOwnLive between "agent." and the device
        // name.
        account.inner.agent_clients.emplace("bbbbbbbbbbbb", std::move(*c));
    }

    const ordered list = listing(room);
    auto &account = *w->app().shell().state->account;
    {
        std::lock_guard lock(account.mutex);
        // The client keeps its database in agent_dir, which goes away with this test, and the
        // account is shared with the other cases, so the client must be dropped here.
        account.inner.agent_clients.clear();
    }
    ASSERT_TRUE(list.is_array());
    // The comparison is strict in both parts, so two neighbours with equal time and id fail as
    // well: an entry listed twice would be noticed.
    for (std::size_t i = 1; i < list.size(); ++i) {
        const auto &p = list[i - 1], &q = list[i];
        EXPECT_TRUE(p["at"] < q["at"] || (p["at"] == q["at"] && p["id"] < q["id"]))
            << p["id"] << " before " << q["id"];
    }
    auto e = by_id(list);
    EXPECT_FALSE(e.contains(*doomed)) << "a deleted message is not listed";

    // B's post: every key in its order, the absent ones left out; the mention is this person.
    const auto &post = e.at(*hi);
    // Optional keys such as agentWord, providerWords and failedReason must be left out entirely
    // for a person's sent post, not given as null.
    EXPECT_EQ(keys(post),
              (std::vector<std::string>{"id", "kind", "author", "authorNickname", "text", "at",
                                        "mine", "hiddenNewKey", "hiddenSuspicious", "files",
                                        "mentions", "delivery"}));
    EXPECT_EQ(post["author"], "bob");
    EXPECT_EQ(post["text"], "hi alice");
    EXPECT_EQ(post["mine"], false);
    EXPECT_EQ(post["delivery"], "sent");
    // Comparing the dumped text fixes the key order too. A mention of oneself has no nickname key,
    // unlike the mention of bob in the failed post below.
    EXPECT_EQ(post["mentions"].dump(), R"([{"index":0,"name":"Alice","me":true}])");

    // C's post is hidden for the new key: no text, files or mentions, not marked suspicious.
    const auto &hidden = e.at(*carol);
    EXPECT_EQ(hidden["text"], "");
    EXPECT_EQ(hidden["hiddenNewKey"], true);
    EXPECT_EQ(hidden["hiddenSuspicious"], false);
    EXPECT_TRUE(hidden["files"].empty());
    EXPECT_TRUE(hidden["mentions"].empty());

    // Agents.
    EXPECT_EQ(e.at("agent-reviewed")["author"], "my agent");
    EXPECT_EQ(e.at("agent-reviewed")["mine"], true);
    EXPECT_EQ(e.at("agent-reviewed")["agentWord"], "reviewed");
    EXPECT_EQ(e.at("agent-reviewed")["providerWords"], "Anthropic · claude-x");
    EXPECT_EQ(e.at("agent-edited")["author"], "Helper · notes");
    EXPECT_EQ(e.at("agent-edited")["agentWord"], "edited");
    EXPECT_EQ(e.at("agent-edited")["providerWords"], "provider not stated yet");
    EXPECT_EQ(e.at("agent-auto")["author"], "Bot bob");
    EXPECT_EQ(e.at("agent-auto")["mine"], false);
    EXPECT_EQ(e.at("agent-auto")["agentWord"], "automatic");
    EXPECT_EQ(e.at("agent-unmarked")["agentWord"], "automatic");
    EXPECT_FALSE(post.contains("agentWord"));

    // Notes.
    EXPECT_EQ(e.at("repair-100")["text"], "Room repaired");
    EXPECT_EQ(e.at("repair-101")["text"], "Room repaired; bob's desk was left out");
    EXPECT_EQ(e.at("repair-102")["text"], "Room repaired; bob's desk, carol's pc were left out");
    EXPECT_EQ(e.at("unreadable-5")["text"], "A message here could not be read: bad bytes");
    EXPECT_EQ(e.at("name-0")["text"],
              "A name change from bob could not be checked: the signature does not check");
    EXPECT_EQ(e.at("resume-r1")["text"],
              "bob let the agents go on; they will answer the next message");
    // Notes have the shape of a message, without authorNickname, so the page can read the same
    // fields from both.
    EXPECT_EQ(
        keys(e.at("repair-100")),
        (std::vector<std::string>{"id", "kind", "author", "text", "at", "mine", "hiddenNewKey",
                                  "hiddenSuspicious", "files", "mentions", "delivery"}));
    EXPECT_EQ(e.at("repair-100")["delivery"], "sent");
    // Equal times order by id as bytes: hex digits, then "name-", "repair-", "unreadable-".
    std::vector<std::string> at_once;
    // Picks out the six entries that share T + 20, where only the id decides. The first characters
    // run '0', 'n', 'r', 'u', in rising byte order.
    for (const auto &x : list)
        if (x["at"] == T + 20)
            at_once.push_back(x["id"]);
    EXPECT_EQ(at_once, (std::vector<std::string>{std::string(32, '0'), "name-0", "repair-100",
                                                 "repair-101", "repair-102", "unreadable-5"}));

    // The failed post with its reason, file and mention; the waiting agent post.
    const auto &failed = e.at(failed_id);
    EXPECT_EQ(failed["delivery"], "failed");
    EXPECT_EQ(failed["failedReason"], "too loud");
    EXPECT_EQ(failed["mine"], true);
    // The file's bytes were never stored, hence the state "missing". Its kind is "md" although the
    // reference gives the type text/plain.
    EXPECT_EQ(failed["files"].dump(),
              R"([{"index":0,"name":"notes.md","size":6,"kind":"md","state":"missing"}])");
    EXPECT_EQ(failed["mentions"].dump(),
              R"([{"index":0,"name":"bob","nickname":"bob","me":false}])");
    const auto &waiting = e.at("waiting-waiting1");
    EXPECT_EQ(waiting["kind"], "waiting");
    // Just the name here, without the room label that the agent's listed post carries; the text
    // "later" is held back as well.
    EXPECT_EQ(waiting["author"], "Helper");
    EXPECT_EQ(waiting["at"], T + 40);
    EXPECT_EQ(waiting["text"], "");
}

// Puts a client whose store never got an identity in place of A's, lists, and puts A's back. The
// message is by A's own device and mentions A's person, so both would count as A's if the answer
// came from anything but the store's identity.
TEST_F(Messages, WithoutAnIdentityNothingIsMine) {
    test_support::TempDir dir;
    auto st = store::Store::open(dir / "bare.db", test_support::key(), false);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->conn().run("INSERT INTO rooms (id, name) VALUES ('r', 'r')"));
    insert(*st, "r", "m1", kA, 1);
    ASSERT_TRUE(
        store::insert_mentions(st->conn(), "r", "m1", {message::Mention::of_person(kAPerson)}));
    // Nothing in this case syncs, so the address needs no server behind it; the listing is read
    // from the store.
    auto bare = net::Client::make(std::move(*st), "http://127.0.0.1:1");
    ASSERT_TRUE(bare);
    auto &account = *w->app().shell().state->account;
    std::optional<net::Client> kept;
    {
        std::lock_guard lock(account.mutex);
        // A's real client is parked here while the bare one answers. Each swap holds the account's
        // mutex, and the listing between them runs without it.
        kept.emplace(std::move(*account.inner.client));
        account.inner.client.emplace(std::move(*bare));
    }
    const ordered list = listing("r");
    {
        std::lock_guard lock(account.mutex);
        // Comes before any fatal assertion on the list, so a wrong answer can't leave the bare
        // client in the shared account. It also drops that client before its temporary directory
        // ends.
        account.inner.client.emplace(std::move(*kept));
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["mine"], false);
    EXPECT_EQ(list[0]["mentions"][0]["me"], false);
}

// Tries three posts that must be refused, proves that nothing was changed by them, then forgets
// the failed post and checks that its rows, and no others, are gone.
TEST_F(Messages, ForgetFailedPostRemovesOnlyThisDevicesRefusedPost) {
    const std::string room = w->room_with("Forget", {"b.db"});
    const std::string other = w->room_with("Other", {});
    auto theirs = w->dev("b.db").post_with_mentions(room, "bob's", {});
    ASSERT_TRUE(theirs);
    std::string sent, failed = message::new_id();
    w->with_a([&](net::Client &a) {
        auto s = a.post_with_mentions(room, "mine, sent", {});
        ASSERT_TRUE(s);
        sent = *s;
        // Brings B's post into A's store, so that it is refused for whose it is and not merely
        // because its id is unknown.
        ASSERT_TRUE(a.sync_room(room));
        ASSERT_TRUE(a.request("testNext", json{{"op", "send"}, {"reply", {{"refused", "no"}}}}));
        // With a file, a mention and text, the failed post leaves rows in all four counted tables,
        // so each part of the removal can be seen.
        message::FileRef file{"a.txt",      "text/plain",         1,
                              "ref-forget", std::string(64, '1'), std::string(64, '2')};
        ASSERT_FALSE(a.post_full(failed, room, "searchable words", std::nullopt, {file},
                                 {message::Mention::of_person(kBPerson)}, std::nullopt));
    });
    // Counts whole tables, not one room's rows, so a removal that reached into another room would
    // show as well.
    auto rows = [&] {
        return std::vector<std::int64_t>{w->count("SELECT count(*) FROM messages"),
                                         w->count("SELECT count(*) FROM message_files"),
                                         w->count("SELECT count(*) FROM mentions"),
                                         w->count("SELECT count(*) FROM search")};
    };
    const auto before = rows();
    // Starts the count of "changed" events afresh, so the posts made above don't enter into the
    // checks.
    w->count_changed();
    // In turn: this person's post that was sent, another person's post, and the right failed id
    // with the wrong room.
    for (const auto &[r, id] : {std::pair{room, sent}, {room, *theirs}, {other, failed}}) {
        auto answer = w->call("forget_failed_post", {{"room", r}, {"id", id}});
        EXPECT_FALSE(answer.ok) << id;
    }
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(w->changed(), 0);
    auto answer = w->call("forget_failed_post", {{"room", room}, {"id", failed}});
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    const auto after = rows();
    EXPECT_EQ(after[0], before[0] - 1);
    EXPECT_EQ(after[1], before[1] - 1);
    EXPECT_EQ(after[2], before[2] - 1);
    // Only a decrease is required, since the number of search rows for one post is not something
    // this test fixes.
    EXPECT_LT(after[3], before[3]);
    EXPECT_EQ(w->changed(), 1);
}

} // namespace

namespace {

// The page's answer to `messages` with window arguments (an object), or the rejection's text.
ordered window_listing(room_world::World &w, const json &args) {
    // Dumped JSON is also a valid script literal, so the arguments need no quoting. A rejection is
    // caught in the page and returned as {failed: text}, so refusals can be compared like any
    // other answer.
    auto text = w.app().script(
        "try { return JSON.stringify(await window.__QUENDAL__.invoke('messages', " + args.dump() +
        ")); } catch (e) { return JSON.stringify({ failed: String(e.message ?? e) }); }");
    EXPECT_TRUE(text) << text.error();
    if (!text)
        return {};
    return ordered::parse(json::parse(*text).get<std::string>());
}

// Takes the full listing as the reference and cuts the expected slice out of it for each window,
// so entries are compared whole and the notes between messages are covered as well.
TEST_F(Messages, AWindowIsTheSliceOfTheWholeListBetweenItsEnds) {
    const std::string room = w->room_with("Windows", {"b.db"});
    w->with_a([&](net::Client &a) {
        auto &st = a.store();
        // Gives w00 to w29 at T + 100 to T + 129, one millisecond apart, so the number in an id
        // also tells its place.
        for (int i = 0; i < 30; ++i) {
            char id[8];
            std::snprintf(id, sizeof id, "w%02d", i);
            insert(st, room, id, kB, T + 100 + i);
        }
        ASSERT_TRUE(st.conn().run("UPDATE messages SET deleted = 1 WHERE id = 'w20'"));
        // Notes before every message, among them (at the same time as w10: by id, first) and
        // after every message.
        ASSERT_TRUE(store::add_resume_in(st.conn(), room, "early", T + 50, kB));
        // T + 110 is the time of w10, and "resume-mid" sorts before "w10" as text, so this note
        // stands right between w09 and w10.
        ASSERT_TRUE(store::add_resume_in(st.conn(), room, "mid", T + 110, kB));
        ASSERT_TRUE(store::add_resume_in(st.conn(), room, "late", T + 500, kB));
    });
    const ordered whole = listing(room);
    ASSERT_TRUE(whole.is_array());
    auto place = [&](const std::string &id) {
        for (std::size_t i = 0; i < whole.size(); ++i)
            if (whole[i]["id"] == id)
                return i;
        ADD_FAILURE() << id << " is not listed";
        return whole.size();
    };
    // The oldest message is looked up in the list instead of being taken to be w00; the notes in
    // front of it are skipped.
    const std::size_t first_post = [&] {
        for (std::size_t i = 0; i < whole.size(); ++i)
            if (whole[i]["kind"] == "message")
                return i;
        return whole.size();
    }();
    struct Case {
        json args;
        std::string first, last; // the window's first and last message
        bool older, newer;
    };
    const std::string oldest = whole[first_post]["id"];
    // The count covers messages only, not notes or deleted posts: four around w21 are w18, w19,
    // w21 and w22. An unknown id given as "around" falls back to the newest messages, w28 and w29,
    // while the same id as "before" is refused further down.
    const std::vector<Case> cases = {
        {{{"count", 5}}, "w25", "w29", true, false},
        {{{"count", 3}, {"before", "w10"}}, "w07", "w09", true, true},
        {{{"count", 3}, {"from", "w10"}}, "w10", "w12", true, true},
        {{{"count", 4}, {"around", "w21"}}, "w18", "w22", true, true}, // w20 deleted
        {{{"count", 500}, {"around", oldest}}, oldest, "w29", false, false},
        {{{"count", 2}, {"around", "gone"}}, "w28", "w29", true, false},
    };
    // Copied, because the room is added to the arguments.
    for (auto c : cases) {
        c.args["room"] = room;
        const ordered got = window_listing(*w, c.args);
        ASSERT_TRUE(got.is_object()) << got.dump();
        EXPECT_EQ(keys(got), (std::vector<std::string>{"entries", "older", "newer"}));
        EXPECT_EQ(got["older"], c.older) << c.args.dump();
        EXPECT_EQ(got["newer"], c.newer) << c.args.dump();
        // The notes before the first message come only when nothing is older, those after the
        // last only when nothing is newer; a window before a message reaches up to it.
        const std::size_t from = c.older ? place(c.first) : 0;
        // Before w10 the slice runs from w07 up to w10's place, which takes in "resume-mid"; from
        // w10 it starts at w10 itself. Two windows that meet at w10 thus give the note exactly
        // once.
        const std::size_t to = !c.newer                    ? whole.size()
                               : c.args.contains("before") ? place(c.args["before"])
                                                           : place(c.last) + 1;
        ordered expected = ordered::array();
        for (std::size_t i = from; i < to; ++i)
            expected.push_back(whole[i]);
        EXPECT_EQ(got["entries"], expected) << c.args.dump();
    }
    // Three messages from w09 are w09, w10 and w11; the note comes in second place without using
    // up the count.
    const ordered mid = window_listing(*w, {{"room", room}, {"count", 3}, {"from", "w09"}});
    EXPECT_EQ(mid["entries"][1]["id"], "resume-mid");
    const ordered up_to = window_listing(*w, {{"room", room}, {"count", 1}, {"before", "w10"}});
    EXPECT_EQ(up_to["entries"].back()["id"], "resume-mid");
    const ordered down_to = window_listing(*w, {{"room", room}, {"count", 1}, {"from", "w10"}});
    EXPECT_EQ(down_to["entries"].front()["id"], "w10");

    const std::vector<std::pair<json, std::string>> refused = {
        {{{"count", 0}}, "a window holds from 1 to 500 messages, not 0"},
        {{{"count", 501}}, "a window holds from 1 to 500 messages, not 501"},
        {{{"before", "w10"}}, "a window of messages needs a count"},
        {{{"count", 3}, {"before", "w10"}, {"around", "w10"}},
         "a window of messages is before, from or around one message, not more"},
        {{{"count", 3}, {"before", "gone"}},
         "the messages could not be read: refused: the message gone is not in this room"},
    };
    // If a window came back instead of a refusal, there is no "failed" key, the default empty text
    // is used, and the comparison fails with the answer printed.
    for (auto [args, text] : refused) {
        args["room"] = room;
        const ordered got = window_listing(*w, args);
        EXPECT_EQ(got.value("failed", std::string()), text) << args.dump() << " " << got.dump();
    }
    // Without a count the whole history comes as before, nulls included.
    EXPECT_EQ(window_listing(*w, {{"room", room}, {"count", nullptr}, {"before", nullptr}}), whole);
}

} // namespace
