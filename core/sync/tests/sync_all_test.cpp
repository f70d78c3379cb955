// Sync passes through the stand-in relay: alice owns rooms that bob joins, carol's store has no
// account key, and one agent of alice's. Each device is a SQLCipher file whose client stays
// connected for the whole test; carol's client also makes the test requests that count and
// script the relay, so that they leave the other clients' notice queues alone.
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/message.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"
#include "core/store/store.h"
#include "core/testing/people.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::RelayProcess;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;
using net::Notice;

using test_support::kAlice;
using test_support::kAlicePerson;
// An identity in these tests is a person id, a slash and a device name. The agent's identity keeps
// alice's person id and puts "agent.", twelve hex digits and a name after the slash.
const std::string kBob = std::string(32, 'b') + "/desk";
const std::string kCarol = std::string(32, 'c') + "/pc";
const std::string kAgent = kAlicePerson + "/agent.0123456789ab.laptop";

json::Sorted json_of(std::string_view text) {
    return json::Sorted::parse(text);
}

// A "new" notice carries the position after the newest entry. A device whose read position equals
// upTo is therefore up to date, and one whose position is lower has something to read.
json::Sorted fresh(const std::string &room, std::uint64_t up_to) {
    return {{"t", "new"}, {"room", room}, {"upTo", up_to}};
}
json::Sorted about(const std::string &kind, const std::string &room) {
    return {{"t", kind}, {"room", room}};
}
json::Sorted rejoin(const std::string &room, const std::string &identity) {
    return {{"t", "rejoin"}, {"room", room}, {"identity", identity}};
}

// Copies the queue into a vector so that it can be compared with the result of as_notices, order
// included.
std::vector<Notice> queued(const net::Client &c) {
    return {c.notices().begin(), c.notices().end()};
}

// Turns frames into parsed notices, so that tests compare what the client makes of a frame and not
// its JSON text. A frame that does not parse fails the test and is left out, which makes the
// result shorter than the input.
std::vector<Notice> as_notices(const std::vector<json::Sorted> &frames) {
    std::vector<Notice> out;
    for (const auto &f : frames) {
        auto n = net::notice(f);
        EXPECT_TRUE(n) << n.error();
        if (n)
            out.push_back(std::move(*n));
    }
    return out;
}

class SyncPass : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<RelayProcess> relay;
    // The map sorts by file name, and SetUp relies on that order when the account keys are made.
    // Renaming a file can change which of alice's two stores comes first.
    const std::map<std::string, std::string> identity_of{
        {"a.db", kAlice}, {"b.db", kBob}, {"c.db", kCarol}, {"g.db", kAgent}};
    relay_devices::Keys keys;
    std::map<std::string, Bytes> signature_keys;
    // A slot is filled on the first call of client() and kept until TearDown. References to a
    // client stay good for the whole test body, because map nodes do not move when other files are
    // added.
    std::map<std::string, std::optional<net::Client>> clients;
    std::string room;

    void SetUp() override {
        // a.db comes before g.db: alice's agent takes her account key; carol has none.
        keys = relay_devices::make(dir.path(), identity_of, {"c.db"});
        signature_keys = keys.signature;
        // Pins the other people's account keys in alice's and bob's stores, in place of directory
        // look-ups. The stores of carol and the agent are not in the list.
        relay_devices::pin_others(dir.path(), identity_of, keys, {"a.db", "b.db"});
        relay = relay_devices::start_relay(keys);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can take a
        // running relay for granted.
        ASSERT_NE(relay->port(), 0) << "the relay did not start";

        // This also connects alice's client, so each test starts with her online and holding one
        // room that she owns.
        auto made = client("a.db").create_room("Plans");
        ASSERT_TRUE(made) << made.error().message();
        room = *made;
    }
    // Closes the clients while the relay process and the directory with their store files still
    // exist.
    void TearDown() override { clients.clear(); }

    // The device's client, made and connected on first use.
    net::Client &client(const std::string &file) {
        auto &slot = clients[file];
        if (slot)
            return *slot;
        if (auto c = relay_devices::connect(dir / file, relay->base(), keys))
            slot.emplace(std::move(*c));
        return *slot;
    }

    // Returns the "ok" value of a test request. A request that fails is recorded as a test failure
    // and gives an empty value; an answer with an "err" is recorded too, but its ok_value is still
    // returned.
    json::Sorted ask(net::Client &c, const std::string &op, json::Sorted body) {
        auto reply = c.request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply)
            return {};
        EXPECT_FALSE(reply->err) << *reply->err;
        return reply->ok_value;
    }
    // How many requests of the op the relay has had from anyone.
    std::uint64_t count(const std::string &op) {
        // The number carries on from earlier steps of the test, so callers take one reading before
        // the act and compare the difference or an offset.
        return ask(client("c.db"), "testCount", {{"op", op}}).get<std::uint64_t>();
    }
    // The reply answers the next request of that op, whichever client sends it, and is used once.
    // No other client may send the same op between this call and the request that is meant to meet
    // it.
    void script(const std::string &op, json::Sorted reply) {
        ask(client("c.db"), "testNext", {{"op", op}, {"reply", std::move(reply)}});
    }
    // The relay sends the frames to the client, which has queued them when the reply comes.
    void push(net::Client &c, const std::vector<json::Sorted> &frames) {
        // The request goes out on the receiving client's own connection, because the relay pushes
        // the frames to the client that asks.
        ask(c, "testPush", {{"frames", frames}});
    }

    // Runs `hook` once, when the client's pass reaches the settle step (its first clock read).
    void at_settle(net::Client &c, std::function<void()> hook) {
        net::Timing t;
        t.request = 10s;
        // The flag lives in the closure, hence mutable. After the hook has run, the clock stays
        // installed and behaves as the plain steady clock, so later passes of the same client are
        // not affected.
        t.clock = [hook = std::move(hook), done = false]() mutable {
            if (!done) {
                // Set before the hook runs, so that a clock read reached from inside the hook
                // cannot start it a second time.
                done = true;
                hook();
            }
            return std::chrono::steady_clock::now();
        };
        c.set_timing(t);
    }

    // For passes that should succeed. An error is recorded as a test failure and replaced by an
    // empty report, so a test that expects an error calls sync_all itself.
    net::SyncReport pass(const std::string &file) {
        auto r = client(file).sync_all();
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(net::SyncReport{});
    }

    // alice adds bob's device to the room; bob joins from the Welcome and trusts the roles.
    void add_bob() {
        auto &a = client("a.db");
        auto &b = client("b.db");
        auto kp = b.store().key_package();
        ASSERT_TRUE(kp) << kp.error().message();
        const auto now = *net::now_ms();
        // This puts the key change in alice's outbox and sends nothing yet. The sync_room below
        // carries it to the relay, and its count of one Welcome shows that the relay took the
        // change.
        auto change =
            a.store().send_change(room, message::new_id(), std::vector<Bytes>{*kp}, {}, now);
        ASSERT_TRUE(change) << change.error().message();
        auto synced = a.sync_room(room);
        ASSERT_TRUE(synced) << synced.error().message();
        ASSERT_EQ(synced->welcomes_delivered, 1u);
        relay_devices::join_pushed_welcome(b, room);
        // The name message also states the roles. Bob needs it because the Welcome alone does not
        // make him trust them, and he reads it at his next sync.
        auto named = relay_devices::named_with_roles(a.store(), room, "Plans");
        ASSERT_TRUE(named);
        // Dated one millisecond after the key change, so that the two do not share a time.
        ASSERT_TRUE(a.store().send_envelope(room, {message::new_id(), *named}, now + 1,
                                            [](const auto &) { return false; }));
        ASSERT_TRUE(a.sync_room(room));
    }
};

// A pass reads alice's one room once, and the notices may earn it one more read. If her position
// is 2, notices with upTo 7 and 9 together add one read and not two, upTo 2 adds none and upTo 3
// adds one. In each case the notices are used up, also those for a room she does not hold.
TEST_F(SyncPass, TheNoticeTableDecidesWhichRoomsAreSyncedAgain) {
    auto &a = client("a.db");
    // Brings the read position to the end of the room before it is noted. The relay gets no new
    // entries during the test, so the cases can share one value of it.
    pass("a.db");
    const auto at = *a.store().next_seq(room);
    struct Case {
        std::string what;
        std::vector<json::Sorted> frames;
        // Reads beyond the one that a pass makes for the room anyway.
        std::uint64_t extra_reads;
    };
    const std::vector<Case> cases = {
        {"two new notices for the room", {fresh(room, at + 5), fresh(room, at + 7)}, 1},
        {"upTo at the read position", {fresh(room, at)}, 0},
        {"upTo one above the read position", {fresh(room, at + 1)}, 1},
        {"removals, without a position test", {about("removals", room)}, 1},
        {"new and removals together", {about("removals", room), fresh(room, at + 1)}, 1},
        {"a room this device does not hold",
         {fresh("elsewhere", 9), about("removals", "elsewhere")},
         0},
    };
    for (const auto &c : cases) {
        push(a, c.frames);
        // Taken after the push and just before the pass, so that the difference holds the reads of
        // this pass alone.
        const auto reads = count("read");
        auto r = a.sync_all();
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ(count("read") - reads, 1 + c.extra_reads) << c.what;
        EXPECT_TRUE(a.notices().empty()) << c.what;
    }
}

// A "deleted" notice is acted on and still kept, unlike the notices in the table test. The store
// gets its mark during the pass, and the shell then finds both notices in the order they came.
TEST_F(SyncPass, ADeletedNoticeMarksTheRoomAndStaysForTheShell) {
    auto &a = client("a.db");
    push(a, {about("deleted", room), about("deleted", "never-held")});
    auto r = pass("a.db");
    EXPECT_TRUE(r.room_failures.empty());
    EXPECT_TRUE(*a.store().room_deleted(room));
    EXPECT_TRUE(*a.store().room_deleted("never-held")) << "marked whether or not it is held";
    EXPECT_EQ(queued(a), as_notices({about("deleted", room), about("deleted", "never-held")}));

    a.take_notices_settling(); // the shell took them
    const auto reads = count("read");
    pass("a.db");
    EXPECT_EQ(count("read"), reads) << "a deleted room is not synced";
}

// Here the relay itself deletes the room, where the test above pushed a made-up notice. Bob's pass
// must end well and without a listed failure, with the room marked in his store and a single
// notice left for his shell.
TEST_F(SyncPass, ARoomItsOwnerDeletesIsMarkedOnTheMembersDevices) {
    add_bob();
    auto &b = client("b.db");
    pass("b.db");
    // Clears what came while bob was added, so that the comparison at the end sees the deletion
    // alone.
    b.take_notices_settling();
    ask(client("a.db"), "testDelete", {{"room", room}});

    auto r = pass("b.db");
    EXPECT_TRUE(r.room_failures.empty());
    EXPECT_TRUE(*b.store().room_deleted(room));
    // The notice may still be waiting on the connection when the pass ends, so it is taken into
    // the queue before the comparison.
    b.drain_incoming();
    EXPECT_EQ(queued(b), as_notices({about("deleted", room)}));
}

// The text of a refusal decides its effect: a resting room is listed and stays live, an owner's
// deletion marks the room deleted, and the two membership texts mark it left. Each round adds a
// room and may lose one, so the live rooms number 2, 3, 3 and 3, and the pass has others to sync
// each time.
TEST_F(SyncPass, RoomsTheRelayRefusesAreListedOrMarkedAndTheOthersStillSync) {
    auto &a = client("a.db");
    struct Case {
        std::string refusal;
        // Exactly one of the three holds in each case: a room marked deleted or left is not listed
        // as a failure as well.
        bool listed, deleted, left;
    };
    const std::vector<Case> cases = {
        {"the room is resting", true, false, false},
        {"this room was deleted by its owner", false, true, false},
        {"removed from this room", false, false, true},
        {"not a member of this room", false, false, true},
    };
    for (const auto &c : cases) {
        // Rooms are synced in the order they were added: the refusal meets the first live one.
        ASSERT_TRUE(a.create_room("Later")) << c.refusal;
        std::vector<std::string> live;
        const auto rooms = a.store().rooms();
        ASSERT_TRUE(rooms);
        // Rooms that an earlier case marked are no longer synced. They must be left out, or the
        // target and the expected number of reads would be wrong.
        for (const auto &r : *rooms)
            if (!*a.store().room_deleted(r) && !*a.store().room_left(r))
                live.push_back(r);
        const std::string target = live.front();
        // The notice lies past the read position, so it would normally earn a second read. The
        // read count below shows that a room refused in this pass gets none.
        push(a, {fresh(target, *a.store().next_seq(target) + 3)});
        json::Sorted refused = json::Sorted::object();
        refused["refused"] = c.refusal;
        script("read", refused);
        const auto reads = count("read");
        const auto confirms = count("confirm");

        auto r = a.sync_all();
        ASSERT_TRUE(r) << c.refusal << ": " << r.error().message();
        // The list holds the relay's bare text; an error's message() would put "the server
        // refused: " in front of it.
        if (c.listed)
            EXPECT_EQ(r->room_failures, (decltype(r->room_failures){{target, c.refusal}}));
        else
            EXPECT_TRUE(r->room_failures.empty()) << c.refusal;
        EXPECT_EQ(*a.store().room_deleted(target), c.deleted) << c.refusal;
        EXPECT_EQ(*a.store().room_left(target), c.left) << c.refusal;
        // One read for each live room, the refused one included. With three live rooms that is
        // three reads, and a fourth would mean that the notice was followed.
        EXPECT_EQ(count("read") - reads, live.size()) << c.refusal << ": the notice is ignored";
        // The others' positions stand confirmed; an unchanged one is not sent again.
        EXPECT_LE(count("confirm") - confirms, live.size() - 1) << c.refusal;
        // Starts at 1 because index 0 is the refused room, whose position the pass had no chance
        // to confirm.
        for (std::size_t i = 1; i < live.size(); ++i)
            EXPECT_EQ(ask(a, "testRoom", {{"room", live[i]}})["confirmed"][kAlice],
                      *a.store().next_seq(live[i]))
                << c.refusal;
    }
}

// The same refusal has a different effect by the time it comes. In the sweep over the rooms it is
// listed and the pass goes on; in the second sync, asked for by a notice, it fails the whole pass.
TEST_F(SyncPass, ARefusalWhileSyncingANamedRoomEndsThePass) {
    auto &a = client("a.db");
    pass("a.db");
    push(a, {fresh(room, *a.store().next_seq(room) + 1)});
    // The reply is scripted from the settle step because the sweep reads the room first. Scripted
    // earlier, it would meet that first read and end up in room_failures.
    at_settle(a, [&] { script("read", json_of(R"({"refused": "the room is resting"})")); });
    auto r = a.sync_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the server refused: the room is resting");
}

// A pass that fails part way puts back the notices it took, also the ones it had already acted on.
// The mark on "gone-room" is not undone, so acting on a notice must bear being repeated.
TEST_F(SyncPass, AFailureWhileActingOnNoticesLeavesThemQueuedInOrder) {
    auto &a = client("a.db");
    pass("a.db");
    // The "new" notice that fails stands in the middle of different kinds, some for the pass and
    // some for the shell, so that a lost or reordered notice on either side of it shows.
    const std::vector<json::Sorted> frames = {
        about("deleted", "gone-room"),
        rejoin(room, kBob),
        fresh(room, *a.store().next_seq(room) + 1),
        json_of(R"({"t": "asked", "kind": "history", "from": 0, "to": 3, "id": "q1",
                   "by": ")" +
                kAlicePerson + R"(/desk", "room": "r1"})"),
        about("removals", room),
        json_of(R"({"t": "work"})"),
    };
    push(a, frames);
    // The "new" notice then finds no read position for a room synced in this pass.
    at_settle(a, [&] {
        // The room has been synced by now, so removing its row breaks the later look-up for the
        // "new" notice and not the sync itself.
        ASSERT_TRUE(a.store().conn().run("DELETE FROM room_sync WHERE room = ?1", room));
    });
    auto r = a.sync_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), net::Error::Kind::Store);
    EXPECT_NE(r.error().message().find("no read position"), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(*a.store().room_deleted("gone-room")) << "handled before the failure";
    a.drain_incoming();
    EXPECT_EQ(queued(a), as_notices(frames));
}

// Goes from the client's own step to two replaced ones. A refusal from the store is recorded in
// the report and uses up its notice; a connection error ends the pass and keeps the notice.
TEST_F(SyncPass, RejoinRefusalsAreRecordedAndOtherFailuresEndThePass) {
    auto &a = client("a.db");
    pass("a.db");
    std::vector<std::pair<std::string, std::string>> calls;
    auto refusal = net::Error::store(
        store::StoreError::refused("a key change for " + room + " is already waiting"));

    // The client's own step checks the rejoin of a held room (bob's directory entry has no
    // account key here); a rejoin of a room it does not hold is dropped.
    push(a, {rejoin(room, kBob), rejoin("elsewhere", kBob)});
    auto own = pass("a.db");
    ASSERT_EQ(own.rejoins_refused.size(), 1u);
    EXPECT_EQ(own.rejoins_refused.front().room, room);
    EXPECT_EQ(own.rejoins_refused.front().identity, kBob);
    EXPECT_TRUE(a.notices().empty());

    net::PassSteps steps;
    steps.join_rejoins = [&](net::Client &, std::string_view r, std::string_view identity,
                             net::SyncReport &) -> net::Result<void> {
        calls.emplace_back(r, identity);
        // Bob is refused and carol is not, so one pass shows that the refusal is recorded and that
        // the next rejoin is still tried.
        if (identity == kBob)
            return std::unexpected(refusal);
        return {};
    };
    a.set_pass_steps(steps);
    push(a, {rejoin(room, kBob), rejoin("elsewhere", kBob), rejoin(room, kCarol)});
    auto r = pass("a.db");
    // The rejoin for "elsewhere" is missing from the calls: the client drops it before the step is
    // asked.
    EXPECT_EQ(calls, (decltype(calls){{room, kBob}, {room, kCarol}}));
    EXPECT_EQ(r.rejoins_refused,
              (std::vector<net::RoomIdentityText>{{room, kBob, refusal.message()}}));
    EXPECT_TRUE(a.notices().empty());

    // A connection failure ends the pass; the rejoin and what follows it wait for the next
    // pass, ahead of a notice that came while acting on it.
    steps.join_rejoins = [&](net::Client &c, std::string_view, std::string_view,
                             net::SyncReport &) -> net::Result<void> {
        // Pushed while the pass holds the other notices, so the new one enters the queue before
        // they are put back.
        push(c, {json_of(R"({"t": "work"})")});
        return std::unexpected(net::Error::connection("the line dropped"));
    };
    a.set_pass_steps(steps);
    const auto later = fresh(room, *a.store().next_seq(room) + 1);
    push(a, {rejoin(room, kBob), later});
    auto failed = a.sync_all();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the connection failed: the line dropped");
    // The notices put back must go to the front. If they were appended, the "work" notice that
    // came during the step would stand ahead of older ones.
    EXPECT_EQ(queued(a), as_notices({rejoin(room, kBob), later, json_of(R"({"t": "work"})")}));
}

// The notice is taken from the queue, yet the step is not called and no refusal is recorded. The
// counter separates this from a rejoin that was tried and went well.
TEST_F(SyncPass, AnAgentsClientIgnoresRejoins) {
    auto &g = client("g.db");
    // The agent holds a room it has left, so the notice names a room among its rooms.
    ASSERT_TRUE(g.store().conn().run("INSERT INTO rooms (id, name) VALUES ('held', 'Held')"));
    ASSERT_TRUE(g.store().mark_left("held", 1));
    int calls = 0;
    net::PassSteps steps;
    steps.join_rejoins = [&](net::Client &, std::string_view, std::string_view,
                             net::SyncReport &) -> net::Result<void> {
        ++calls;
        return {};
    };
    g.set_pass_steps(steps);
    push(g, {rejoin("held", kBob)});
    auto r = pass("g.db");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(r.rejoins_refused.empty());
    EXPECT_TRUE(g.notices().empty());
}

// A refused Welcome costs its own join and not the pass. The room and the error's full message go
// into welcome_failures and the notice is used up, with the client's own step as well as with a
// replaced one.
TEST_F(SyncPass, WelcomeFailuresAreRecorded) {
    auto &a = client("a.db");
    const auto welcome = json_of(R"({"t": "welcome", "welcome": 7, "room": "r9", "seq": 3,
                                    "from": ")" +
                                 kBob + R"(", "bytes": "AAAA"})");
    // The client's own step asks for the adding key change of a room the relay does not hold.
    push(a, {welcome});
    auto r = pass("a.db");
    EXPECT_EQ(r.welcome_failures, (decltype(r.welcome_failures){
                                      {"r9", "the server refused: not a member of this room"}}));
    EXPECT_TRUE(a.notices().empty());

    net::PassSteps steps;
    steps.join_with_welcome = [](net::Client &, const Notice::Welcome &w,
                                 net::SyncReport &) -> net::Result<bool> {
        if (w.welcome == 7)
            return std::unexpected(net::Error::refused("that welcome is gone"));
        return true;
    };
    a.set_pass_steps(steps);
    push(a, {welcome});
    r = pass("a.db");
    EXPECT_EQ(r.welcome_failures,
              (decltype(r.welcome_failures){{"r9", "the server refused: that welcome is gone"}}));
    EXPECT_TRUE(a.notices().empty());
}

// If the count starts at 0, it is 1 after the first pass, still 1 after the second, and 2 once a
// notice has asked. It stays at 2 through both of carol's passes.
TEST_F(SyncPass, SettingsAreFetchedOnceThenOnlyWhenANoticeAsks) {
    auto &a = client("a.db");
    const auto before = count("settings");
    pass("a.db");
    EXPECT_EQ(count("settings"), before + 1) << "the first pass fetches them without a notice";
    pass("a.db");
    EXPECT_EQ(count("settings"), before + 1);
    push(a, {json_of(R"({"t": "settings", "version": 4})")});
    pass("a.db");
    EXPECT_EQ(count("settings"), before + 2);

    // A store without an account key has no settings to fetch; its pass still settles.
    auto &c = client("c.db");
    pass("c.db");
    // The "settings" notice is used up although nothing is fetched for it, while the "work" notice
    // stays for the shell.
    push(c, {json_of(R"({"t": "settings", "version": 5})"), json_of(R"({"t": "work"})")});
    pass("c.db");
    EXPECT_EQ(count("settings"), before + 2);
    EXPECT_EQ(queued(c), as_notices({json_of(R"({"t": "work"})")}));
}

// A pass that took a "settings" notice and then failed leaves the ask standing: the next pass
// fetches the settings, and the one after it does not.
TEST_F(SyncPass, ASettingsNoticeOutlivesAPassThatFailedAfterTakingIt) {
    auto &a = client("a.db");
    pass("a.db");
    const auto before = count("settings");
    push(a, {json_of(R"({"t": "settings", "version": 4})")});
    // An "err" reply reaches the caller with the same "the server refused: " message as a
    // "refused" one.
    script("settings", json_of(R"({"err": "the settings are busy"})"));
    auto failed = a.sync_all();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the server refused: the settings are busy");
    EXPECT_EQ(count("settings"), before + 1);
    // No second notice is pushed here, so this fetch can only come from the ask that the failed
    // pass left behind.
    pass("a.db");
    EXPECT_EQ(count("settings"), before + 2) << "the notice's ask was kept";
    pass("a.db");
    EXPECT_EQ(count("settings"), before + 2);
}

// 1,000 passes, each with notices for the shell, which takes its own after each pass as the
// change loop does: the queue never holds more than one pass's notices.
TEST_F(SyncPass, TheShellsNoticesDoNotPileUpOverManyPasses) {
    auto &c = client("c.db");
    // The room is marked before the loop, so each round handles a deletion that the store already
    // knows, for a room the device does not hold.
    ASSERT_TRUE(c.store().mark_deleted("gone", 5));
    for (int i = 0; i < 1000; ++i) {
        push(c, {about("deleted", "gone"), json_of(R"({"t": "work"})"),
                 json_of(R"({"t": "draft", "draft": "d", "version": 1})"),
                 json_of(R"({"t": "pair", "pairing": "p", "attempt": "a", "joined": true})")});
        auto r = c.sync_all();
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_LE(c.notices().size(), 4u) << "pass " << i;
        // Takes three of the four notices: the deletion, the work and the draft. The pair notice
        // has its own call below, and a shell that left it out would let one notice more stay
        // behind after each pass.
        auto app = c.take_app_notices();
        ASSERT_EQ(app.size(), 3u) << "pass " << i;
        c.drop_pair_notices_except("", "");
        ASSERT_TRUE(c.notices().empty()) << "pass " << i;
    }
    EXPECT_TRUE(*c.store().room_deleted("gone"));
}

// The flags come from the stored state of the rooms at the end of the pass. Flags gathered from
// the room syncs alone would still be set after the last pass here, although both rooms are gone
// by then.
TEST_F(SyncPass, TheRejoinAndRepairFlagsDescribeTheRoomsAsStoredAtTheEnd) {
    auto &a = client("a.db");
    auto other = a.create_room("Other");
    ASSERT_TRUE(other) << other.error().message();
    // The two states are written straight into the tables, each in a different room, so that one
    // flag cannot be set by the cause of the other.
    ASSERT_TRUE(a.store().conn().run("UPDATE room_sync SET must_rejoin = 1 WHERE room = ?1", room));
    ASSERT_TRUE(a.store().conn().run(
        "INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, "
        "by_identity) VALUES (?1, 5, 1, x'00', 1, x'00', ?2)",
        *other, kBob));
    auto r = pass("a.db");
    EXPECT_TRUE(r.must_rejoin);
    EXPECT_TRUE(r.waiting_repair);

    // The room syncs report both again, but the notices delete the rooms before the pass ends.
    push(a, {about("deleted", room), about("deleted", *other)});
    r = pass("a.db");
    EXPECT_FALSE(r.must_rejoin);
    EXPECT_FALSE(r.waiting_repair);
}

TEST_F(SyncPass, TheSettleStepTakesAPushThatCameWhileIdle) {
    add_bob();
    auto &a = client("a.db");
    // Empties alice's queue of what adding bob brought, so that the last comparison sees the
    // notice for his post alone.
    a.take_notices_settling();
    auto &b = client("b.db");
    message::Post post;
    post.text = "hi";
    ASSERT_TRUE(b.store().send_envelope(room, {message::new_id(), post}, *net::now_ms(),
                                        [](const auto &) { return false; }));
    ASSERT_TRUE(b.sync_room(room));
    // The size is also the upTo that alice should be told: with four entries in the room the
    // notice says 4, the position after bob's post. Carol's client asks, which leaves alice idle
    // until she settles.
    const auto size = ask(client("c.db"), "testRoom", {{"room", room}})["size"];
    EXPECT_EQ(a.take_notices_settling(), as_notices({fresh(room, size.get<std::uint64_t>())}));
    EXPECT_TRUE(a.notices().empty());
}

// The check for a connection comes before the pass touches its state. An action noted in
// done_actions must outlast the failed call, so that a later pass can still use it.
TEST(SyncPassUnconnected, FailsFirstAndLeavesTheDoneActions) {
    TempDir dir;
    auto st = store::Store::open(dir / "x.db", test_support::key(), false);
    ASSERT_TRUE(st);
    auto c = net::Client::make(std::move(*st), "http://127.0.0.1:1", net::own_store_services());
    ASSERT_TRUE(c);
    c->done_actions().emplace("r1", kBob);
    auto r = c->sync_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not connected; call connect first");
    EXPECT_EQ(c->done_actions().size(), 1u);
}

} // namespace
