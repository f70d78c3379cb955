// Rooms synced through the stand-in relay: devices in their own SQLCipher files, each step
// reopening the store it names, the relay a child process on loopback.
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/message.h"
#include "core/rooms/gaps.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/sync/read_page.h"
#include "core/testing/people.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/rooms_fixture.h"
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

const std::string kAlicePersonId(32, 'a');
using test_support::kBobPerson;
const std::string kCarolPerson(32, 'c');
const std::string kAliceLaptop = kAlicePersonId + "/laptop";
using test_support::kAliceDesk;
const std::string kBobDesk = kBobPerson + "/desk";
const std::string kCarolPc = kCarolPerson + "/pc";

// The machine's own clock in milliseconds. The fixture's now is moved by the tests, so this one
// serves where a time is compared with what the relay, a separate process, has stamped.
std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The id is chosen by the test and serves later to look up the post's delivery state, text or
// time.
message::Envelope post(const std::string &id, const std::string &text) {
    message::Post p;
    p.text = text;
    return {id, p};
}

json::Sorted parsed(std::string_view text) {
    return json::Sorted::parse(text);
}

// alice owns a room that bob and carol join through the relay. Each device is a store file
// with a device identity and its person's account key; alice2 is alice's second device.
class SyncRoom : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<RelayProcess> relay;
    std::map<std::string, std::string> identity_of{
        {"a.db", kAliceLaptop}, {"a2.db", kAliceDesk}, {"b.db", kBobDesk}, {"c.db", kCarolPc}};
    relay_devices::Keys keys;
    std::map<std::string, Bytes> signature_keys; // identity -> MLS signature key
    // One slot for each store file, refilled at each dev() call. A reference from dev() is good
    // until the next call for the same file, which closes that client.
    std::map<std::string, std::optional<net::Client>> open_;
    // The time that the core sees in this process, shared by the devices. A test moves it to date
    // a post or to let a wait run out.
    std::int64_t now = real_now();
    std::string room;

    void SetUp() override {
        // The function reads the member at each call, so a changed now takes effect at once
        // without setting the clock again.
        wallclock::set_clock_for_tests([this] { return now; });
        keys = relay_devices::make(dir.path(), identity_of);
        signature_keys = keys.signature;
        // Everyone knows everyone's account key, as directory look-ups would pin them.
        relay_devices::pin_others(dir.path(), identity_of, keys, {"a.db", "a2.db", "b.db", "c.db"});
        relay = relay_devices::start_relay(keys);
        ASSERT_NE(relay->port(), 0) << "the relay did not start";

        auto made = dev("a.db").create_room("Plans");
        ASSERT_TRUE(made) << made.error().message();
        room = *made;
    }
    void TearDown() override {
        open_.clear();
        // The clock function points into this fixture, so it must be taken out before the fixture
        // is destroyed.
        wallclock::set_clock_for_tests({});
    }

    // The named device's client on a store opened afresh from its file, connected. Its
    // vouched keys are filled by the test, as look-ups would fill them.
    net::Client &dev(const std::string &file) {
        auto &slot = open_[file];
        // The old client is closed before its file is opened again. Whatever a later step finds
        // has therefore been through the file, and nothing kept in a client's memory can help a
        // test to pass.
        slot.reset();
        if (auto c = relay_devices::connect(dir / file, relay->base(), keys))
            slot.emplace(std::move(*c));
        return *slot;
    }

    // A test request through the named device's client; gives its "ok" value.
    json::Sorted test_op(const std::string &file, const std::string &op, json::Sorted body) {
        // This reopens the named device too, which ends the connection and the references a test
        // may hold to it. Tests that keep one client connected ask through another device.
        auto reply = dev(file).request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        if (!reply)
            return {};
        EXPECT_FALSE(reply->err) << *reply->err;
        return reply->ok_value;
    }
    // Reads and sets in one request: without settings it gives the relay's view of the room, and
    // keys such as "pageSize" or "deleted" change how the relay treats the room. It goes through
    // alice's laptop and so reopens that device.
    json::Sorted room_state(json::Sorted settings = json::Sorted::object()) {
        settings["room"] = room;
        return test_op("a.db", "testRoom", std::move(settings));
    }

    // `adder` adds the devices of `newcomers` through its outbox; each newcomer joins from the
    // Welcome the adder kept for it (handed over by the test).
    void add(const std::string &adder, const std::vector<std::string> &newcomers) {
        std::vector<Bytes> kps;
        for (const auto &n : newcomers) {
            // Each newcomer makes its MLS key package in its own store. The private keys stay
            // there, so it has to join from the same store later.
            auto kp = dev(n).store().key_package();
            ASSERT_TRUE(kp) << kp.error().message();
            kps.push_back(*kp);
        }
        auto change = dev(adder).store().send_change(room, message::new_id(), kps, {}, now);
        ASSERT_TRUE(change) << change.error().message();
        // The change waits in the adder's outbox until this sync sends it. The count of Welcomes
        // checked below must match the newcomers, or a join would have nothing to start from.
        auto synced = dev(adder).sync_room(room);
        ASSERT_TRUE(synced) << synced.error().message();
        EXPECT_EQ(synced->own_changes_confirmed, 1u);
        ASSERT_EQ(synced->welcomes_delivered, newcomers.size());
        for (const auto &n : newcomers)
            relay_devices::join_pushed_welcome(dev(n), room);
        // The adder states the room's role head, which newcomers need to trust its roles.
        auto &a = dev(adder);
        auto named = relay_devices::named_with_roles(a.store(), room, "Plans");
        ASSERT_TRUE(named);
        auto queued = a.store().send_envelope(room, {message::new_id(), *named}, now,
                                              [](const auto &) { return false; });
        ASSERT_TRUE(queued) << queued.error().message();
        // The newcomers have not read this entry when add() returns. A test that counts entries or
        // positions from here on has them read it with a sync first.
        ASSERT_TRUE(a.sync_room(room));
    }

    // Seals the post into the device's outbox and sends nothing. It is encrypted for the room as
    // the device knows it now and dated with the fixture's now, so a test moves the clock before
    // it calls this.
    void queue_post(const std::string &file, const std::string &id, const std::string &text) {
        auto sealed = dev(file).store().send_envelope(room, post(id, text), now,
                                                      [](const auto &) { return false; });
        ASSERT_TRUE(sealed) << sealed.error().message();
    }

    // For syncs that should succeed; an error is recorded and an empty report returned. Tests that
    // expect a failure call sync_room on the device directly.
    net::SyncReport sync(const std::string &file) {
        auto r = dev(file).sync_room(room);
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(net::SyncReport{});
    }

    // Maps message id to text as the device has them stored. A post that was not received gives an
    // empty text when it is looked up with [], so a comparison with the expected text fails and
    // does not throw.
    std::map<std::string, std::string> texts(const std::string &file) {
        std::map<std::string, std::string> out;
        auto ms = dev(file).store().messages(room);
        EXPECT_TRUE(ms) << ms.error().message();
        for (const auto &m : ms.value_or(decltype(ms)::value_type{}))
            out[m.id] = m.text;
        return out;
    }
};

TEST_F(SyncRoom, ThreeDevicesTalkThroughTheRelayInPages) {
    add("a.db", {"b.db", "c.db"});
    EXPECT_EQ(room_state()["members"], (json::Sorted{kAliceLaptop, kBobDesk, kCarolPc}));
    // With 40 entries to a page, the 250 posts alone need at least seven pages, since six hold
    // 240. A sync that stopped after one page would come up short in the counts below.
    room_state(parsed(R"({"pageSize": 40})"));

    // The clock moves one millisecond for each post, so that no two carry the same time.
    for (int i = 0; i < 250; ++i, ++now)
        queue_post("a.db", "p" + std::to_string(i), "post " + std::to_string(i));
    auto sent = sync("a.db");
    EXPECT_TRUE(sent.failed_posts.empty());
    for (int i : {0, 137, 249})
        EXPECT_EQ(*dev("a.db").store().delivery("p" + std::to_string(i)), "sent");

    auto got = sync("b.db");
    EXPECT_EQ(got.messages_received, 250u);
    EXPECT_TRUE(got.unreadable_entries.empty());
    auto bob_sees = texts("b.db");
    EXPECT_EQ(bob_sees.size(), 250u);
    EXPECT_EQ(bob_sees["p137"], "post 137");
    // The read position is confirmed: the name, the key change and 250 posts were read.
    const auto position = *dev("b.db").store().next_seq(room);
    // A read position names the next entry to read. When it equals the size of the room, as
    // checked on the next line, nothing is left unread.
    EXPECT_EQ(room_state()["confirmed"][kBobDesk], position);
    EXPECT_EQ(room_state()["size"], position);
    // Nothing new: the relay holds that position already and is not told it again on the same
    // connection; a new connection confirms afresh, and so does a move of the position.
    auto confirms = [&] {
        return test_op("a.db", "testCount", {{"op", "confirm"}}).get<std::uint64_t>();
    };
    // Kept for the steps below in place of calls to sync("b.db"). That helper reopens the store
    // and connects anew, and a new connection confirms its position again.
    auto &bob = dev("b.db");
    auto bob_sync = [&] {
        auto r = bob.sync_room(room);
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(net::SyncReport{}).messages_received;
    };
    EXPECT_EQ(bob_sync(), 0u); // a new connection
    const auto before = confirms();
    EXPECT_EQ(bob_sync(), 0u);
    EXPECT_EQ(confirms(), before);
    EXPECT_EQ(room_state()["confirmed"][kBobDesk], position);
    // Connects the same client again. It must forget what the previous connection confirmed, so
    // the next sync tells the relay the same position once more.
    ASSERT_TRUE(bob.connect());
    EXPECT_EQ(bob_sync(), 0u);
    EXPECT_EQ(confirms(), before + 1);
    queue_post("a.db", "p250", "post 250");
    sync("a.db");
    EXPECT_EQ(bob_sync(), 1u);
    // The reconnect gave one confirm, alice's sync after her own post the second and bob's sync
    // the third.
    EXPECT_EQ(confirms(), before + 3) << "alice's and bob's new positions";
    EXPECT_EQ(room_state()["confirmed"][kBobDesk], position + 1);
    // Carol has not synced since she joined, so she gets the 250 posts and the later one together.
    EXPECT_EQ(sync("c.db").messages_received, 251u);
}

// The laptop's post is sealed while the room has no carol, and the desk's key change reaches the
// relay first. The laptop has to read that change and encrypt the post for the new state of the
// group before it sends.
TEST_F(SyncRoom, APostQueuedBeforeAnotherDevicesKeyChangeIsEncryptedAgain) {
    add("a.db", {"a2.db", "b.db"});
    sync("a2.db");
    sync("b.db");
    // Sealed but not sent: no sync follows until the room has moved on.
    queue_post("a.db", "late", "written before carol came");
    add("a2.db", {"c.db"}); // alice's other device moves the room on first

    auto report = sync("a.db");
    EXPECT_TRUE(report.failed_posts.empty());
    EXPECT_EQ(*dev("a.db").store().delivery("late"), "sent");
    // Exactly one message: the post was not delivered in its old and its new form.
    EXPECT_EQ(sync("b.db").messages_received, 1u);
    EXPECT_EQ(texts("b.db")["late"], "written before carol came");
    sync("c.db");
    // An MLS member cannot read what was encrypted before it joined, so this text can have reached
    // carol only in an encryption made after she was added.
    EXPECT_EQ(texts("c.db")["late"], "written before carol came") << "carol reads the new form";
}

TEST_F(SyncRoom, APostingLimitHoldsAPostUntilItsTime) {
    add("a.db", {"b.db"});
    // The relay will refuse a post and name 5,000 milliseconds as the time to wait.
    room_state(parsed(R"({"postingLimit": 5000})"));
    queue_post("a.db", "held", "wait for it");
    auto report = sync("a.db");
    ASSERT_EQ(report.posting_waits.size(), 1u);
    // The wait is reported as a point in time, the clock at the refusal plus 5,000. At 4,999 the
    // post is still held, and one millisecond later it goes out.
    EXPECT_EQ(report.posting_waits[0], std::pair(room, now + 5000));
    EXPECT_EQ(*dev("a.db").store().delivery("held"), "waiting");
    const auto size = room_state()["size"];

    // Before its time nothing is sent; the wait is reported once.
    now += 4999;
    // The device was reopened since the refusal, so the wait is known from the store and not from
    // the client's memory.
    report = sync("a.db");
    EXPECT_EQ(report.posting_waits.size(), 1u);
    EXPECT_EQ(room_state()["size"], size);
    now += 1;
    report = sync("a.db");
    EXPECT_TRUE(report.posting_waits.empty());
    EXPECT_EQ(*dev("a.db").store().delivery("held"), "sent");

    // A posting limit without a usable retryAfter is the relay's fault; the post stays queued.
    queue_post("a.db", "again", "second");
    // A wait of 0 gives no time to hold the post until. The sync must report the answer as a
    // fault, and must neither retry at once nor give the post up.
    test_op("a.db", "testNext",
            parsed(R"({"op": "send", "reply": {"refused": "posting limit", "retryAfter": 0}})"));
    auto failed = dev("a.db").sync_room(room);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "the server sent something unexpected: the room refused a post with \"posting "
              "limit\" and a retryAfter of 0");
    EXPECT_EQ(*dev("a.db").store().delivery("again"), "waiting");
    // The scripted answer was used up by the failed sync, so the queued post goes out in the
    // ordinary way.
    EXPECT_EQ(sync("a.db").failed_posts.size(), 0u);
    EXPECT_EQ(*dev("a.db").store().delivery("again"), "sent");
}

// A post written while offline reaches the relay later; every device shows when it was written.
// A post whose author's clock runs ahead shows no later time than the relay took it at.
TEST_F(SyncRoom, APostShowsWhenItWasWrittenOnEveryDeviceButNeverLaterThanTheRelayTookIt) {
    add("a.db", {"b.db"});
    // Two minutes in the past, for a post that waited offline. It is long enough that the time of
    // sending could not be mistaken for the time of writing.
    const std::int64_t written = real_now() - 120'000;
    now = written;
    queue_post("a.db", "offline", "written on the train");
    const std::int64_t ahead = real_now() + 3'600'000;
    now = ahead;
    queue_post("a.db", "ahead", "from a clock an hour fast");
    // Back to real time before the sync, so that the odd times belong to the writing of the posts
    // and not to their sending.
    now = real_now();
    sync("a.db");
    // Taken after alice's sync has ended, so the relay took both posts no later than this. That
    // makes it an upper limit for the time bob may see.
    const std::int64_t relay_before = real_now();
    sync("b.db");
    auto times = [&](const std::string &file) {
        std::map<std::string, std::int64_t> out;
        auto ms = dev(file).store().messages(room);
        EXPECT_TRUE(ms) << ms.error().message();
        for (const auto &m : ms.value_or(decltype(ms)::value_type{}))
            out[m.id] = m.sent_at;
        return out;
    };
    auto alice = times("a.db"), bob = times("b.db");
    EXPECT_EQ(alice["offline"], written);
    ASSERT_TRUE(bob.contains("offline"));
    EXPECT_EQ(bob["offline"], written);
    // On the author's own device the time stays as her clock gave it. The limit shows on the
    // device that received the post.
    EXPECT_EQ(alice["ahead"], ahead);
    ASSERT_TRUE(bob.contains("ahead"));
    EXPECT_LE(bob["ahead"], relay_before) << "the relay's time, not the clock ahead";
    // A lower limit as well, so that a missing or zero time cannot pass as one that is merely
    // early enough.
    EXPECT_GE(bob["ahead"], written);
}

TEST_F(SyncRoom, APostTooLongUnansweredFailsWithoutARequest) {
    add("a.db", {"b.db"});
    queue_post("a.db", "old", "from long ago");
    // Queued at the same moment as the first post. The update below then makes the first one
    // millisecond older, which puts the two on either side of the limit.
    queue_post("a.db", "edge", "exactly thirty days");
    // Make "edge" exactly 30 days old and "old" one millisecond more.
    ASSERT_TRUE(dev("a.db").store().conn().run(
        "UPDATE outbox SET created_at = created_at - 1 WHERE local_id = 'old'"));
    // Thirty days in milliseconds: 30 × 24 × 3,600 × 1,000. The age limit is not yet passed at
    // exactly this value, so "edge" is still sent and "old", at one more, fails.
    now += 2'592'000'000;
    const auto size = room_state()["size"].get<std::int64_t>();
    auto report = sync("a.db");
    EXPECT_EQ(report.failed_posts, std::vector<std::string>{"old"});
    ASSERT_EQ(report.failed_post_reasons.size(), 1u);
    EXPECT_EQ(report.failed_post_reasons[0].second,
              "this message may or may not have arrived; it was waiting for an answer for more "
              "than 30 days");
    EXPECT_EQ(*dev("a.db").store().delivery("old"), "failed");
    EXPECT_EQ(*dev("a.db").store().delivery("edge"), "sent");
    // One entry more, for "edge". The failed post must not have reached the relay, where it could
    // arrive a second time after the user was told that its fate is unknown.
    EXPECT_EQ(room_state()["size"], size + 1);
}

TEST_F(SyncRoom, ASendBodyHoldsOnlyWhatTheEntryNeeds) {
    queue_post("a.db", "plain", "hello");
    sync("a.db");
    auto last = test_op("a.db", "testLast", parsed(R"({"op": "send"})"));
    std::vector<std::string> keys;
    // The items come in key order, so the expected list is alphabetical. Because the whole list is
    // compared, a field added to the request fails this test until it is listed here.
    for (const auto &[k, v] : last.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "id", "room", "t"}));
}

// Bob has one unread post while the relay's answers are replaced one by one. A page with one bad
// part must leave his read position alone, or the real post would be skipped when it is read at
// the end.
TEST_F(SyncRoom, MalformedPagesApplyNothing) {
    add("a.db", {"b.db"});
    queue_post("a.db", "p", "a post bob has not read");
    sync("a.db");
    const auto before = *dev("b.db").store().next_seq(room);
    struct Case {
        std::string reply;
        std::string error;
    };
    // Each reply breaks one rule and is otherwise well formed, so that it meets the error meant
    // for it. Some rules are finer than they look: an owner may be null but not absent, and a role
    // entry may not have a bytes field even if it is empty.
    const std::vector<Case> cases = {
        {R"({"ok": {"more": false}})", "a read answer has no entries"},
        {R"({"ok": {"entries": [], "more": "true"}})", "a read answer has no more"},
        {R"({"ok": {"entries": [], "more": false, "rejoins": "x"}})",
         "a read answer's rejoins is not a list"},
        {R"({"ok": {"entries": [], "more": false, "removals": [1]}})",
         "a read answer's removals holds something that is not an identity"},
        {R"({"ok": {"entries": [], "more": false, "stranded": {}}})",
         "a read answer's stranded is not a list"},
        {R"({"ok": {"entries": [], "more": false, "agentsReady": [true]}})",
         "a read answer's agentsReady holds something that is not an agent key"},
        {R"({"ok": {"entries": [], "more": false, "holders": {"admins": []}}})",
         "a read answer's holders has no owner (an id or null)"},
        {R"({"ok": {"entries": [], "more": false, "holders": {"owner": null}}})",
         "a read answer's holders has no admins list"},
        {R"({"ok": {"entries": [], "more": false, "rolesChain": [{"record": "x"}]}})",
         "a signed role record has no signature"},
        {R"({"ok": {"entries": [{"seq": 9, "at": 1.5, "from": "x", "bytes": "AAAA"}], "more": false}})",
         "an entry has no time"},
        {R"({"ok": {"entries": [{"seq": -1, "at": 1, "from": "x", "bytes": "AAAA"}], "more": false}})",
         "an answer has no whole number seq"},
        {R"({"ok": {"entries": [{"seq": 9, "at": 1, "from": "x", "bytes": ""}], "more": false}})",
         "an entry has no bytes"},
        {R"({"ok": {"entries": [{"seq": 9, "at": 1, "from": "x", "bytes": "A==="}], "more": false}})",
         "the bytes in an answer is not base64"},
        {R"({"ok": {"entries": [{"seq": 9, "at": 1, "from": "x", "bytes": "AAAA", "change": "member"}], "more": false}})",
         "an entry's change mark is not \"room\""},
        {R"({"ok": {"entries": [{"seq": 9, "at": 1, "from": "x", "bytes": "AAAA", "repair": 3}], "more": false}})",
         "a repair entry has no place"},
        {R"({"ok": {"entries": [{"seq": 9, "at": 1, "from": "x", "bytes": "", "record": {"record": "{}", "sig": ""}}], "more": false}})",
         "a role entry also carries bytes"},
    };
    for (const auto &c : cases) {
        json::Sorted body = json::Sorted::object();
        body["op"] = "read";
        body["reply"] = parsed(c.reply);
        test_op("b.db", "testNext", body);
        // The store and connection are new by now, but the scripted answer is kept by the relay
        // and still meets this read.
        auto r = dev("b.db").sync_room(room);
        ASSERT_FALSE(r) << c.reply;
        // A malformed answer counts as a protocol error, which sets it apart from a refusal. The
        // text compared next is the bare reason, without the words that message() puts in front of
        // it.
        EXPECT_EQ(r.error().kind(), net::Error::Kind::Protocol) << c.reply;
        EXPECT_EQ(r.error().text(), c.error) << c.reply;
        EXPECT_EQ(*dev("b.db").store().next_seq(room), before) << c.reply;
    }
    // A reply with both texts is refused with the "refused" one.
    test_op("b.db", "testNext",
            parsed(R"({"op": "read", "reply": {"refused": "first", "err": "second"}})"));
    auto both = dev("b.db").sync_room(room);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "the server refused: first");
    // The position never moved, so the post that was there from the start is still received, and
    // once.
    EXPECT_EQ(sync("b.db").messages_received, 1u) << "the real page is read afterwards";
}

TEST_F(SyncRoom, AnAwayPageGoesToTheStoreAndEndsTheRead) {
    add("a.db", {"b.db"});
    // Brings bob to the end of the room first, so that the position confirmed now can be told from
    // the one the away page leads to.
    sync("b.db");
    const auto position = *dev("b.db").store().next_seq(room);
    json::Sorted away = json::Sorted::object();
    // The relay says that entries from position on are no longer kept for bob and that reading can
    // resume five later. If his position is 3, the gap starts at 3 and he goes on at 8.
    away["away"] = {{"missedFrom", position}, {"keptFrom", position + 5}};
    room_state(away);
    auto report = sync("b.db");
    EXPECT_TRUE(report.must_rejoin) << "no epoch was given, so the group cannot go on";
    EXPECT_EQ(*dev("b.db").store().next_seq(room), position + 5);
    auto gaps = dev("b.db").store().gaps(room);
    ASSERT_TRUE(gaps && gaps->size() == 1u);
    // The gap is recorded from the first missed entry, although the read position has moved past
    // it. Without that record nothing would show that entries are missing.
    EXPECT_EQ((*gaps)[0].from, position);
    EXPECT_EQ(room_state()["confirmed"][kBobDesk], position) << "no confirm while rejoining";
}

TEST_F(SyncRoom, RoomsThatAreGone) {
    add("a.db", {"b.db"});
    sync("b.db");

    // alice removes bob: his next read is refused, the room is left and nothing is confirmed.
    auto removal = dev("a.db").store().send_change(room, "rm", {}, std::vector{kBobDesk}, now);
    ASSERT_TRUE(removal) << removal.error().message();
    sync("a.db");
    // Noted after the removal has been sent, so that a confirm from bob's next sync would show as
    // a change.
    const auto confirmed = room_state()["confirmed"][kBobDesk];
    // Being removed is not an error of this call: it succeeds and marks the room left. A deleted
    // room, further down, comes back as a refusal that the caller has to pass to note_room_gone.
    auto report = dev("b.db").sync_room(room);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(*dev("b.db").store().room_left(room));
    EXPECT_EQ(room_state()["confirmed"][kBobDesk], confirmed);

    // The reasons that mean a room is gone, and near misses.
    EXPECT_TRUE(net::room_gone_reason("sorry: this room was deleted by its owner, long ago"));
    // The two membership texts must match whole and in the same case: a full stop at the end or a
    // capital at the start is enough to miss. The deletion text above is also found inside a
    // longer sentence.
    EXPECT_TRUE(net::room_gone_reason("removed from this room"));
    EXPECT_TRUE(net::room_gone_reason("not a member of this room"));
    EXPECT_FALSE(net::room_gone_reason("not a member of this room."));
    EXPECT_FALSE(net::room_gone_reason("Removed from this room"));
    auto &a = dev("a.db");
    // A text that is not one of the known reasons is accepted without an error and changes nothing
    // in the store, so a caller can hand on a refusal without testing it first.
    ASSERT_TRUE(a.note_room_gone(room, "not a member of this room."));
    EXPECT_FALSE(*a.store().room_left(room));
    EXPECT_FALSE(*a.store().room_deleted(room));

    // A deleted room refuses alice's sync; the refusal's text marks it deleted.
    room_state(parsed(R"({"deleted": true})"));
    auto refused = dev("a.db").sync_room(room);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), net::Error::Kind::Refused);
    ASSERT_TRUE(net::room_gone_reason(refused.error().text()));
    ASSERT_TRUE(dev("a.db").note_room_gone(room, refused.error().text()));
    EXPECT_TRUE(*dev("a.db").store().room_deleted(room));
}

TEST_F(SyncRoom, AnOpenTheRelayRefusesLeavesNoRoom) {
    auto before = dev("a.db").store().rooms();
    ASSERT_TRUE(before);
    test_op("a.db", "testNext", parsed(R"({"op": "open", "reply": {"err": "no rooms today"}})"));
    auto made = dev("a.db").create_room("Another");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "the server refused: no rooms today");
    // The store is opened again from its file, so a room left half made on disk would be counted
    // here.
    auto after = dev("a.db").store().rooms();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size());
}

// Lists are joined in order, counts are added and a set flag stays set: 2 and 3 messages make 5,
// and the rejoin flag outlasts a report without it.
TEST(SyncReport, MergesListsCountsFlagsAndTheKeyResetError) {
    net::SyncReport a, b;
    a.failed_posts = {"1"};
    a.key_reset_error = "A";
    a.messages_received = 2;
    a.must_rejoin = true;
    b.failed_posts = {"2", "3"};
    b.messages_received = 3;
    net::SyncReport kept = a;
    kept.merge(b);
    EXPECT_EQ(kept.failed_posts, (std::vector<std::string>{"1", "2", "3"}));
    // The merged report has no key reset error, and that absence must not wipe out the earlier
    // one. When the second merge brings "B", the later error replaces the first.
    EXPECT_EQ(kept.key_reset_error, "A");
    EXPECT_EQ(kept.messages_received, 5u);
    EXPECT_TRUE(kept.must_rejoin);
    b.key_reset_error = "B";
    kept.merge(b);
    EXPECT_EQ(kept.key_reset_error, "B");
}

TEST(ReadPage, FieldsTheRelayMaySendOrLeaveOut) {
    auto page = [](std::string_view text) { return net::read_page_from_answer("r", parsed(text)); };
    // Away wins over entries, whose bad entry is then not read.
    auto away = page(R"({"away": {"missedFrom": 1, "keptFrom": 4, "keptFromEpoch": "+7",
                         "keptFromGroup": "0a"}, "entries": [{"seq": "x"}]})");
    ASSERT_TRUE(away) << away.error().message();
    const auto &a = std::get<net::ReadPage::Away>(*away);
    // A leading plus sign is accepted in the epoch, which comes as text so that large values keep
    // their digits.
    EXPECT_EQ(a.kept_from_epoch, 7u);
    EXPECT_EQ(a.kept_from_group, Bytes{0x0a});
    // These give no epoch: a number in place of text, a minus sign, an empty text, a sign without
    // digits, and 2 to the power of 64, one above the largest 64-bit value. The group is missing
    // too, because "abc" has an odd number of hex digits.
    for (const char *epoch : {R"(7)", R"("-7")", R"("")", R"("+")", R"("18446744073709551616")"}) {
        auto p =
            page(std::string(R"({"away": {"missedFrom": 1, "keptFrom": 4, "keptFromEpoch": )") +
                 epoch + R"(, "keptFromGroup": "abc"}})");
        // Unusable optional fields do not spoil the page. It still reads as away, with no epoch
        // and no group, where a bad required field would be an error.
        ASSERT_TRUE(p) << epoch;
        EXPECT_FALSE(std::get<net::ReadPage::Away>(*p).kept_from_epoch) << epoch;
        EXPECT_FALSE(std::get<net::ReadPage::Away>(*p).kept_from_group) << epoch;
    }

    auto entries = page(R"({"entries": [{"seq": 3, "at": -5, "from": "relay", "bytes": "AQ=="},
                             {"seq": 4, "at": 6, "from": "a/agent.0123456789ab.pc",
                              "bytes": "Ag==", "change": "room", "repair": {"at": 2}}],
                            "agentsReady": [], "more": true})");
    ASSERT_TRUE(entries) << entries.error().message();
    const auto &e = std::get<net::ReadPage::Entries>(*entries);
    ASSERT_EQ(e.entries.size(), 2u);
    // A time before 1970 passes through unchanged; the reader asks for a whole number and sets no
    // lower limit.
    EXPECT_EQ(e.entries[0].time, -5);
    EXPECT_FALSE(e.entries[0].sender_is_agent);
    // Whether the sender is an agent is worked out from the form of its identity, as the entry has
    // no field for it.
    EXPECT_TRUE(e.entries[1].sender_is_agent);
    EXPECT_TRUE(e.entries[1].room_change);
    EXPECT_EQ(e.entries[1].repair_from, 2u);
    EXPECT_EQ(e.agents_ready, std::vector<std::string>{}) << "an empty list is not none";
    EXPECT_FALSE(e.holders);
    EXPECT_TRUE(e.more);

    auto holders =
        page(R"({"entries": [], "more": false, "holders": {"owner": null, "admins": []}})");
    ASSERT_TRUE(holders);
    // Holders that are present but empty equal a default value, which differs from the absent
    // holders checked above. A caller can thus tell "nobody holds a role" from "the relay did not
    // say".
    EXPECT_EQ(std::get<net::ReadPage::Entries>(*holders).holders, role_record::Effective{});
}

// The chain comes with every page; a record read once is not read again, and one that cannot be
// read is refused every time.
TEST(ReadPage, ChainRecordsReadOnceAreKeptAndUnreadableOnesRefusedEachTime) {
    const std::string a(32, 'a'), b(32, 'b');
    // A readable first record of room "r", built by hand with two person ids. It is compared as
    // text, so its exact spelling matters.
    const std::string good = R"({"room":"r","n":0,"prev":"","private":[")" + a + R"(",")" + b +
                             R"("],"by":")" + a + R"(","at":1})";
    auto with_chain = [](const std::string &record) {
        json::Sorted answer = parsed(R"({"entries": [], "more": false})");
        json::Sorted link = json::Sorted::object();
        link["record"] = record;
        link["sig"] = "00";
        answer["rolesChain"] = json::Sorted::array({link});
        return answer;
    };
    net::ReadableRecords known;
    // The first round reads the record and remembers it, and the second finds it known. Both must
    // return it in the page's chain, since remembering saves the reading and not the delivery.
    for (int i = 0; i < 2; ++i) {
        auto page = net::read_page_from_answer("r", with_chain(good), &known);
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(std::get<net::ReadPage::Entries>(*page).roles_chain.at(0).text, good);
        EXPECT_TRUE(known.contains(good));
    }
    // The unreadable record must not be remembered, or the second round would take it for one that
    // had been read and let the page through.
    for (int i = 0; i < 2; ++i) {
        auto bad = net::read_page_from_answer("r", with_chain("{}"), &known);
        ASSERT_FALSE(bad);
        EXPECT_TRUE(
            bad.error().text().starts_with("room r sent a role record that cannot be read: "))
            << bad.error().text();
        EXPECT_FALSE(known.contains("{}"));
    }
    // The memory already holds the good record, so adding as many new texts as the limit allows
    // goes one over. With a limit of 3, the record, "0" and "1" would fill it, and "2" would start
    // it afresh without the record.
    for (std::size_t i = 0; i < net::ReadableRecords::limit; ++i)
        known.add(std::to_string(i));
    EXPECT_FALSE(known.contains(good)) << "a full memory starts afresh";
}

} // namespace
