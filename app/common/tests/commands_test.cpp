// The helpers every command shares, over real stores and the stand-in relay on loopback.
#include "app/common/commands.h"

#include "core/net/own_store.h"
#include "core/rooms/outbox.h"
#include "core/testing/relay_devices.h"
#include "core/testing/test_support.h"
#include "desktop/tests/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Each id is 32 characters from the range a to f, so it reads as lower-case hex, which the id
// hiding tested further down depends on.
const std::string ann_id(32, 'a');
const std::string bob_id(32, 'b');
const std::string cat(32, 'c');

// A client over a new store at dir/name for `base`; with `identity`, the store holds it and,
// unless `account` is false, an account key.
net::Client client_at(const TempDir &dir, const std::string &name, const std::string &base,
                      const std::string &identity = {}, bool account = true) {
    auto st = store::Store::open(dir / name, test_support::key(), false);
    EXPECT_TRUE(st) << st.error().message();
    // The two keys are created separately so that a test can have a device with an identity but no
    // account key, a state that `connect_if_needed` must refuse.
    if (!identity.empty()) {
        EXPECT_TRUE(st->create_identity(identity));
        if (account) {
            EXPECT_TRUE(st->create_account_key());
        }
    }
    auto c = net::Client::make(std::move(*st), base, net::own_store_services());
    EXPECT_TRUE(c) << c.error().message();
    net::Timing fast;
    fast.request = std::chrono::seconds(5);
    c->set_timing(fast);
    // `*c` is an lvalue inside the result, so it needs the explicit move to leave the function
    // without a copy.
    return std::move(*c);
}

// Asks both accessors about the same state and requires them to agree, on the outcome as well as
// on the message. Returns "lent" when a client is available, otherwise the refusal.
std::string refusal(state::Inner &inner) {
    auto c = commands::client_mut(inner);
    auto r = commands::client_ref(inner);
    EXPECT_EQ(c.has_value(), r.has_value());
    if (c) {
        EXPECT_EQ(*c, &*inner.client);
        return "lent";
    }
    EXPECT_EQ(c.error(), r.error());
    return c.error();
}

// The rows fix the precedence: a running backup is reported before `busy`, `busy` before a kept
// store failure, and that failure before the general "not open" text. In the second row a backup
// and a failure are both present, and the backup is what the user hears about.
TEST(ClientMut, RefusalsInTheirOrder) {
    TempDir dir;
    struct Case {
        bool backup, busy, client;
        std::optional<std::string> failure;
        std::string expected;
    } cases[] = {
        {true, true, true, {}, "a backup is running; try again in a moment"},
        {true, false, false, "kept failure", "a backup is running; try again in a moment"},
        {false, true, true, {}, "busy; try again in a moment"},
        {false, true, false, "kept failure", "busy; try again in a moment"},
        {false, false, false, "the local store x could not be opened: wrong key",
         "the local store x could not be opened: wrong key"},
        {false, false, false, {}, "the local store is not open"},
        {false, false, true, {}, "lent"},
    };
    // Counts the rows that hold a client, so each gets its own store file: s0.db, s1.db and s2.db.
    int n = 0;
    for (const Case &c : cases) {
        state::Inner inner;
        inner.backup_running = c.backup;
        inner.busy = c.busy;
        inner.store_failure = c.failure;
        if (c.client)
            inner.client.emplace(
                client_at(dir, "s" + std::to_string(n++) + ".db", "http://127.0.0.1:9"));
        EXPECT_EQ(refusal(inner), c.expected);
        // Asking must change nothing: the marks and the kept failure are the same after a refusal
        // as before it.
        EXPECT_EQ(inner.backup_running, c.backup);
        EXPECT_EQ(inner.busy, c.busy);
        EXPECT_EQ(inner.store_failure, c.failure);
        // `store_error` looks at the kept failure and not at the marks or the client. The first
        // row has a client and both marks set, yet it still gives the "not open" text.
        EXPECT_EQ(commands::store_error(inner),
                  c.failure ? *c.failure : std::string("the local store is not open"));
    }
}

TEST(WaitForClient, WaitsWithTheLockFreeAndTakesItOnceTheMarkClears) {
    // One round for each mark, so that either one alone is shown to hold the waiter back.
    for (bool backup : {true, false}) {
        state::Account account;
        (backup ? account.inner.backup_running : account.inner.busy) = true;
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            // The lock comes back already held, with both marks clear under it, so the waiter can
            // change the account at once without another check.
            auto lock = commands::wait_for_client(account);
            EXPECT_TRUE(lock.owns_lock());
            EXPECT_FALSE(account.inner.backup_running || account.inner.busy);
            account.inner.answer_counter = 7;
            got = true;
        });
        // Others take the lock while the waiter waits.
        for (int i = 0; i < 10; ++i) {
            // The sleep is outside the lock. Ten rounds keep the mark set for at least 200 ms, and
            // if the waiter slept while holding the mutex, the lock below would never be obtained
            // and the test would hang.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard lock(account.mutex);
            EXPECT_FALSE(got.load());
        }
        {
            // The marks are cleared under the mutex and nothing here signals the waiter, so
            // `wait_for_client` has to notice the change by itself.
            std::lock_guard lock(account.mutex);
            account.inner.backup_running = false;
            account.inner.busy = false;
        }
        // The thread refers to `account` and `got`, so it must end before they go out of scope.
        // The join also makes reading the counter without the lock correct.
        waiter.join();
        EXPECT_TRUE(got.load());
        EXPECT_EQ(account.inner.answer_counter, 7u);
    }
}

TEST(ConnectIfNeeded, WithoutAnAccountNothingIsTried) {
    TempDir dir;
    desktop::testing::LoopbackServer server("<p>not a relay</p>");
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // The first round has neither identity nor account key, the second an identity without the
    // account key. Both count as not set up.
    for (bool identity : {false, true}) {
        state::Account account;
        state::Inner &inner = account.inner;
        // `connect_if_needed` takes the held lock as its argument. Being declared after `account`,
        // the lock is released before the mutex inside it is destroyed.
        state::AccountLock lock(account.mutex);
        inner.client.emplace(client_at(dir, identity ? "id.db" : "none.db", base,
                                       identity ? ann_id + "/desk" : "", false));
        auto r = commands::connect_if_needed(lock);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "this device is not set up yet; log in first");
        EXPECT_FALSE(inner.connected);
    }
    // A real server listens at the address, so a count of zero shows that the refusal came before
    // any traffic, not from a failed attempt.
    EXPECT_EQ(server.requests(), 0);
}

TEST(ConnectIfNeeded, RefusalsAndTheConnectedMark) {
    TempDir dir;
    state::Account account;
    state::Inner &inner = account.inner;
    state::AccountLock lock(account.mutex);
    // With no client and no kept failure the general text is given; once a failure is kept, the
    // next call gives that instead.
    EXPECT_EQ(commands::connect_if_needed(lock).error(), "the local store is not open");
    inner.store_failure = "the local store could not be opened: wrong key";
    EXPECT_EQ(commands::connect_if_needed(lock).error(),
              "the local store could not be opened: wrong key");
    inner.client.emplace(client_at(dir, "a.db", "http://127.0.0.1:9", ann_id + "/desk"));
    // The failure set earlier is still there, but `busy` takes precedence, as it does in
    // `client_mut`.
    inner.busy = true;
    EXPECT_EQ(commands::connect_if_needed(lock).error(), "busy; try again in a moment");
    // Marked connected: no sign-in and no look at the marks; the next client_mut refuses.
    inner.connected = true;
    // A set `connected` mark ends the call early with success, even though `busy` is still set.
    // Success here therefore doesn't promise a usable client, and the caller still has to go
    // through `client_mut`.
    EXPECT_TRUE(commands::connect_if_needed(lock));
    EXPECT_EQ(commands::client_mut(inner).error(), "busy; try again in a moment");
}

TEST(ConnectIfNeeded, AnUnknownDeviceIsRefusedReadably) {
    TempDir dir;
    // This relay runs and answers but has been given no devices, so the sign-in is refused by the
    // relay itself rather than failing for want of a connection.
    test_support::RelayProcess relay(QUENDAL_RELAY_PATH, {});
    ASSERT_NE(relay.port(), 0);
    state::Account account;
    state::Inner &inner = account.inner;
    state::AccountLock lock(account.mutex);
    inner.client.emplace(client_at(dir, "a.db", relay.base(), ann_id + "/desk"));
    auto r = commands::connect_if_needed(lock);
    ASSERT_FALSE(r);
    // The own id is named ("unknown person" without a display name) and nothing is left raw.
    EXPECT_EQ(r.error(),
              "this device could not sign in: this device is not known to quendal: unknown device");
    // A refused sign-in must leave the mark clear, or the next call would return early as if
    // connected.
    EXPECT_FALSE(inner.connected);
}

// Gives tests a running relay that knows two devices, and clients that can really sign in to it.
// The relay is held by pointer so that a test can stop it midway with `reset`.
class WithRelay : public ::testing::Test {
protected:
    TempDir dir;
    // Store file name to the identity it holds; `open` takes one of these file names.
    std::map<std::string, std::string> identity_of{{"a.db", ann_id + "/desk"},
                                                   {"b.db", bob_id + "/pc"}};
    relay_devices::Keys keys;
    std::unique_ptr<test_support::RelayProcess> relay;

    void SetUp() override {
        // The order matters: the relay is started from the keys made here, and `open` needs both
        // the stores in `dir` and the relay's port.
        keys = relay_devices::make(dir.path(), identity_of);
        relay = relay_devices::start_relay(keys);
        ASSERT_NE(relay->port(), 0);
    }

    net::Client open(const std::string &file) {
        // The last argument is true here and false in `client_at`: this store was already made
        // during set-up, while `client_at` starts a new one.
        auto st = store::Store::open(dir / file, test_support::key(), true);
        EXPECT_TRUE(st) << st.error().message();
        auto c = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
        EXPECT_TRUE(c) << c.error().message();
        net::Timing fast;
        fast.request = std::chrono::seconds(5);
        c->set_timing(fast);
        // Hands the client the signature key of each device made in set-up, its own included, so
        // that either can be checked without a further exchange.
        for (const auto &[identity, key] : keys.signature)
            c->vouched_keys()[identity] = key;
        return std::move(*c);
    }
};

// `note_if_dead` does two jobs: it makes the message readable and, if the client's connection is
// gone, clears `connected`. The test passes it one failure with the relay alive and one after the
// relay has stopped.
TEST_F(WithRelay, ADeadConnectionClearsTheMark) {
    state::Account account;
    state::Inner &inner = account.inner;
    state::AccountLock lock(account.mutex);
    inner.client.emplace(open("a.db"));
    ASSERT_TRUE(commands::connect_if_needed(lock));
    EXPECT_TRUE(inner.connected);
    // A failure while the connection lives keeps the mark.
    EXPECT_EQ(commands::note_if_dead(inner, "the room " + bob_id + " could not be renamed: x"),
              "the room (id hidden) could not be renamed: x");
    EXPECT_TRUE(inner.connected);

    // Stopping the relay makes the request fail, but the client may notice the lost connection
    // slightly later. The loop allows up to 100 waits of 50 ms, about five seconds, before the
    // checks go on.
    relay.reset();
    auto failed = inner.client->request("rooms", ::json::Sorted::object());
    for (int i = 0; i < 100 && !inner.client->is_dead(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(failed);
    std::string shown =
        commands::note_if_dead(inner, "the rooms could not be read: " + failed.error().message());
    EXPECT_TRUE(shown.starts_with("the rooms could not be read: ")) << shown;
    // With the mark cleared, the next `connect_if_needed` no longer takes its early exit.
    EXPECT_FALSE(inner.connected) << shown;
}

TEST_F(WithRelay, StatingARoomsNameReachesTheRoom) {
    net::Client a = open("a.db");
    ASSERT_TRUE(a.connect());
    auto room = a.create_room("First");
    ASSERT_TRUE(room) << room.error().message();
    // The call writes the name and description to the local store and also sends the record. The
    // empty outbox below shows that nothing was left waiting.
    ASSERT_TRUE(commands::state_room_in_core(a, *room, "Second", "about things"));
    EXPECT_EQ(a.store().room_name(*room).value(), "Second");
    EXPECT_EQ(a.store().room_description(*room).value(), "about things");
    auto outbox = a.store().outbox(*room);
    ASSERT_TRUE(outbox);
    EXPECT_TRUE(outbox->empty());

    // Without a live connection the record is queued and the sync's failure is given.
    a.disconnect();
    // An error here doesn't mean that nothing happened: the record stays in the outbox, so a
    // caller that simply repeats the call may queue another one.
    auto r = commands::state_room_in_core(a, *room, "Third", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(a.store().outbox(*room).value().size(), 1u);
}

// Text passes through two steps: ids of known people become names, then whatever still looks like
// an id is hidden. Ann is known through her own profile name and Bob through the nickname pinned
// with his key; the third id is in neither place.
TEST(Readable, IdsOfKnownPeopleAreNamed) {
    TempDir dir;
    net::Client c = client_at(dir, "a.db", "http://127.0.0.1:9", ann_id + "/desk");
    store::Store &st = c.store();
    ASSERT_TRUE(st.seal_setting("profile.name", ::json::Sorted("Ann")));
    ASSERT_TRUE(st.pin_person_key(bob_id, Bytes(32, 7), "bobby"));
    // An id is a run of exactly 32 lower-case hex digits. Bob's id followed by "0" makes a run of
    // 33 and is left as it is, as are 31 digits and 32 capital A's. In "x" plus Bob's id the x is
    // no hex digit, so the run is still 32 long and is hidden, though not named.
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"sent by " + ann_id, "sent by Ann"},
        {"sent by " + bob_id + ".", "sent by bobby."},
        {"sent by " + cat, "sent by (id hidden)"},
        {ann_id + "/desk is offline", "Ann/desk is offline"},
        {bob_id + "/pc and " + cat + "/pc", "bobby/pc and one of someone's devices"},
        {"x" + bob_id, "x(id hidden)"},
        // Not looked up next to a letter, digit or "_"; the scrub still hides what it sees as an
        // id.
        {bob_id + "_", "(id hidden)_"},
        {"_" + ann_id, "_(id hidden)"},
        {"x" + ann_id + "/desk", "x" + std::string("one of someone's devices")},
        {bob_id + "0", bob_id + "0"},
        {ann_id.substr(0, 31), ann_id.substr(0, 31)},
        {"no ids here: ABCDEF " + std::string(32, 'A'),
         "no ids here: ABCDEF " + std::string(32, 'A')},
        {"", ""},
    };
    for (const Case &k : cases)
        EXPECT_EQ(commands::readable(st, k.text), k.expected) << k.text;

    // Without an identity no id is this account's.
    TempDir other;
    // Ann's id was named above because that store's identity is hers. This store has no identity,
    // so the same id is a stranger's.
    net::Client none = client_at(other, "n.db", "http://127.0.0.1:9");
    EXPECT_EQ(commands::readable(none.store(), "by " + ann_id), "by (id hidden)");
}

// For the own person the order is the name set for the room, then the profile name, then "unknown
// person". The second field of the label is filled just for the pinned person, with the nickname.
TEST(PersonLabel, NamesInTheirOrder) {
    TempDir dir;
    net::Client c = client_at(dir, "a.db", "http://127.0.0.1:9", ann_id + "/desk");
    store::Store &st = c.store();
    ASSERT_TRUE(st.pin_person_key(bob_id, Bytes(32, 7), "bobby"));
    using L = commands::PersonLabel;
    // No names yet: own person and strangers are unknown, a pinned person is their nickname.
    EXPECT_EQ(commands::person_label(st, std::nullopt, ann_id).value(), (L{"unknown person", {}}));
    EXPECT_EQ(commands::person_label(st, "r1", cat).value(), (L{"unknown person", {}}));
    EXPECT_EQ(commands::person_label(st, "r1", bob_id).value(), (L{"bobby", "bobby"}));

    ASSERT_TRUE(st.seal_setting("profile.name", ::json::Sorted("Ann")));
    // Maps a room to the own name used there. Room r1 gives "Annie", while r2 has no entry and
    // falls back to "Ann".
    ASSERT_TRUE(st.seal_setting("profile.rooms", ::json::Sorted::parse(R"({"r1":"Annie"})")));
    EXPECT_EQ(commands::person_label(st, std::nullopt, ann_id).value(), (L{"Ann", {}}));
    EXPECT_EQ(commands::person_label(st, "r1", ann_id).value(), (L{"Annie", {}}));
    EXPECT_EQ(commands::person_label(st, "r2", ann_id).value(), (L{"Ann", {}}));

    // A damaged setting is named.
    ASSERT_TRUE(st.seal_setting("profile.rooms", ::json::Sorted::parse(R"([1])")));
    // The setting is now an array where an object is needed. That gives an error instead of a
    // quiet fallback to "Ann", which would show the wrong name without a hint of the damage.
    auto bad = commands::person_label(st, "r1", ann_id);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("your name in this room could not be read: "))
        << bad.error();
}

TEST(Labels, OwnPersonRoomLabelAndUnnamedRooms) {
    TempDir dir;
    net::Client none = client_at(dir, "n.db", "http://127.0.0.1:9");
    EXPECT_EQ(commands::own_person(none.store()).error(), "this device has no identity yet");
    net::Client c = client_at(dir, "a.db", "http://127.0.0.1:9", ann_id + "/desk");
    EXPECT_EQ(commands::own_person(c.store()).value(), ann_id);

    EXPECT_EQ(commands::person_of(ann_id + "/desk"), ann_id);
    EXPECT_EQ(commands::person_of(ann_id), ann_id);
    // The cut is at the first slash, so "a/b/c" gives "a" and not "a/b". Text without a slash
    // comes back whole.
    EXPECT_EQ(commands::person_of("a/b/c"), "a");
    EXPECT_EQ(commands::person_of(""), "");

    // The label shows at most the first eight characters, and shorter ids are used whole.
    // Characters are counted, not bytes: nine é take 18 bytes in UTF-8 and are cut to eight é,
    // where a cut at eight bytes would leave four.
    struct Case {
        std::string room, expected;
    } rooms[] = {
        {"0123456789abcdef", "Unnamed room (01234567)"}, {"abc12", "Unnamed room (abc12)"},
        {"12345678", "Unnamed room (12345678)"},         {"", "Unnamed room ()"},
        {"ééééééééé", "Unnamed room (éééééééé)"},
    };
    for (const Case &k : rooms)
        EXPECT_EQ(commands::unnamed_room(k.room), k.expected) << k.room;

    ASSERT_TRUE(c.store().create_room("r-named", "Plans"));
    // Written directly in SQL so that a room can have a stored name that is empty. Such a name is
    // returned as it is; the "Unnamed room" label is for a room with no stored name at all.
    ASSERT_TRUE(c.store().conn().run(
        "INSERT INTO room_names (room, name) VALUES ('r-named', 'Plans'), ('r-empty', '')"));
    EXPECT_EQ(commands::room_label(c.store(), "r-empty").value(), "");
    EXPECT_EQ(commands::room_label(c.store(), "r-named").value(), "Plans");
    EXPECT_EQ(commands::room_label(c.store(), "r-unknown-room").value(), "Unnamed room (r-unknow)");
}

TEST(Encodings, HexAndBase64) {
    // Two lower-case digits for each byte, with the leading zero kept: 0x0f gives "0f". Without it
    // the text could not be split back into bytes.
    EXPECT_EQ(commands::hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
    EXPECT_EQ(commands::hex(Bytes{}), "");
    // Decoding takes either case but nothing else: an odd length, a "0x" prefix or a space refuses
    // the whole text. Empty text is valid and gives no bytes, which a caller must tell apart from
    // the refusal.
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"", Bytes{}},
        {"0a", Bytes{0x0a}},
        {"aBcD", Bytes{0xab, 0xcd}},
        {"ABCDEF", Bytes{0xab, 0xcd, 0xef}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0x12", std::nullopt},
        {" 12", std::nullopt},
    };
    for (const Case &k : cases)
        EXPECT_EQ(commands::hex_decode(k.text), k.bytes) << k.text;

    // One, two and three bytes cover both padding lengths and none.
    EXPECT_EQ(commands::base64(Bytes{}), "");
    EXPECT_EQ(commands::base64(Bytes{'f'}), "Zg==");
    EXPECT_EQ(commands::base64(Bytes{'f', 'o'}), "Zm8=");
    EXPECT_EQ(commands::base64(Bytes{'f', 'o', 'o'}), "Zm9v");
    // The bits 11111011 11111111 split into 62, 63 and 60, which are "+", "/" and "8" in the
    // standard alphabet. The URL-safe alphabet would give "-_8" instead.
    EXPECT_EQ(commands::base64(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Clock, NowIsAfter2020) {
    auto now = commands::now_ms();
    ASSERT_TRUE(now);
    // The start of 2020 in UTC, in milliseconds. A clock value in seconds would be about a
    // thousand times smaller and fail here.
    EXPECT_GT(*now, 1577836800000);
}

TEST(PickedFolder, KeysInOrder) {
    // Compares the dumped text, so key names, their order and the unescaped "ü" are all fixed, not
    // just the values.
    EXPECT_EQ(commands::to_json({"Backups ü", true, "/media/usb/Backups ü"}).dump(),
              R"({"folderName":"Backups ü","sameDisk":true,"path":"/media/usb/Backups ü"})");
}

} // namespace
