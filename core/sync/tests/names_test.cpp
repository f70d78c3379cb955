// Display names and room names through the stand-in relay: alice's two devices and bob, each a
// store file of its own; rooms made by alice and joined from the Welcomes she keeps.
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/message.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"
#include "core/store/profile.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/testing/account_fixture.h"
#include "core/testing/people.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::RelayProcess;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

using test_support::kAlice;
using test_support::kAliceDesk;
using test_support::kAlicePerson;
using test_support::kBobPerson;
const std::string kBobPc = kBobPerson + "/pc";

// Fixture for all the tests here. SetUp makes the device keys and store files first, then starts
// the relay from those keys; clients connect only when a test first asks for them through dev. A
// test names a device by its store file, such as "a.db", and that name is the key into both
// identity_of and clients.
class Names : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<RelayProcess> relay;
    std::map<std::string, std::string> identity_of{
        {"a.db", kAlice}, {"a2.db", kAliceDesk}, {"b.db", kBobPc}};
    relay_devices::Keys keys;
    std::map<std::string, Bytes> signature_keys; // identity -> MLS signature key
    // An empty optional marks a device that has not connected yet. Being a std::map, it keeps
    // references to its entries valid while others are added, so a test can hold one client and
    // still call dev for another.
    std::map<std::string, std::optional<net::Client>> clients;

    void SetUp() override {
        keys = relay_devices::make(dir.path(), identity_of);
        relay_devices::pin_others(dir.path(), identity_of, keys, {"a.db", "a2.db", "b.db"});
        signature_keys = keys.signature;
        relay = relay_devices::start_relay(keys);
        ASSERT_NE(relay->port(), 0) << "the relay did not start";
    }
    // Drops the clients while the relay is still running and the directory with their store files
    // still exists.
    void TearDown() override { clients.clear(); }

    // The device's connected client, made once.
    net::Client &dev(const std::string &file) {
        auto &slot = clients[file];
        if (slot)
            return *slot;
        if (auto c = relay_devices::connect(dir / file, relay->base(), keys))
            slot.emplace(std::move(*c));
        return *slot;
    }

    // Returns an empty string when the relay or the store refuses, after recording a test failure
    // with the reason.
    std::string make_room(const std::string &name) {
        auto made = dev("a.db").create_room(name);
        EXPECT_TRUE(made) << made.error().message();
        return made.value_or("");
    }

    // The adder's key change adds the newcomers' devices; each joins from its Welcome.
    void add(const std::string &room, const std::string &adder,
             const std::vector<std::string> &newcomers) {
        // Each key package comes from the newcomer's own store, because the matching private part
        // has to be there when that device later opens its Welcome.
        std::vector<Bytes> kps;
        for (const auto &n : newcomers) {
            auto kp = dev(n).store().key_package();
            ASSERT_TRUE(kp) << kp.error().message();
            kps.push_back(*kp);
        }
        auto &a = dev(adder);
        // The change is handed over here, and the count of Welcomes delivered is read from the
        // sync that follows. It must equal the number of newcomers before any of them tries to
        // join. A failed assertion leaves only this helper, not the test that called it.
        auto change = a.store().send_change(room, message::new_id(), kps, {}, *net::now_ms());
        ASSERT_TRUE(change) << change.error().message();
        auto synced = a.sync_room(room);
        ASSERT_TRUE(synced) << synced.error().message();
        ASSERT_EQ(synced->welcomes_delivered, newcomers.size());
        for (const auto &n : newcomers)
            relay_devices::join_pushed_welcome(dev(n), room);
    }

    // Asks the relay itself how much it holds for a room, always over the connection of "a.db", so
    // that device must be connected at the time. Tests compare two readings rather than rely on an
    // absolute number, since creating a room and adding devices also count. No reply gives -1.
    std::int64_t size(const std::string &room) {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        auto reply = dev("a.db").request("testRoom", body);
        EXPECT_TRUE(reply && !reply->err);
        return reply ? reply->ok_value["size"].get<std::int64_t>() : -1;
    }

    void sync(const std::string &file, const std::string &room) {
        auto r = dev(file).sync_room(room);
        EXPECT_TRUE(r) << r.error().message();
    }

    // An empty result means that this device knows no name for the person in that room. A read
    // that fails gives the same result but also records a test failure.
    std::optional<std::string> name_in(const std::string &file, const std::string &room,
                                       const std::string &person) {
        auto name = dev(file).store().display_name(room, person);
        EXPECT_TRUE(name) << name.error().message();
        return name.value_or(std::nullopt);
    }
};

TEST_F(Names, ADisplayNameIsStatedInTheRoomsThatUseIt) {
    const std::vector<std::string> rooms{make_room("One"), make_room("Two"), make_room("Three")};
    for (const auto &room : rooms)
        add(room, "a.db", {"b.db"});
    // The third room gets a name of its own, written straight into the settings. Nothing states it
    // in the room, so bob later finds neither "Annie" nor "Ann" there.
    json::Sorted own = json::Sorted::object();
    own[rooms[2]] = "Annie";
    auto &a = dev("a.db");
    ASSERT_TRUE(a.put_setting("profile.rooms", own));
    // Read after the rooms are set up and the setting is put, so only what set_display_name sends
    // makes a difference.
    std::vector<std::int64_t> before;
    for (const auto &room : rooms)
        before.push_back(size(room));

    auto set = a.set_display_name("  Ann  ");
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_TRUE(a.take_error_notices().empty());
    EXPECT_EQ(**a.store().setting("profile.name"), "Ann") << "stored trimmed";
    EXPECT_EQ(size(rooms[0]), before[0] + 1);
    EXPECT_EQ(size(rooms[1]), before[1] + 1);
    EXPECT_EQ(size(rooms[2]), before[2]) << "the room with a name of its own is passed over";
    for (int i : {0, 1, 2})
        sync("b.db", rooms[i]);
    EXPECT_EQ(name_in("b.db", rooms[0], kAlicePerson), "Ann");
    EXPECT_EQ(name_in("b.db", rooms[1], kAlicePerson), "Ann");
    EXPECT_EQ(name_in("b.db", rooms[2], kAlicePerson), std::nullopt);
    // The other device gets the name by syncing settings; it takes part in none of these rooms.
    ASSERT_TRUE(dev("a2.db").sync_settings());
    EXPECT_EQ(**dev("a2.db").store().setting("profile.name"), "Ann") << "the other device";

    // A name of 65 characters is refused before anything is stored or sent.
    const auto cursor = *a.store().settings_after();
    // 65 is the shortest length that breaks the limit of 64.
    auto refused = a.set_display_name(std::string(65, 'x'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "refused: a display name must be at most 64 characters");
    EXPECT_EQ(**a.store().setting("profile.name"), "Ann");
    EXPECT_EQ(*a.store().settings_after(), cursor) << "nothing was put";
    EXPECT_EQ(size(rooms[0]), before[0] + 1);

    // A room this account left takes no message, and raises no notice.
    ASSERT_TRUE(a.store().mark_left(rooms[1], *net::now_ms()));
    ASSERT_TRUE(a.set_display_name("Ann Lee"));
    EXPECT_TRUE(a.take_error_notices().empty());
    // Two accepted names, "Ann" and "Ann Lee", make two messages here. The room that was left
    // stays at the one it got for "Ann".
    EXPECT_EQ(size(rooms[0]), before[0] + 2);
    EXPECT_EQ(size(rooms[1]), before[1] + 1);
}

TEST_F(Names, DevicesJustAddedLearnTheRoomsNameAndItsMembersNames) {
    const std::string room = make_room("Plans");
    add(room, "a.db", {"b.db"});
    auto &a = dev("a.db");
    ASSERT_TRUE(dev("b.db").set_display_name("Bob"));
    sync("a.db", room);
    ASSERT_EQ(name_in("a.db", room, kBobPerson), "Bob");

    // 399 more people whose records still verify, and alice's own: 401 forwardable records.
    auto guest_key = settings::key_pair(account_fixture::key_text(7));
    ASSERT_TRUE(guest_key);
    for (int i = 0; i < 399; ++i) {
        // One letter and 31 padded digits make 32 characters, plus the closing null. Each number
        // gives a different person.
        char person[33];
        std::snprintf(person, sizeof person, "c%031d", i);
        ASSERT_TRUE(a.store().pin_person_key(person, guest_key->public_key, std::nullopt));
        // The same name and number go into the signed record and into the call that applies it, so
        // the stored row agrees with what was signed.
        auto record = profile::make_record(*guest_key, person, room, "Guest", 1000 + i);
        ASSERT_TRUE(record);
        ASSERT_TRUE(store::apply_profile_record(a.store().conn(), room, person, "Guest", 1000 + i,
                                                record->record, record->sig));
    }
    // Putting the setting directly stores the name without stating it in the room. Alice's record
    // is then applied to the store by hand, so it is there to forward although no message carried
    // it.
    ASSERT_TRUE(a.put_setting("profile.name", "Ann"));
    auto mine = a.store().make_own_profile_record(room, "Ann");
    ASSERT_TRUE(mine);
    ASSERT_TRUE(store::apply_profile_record(a.store().conn(), room, kAlicePerson, "Ann", 1,
                                            mine->record, mine->sig));
    // 399 guests, bob and alice make 401, one more than fits in a message of 400 records, so the
    // send has to split.
    ASSERT_EQ(a.store().forwardable_profile_records(room)->size(), 401u);

    add(room, "a.db", {"a2.db"});
    // Taken after the add, so that the key change is not counted. The total then rises by one for
    // the room's name and by two for the profiles.
    const auto before = size(room);
    a.send_room_name_after_add(room);
    EXPECT_EQ(size(room), before + 1);
    a.send_profiles_after_add(room);
    EXPECT_EQ(size(room), before + 3) << "400 records, then 1";
    EXPECT_TRUE(a.take_error_notices().empty());
    json::Sorted op = json::Sorted::object();
    op["op"] = "send";
    auto last = a.request("testLast", op);
    ASSERT_TRUE(last);
    // A small last message shows that the split is 400 and 1, not two halves.
    EXPECT_LT(last->ok_value["bytes"].get<std::string>().size(), 2000u)
        << "the last message holds one record";

    auto &a2 = dev("a2.db");
    // Joining from the Welcome does not bring the room's name; only the sync below does.
    ASSERT_EQ(*a2.store().room_name(room), std::nullopt);
    sync("a2.db", room);
    EXPECT_EQ(*a2.store().room_name(room), "Plans");
    // The result has two layers: the read can fail, or it can succeed with no roles known. Both
    // are checked before the owner is read.
    auto roles =
        a2.store().effective_roles(room, [&](std::string_view r) { return a2.store().members(r); });
    ASSERT_TRUE(roles && *roles) << "the stated head lets the newcomer trust the roles";
    EXPECT_EQ((*roles)->owner, kAlicePerson);
    EXPECT_EQ(name_in("a2.db", room, kAlicePerson), "Ann");
    EXPECT_EQ(name_in("a2.db", room, kBobPerson), "Bob");
    // Of the 401 records, alice's and bob's became names, and the other 399 are kept as notes.
    EXPECT_EQ(a2.store().profile_notes(room)->size(), 399u)
        << "the guests' records arrived too; this device knows none of their keys";
}

// Runs a table of cases against one room. Each breaks something in alice's store, calls one
// sender, mends the store, then checks the notice raised and the growth of the room. The senders
// return nothing to the test, so the notices are how a failure shows.
TEST_F(Names, EachSenderTurnsAProblemIntoOneNotice) {
    const std::string room = make_room("Plans");
    add(room, "a.db", {"b.db"});
    auto &a = dev("a.db");
    // Put as a setting only, so bob has not been told the name; the end of the test relies on
    // that.
    ASSERT_TRUE(a.put_setting("profile.name", "Ann"));
    auto &db = a.store().conn();
    // Empty SQL means there is nothing to break or mend, and an empty notice means that none may
    // be raised.
    struct Case {
        std::string what;
        std::string break_sql, mend_sql;
        std::function<void()> send;
        std::string notice; // the whole text, or its beginning when it ends with "..."
        int sent;           // messages the relay took
    };
    const std::string r = "room " + room;
    // The row with unknown roles expects one message and a notice together: the name still goes
    // out, only without the chain's head. In the damaged name row the setting is JSON text, so 5
    // is a valid value of the wrong type, and the mend puts back the quoted string.
    const std::vector<Case> cases{
        {"a room without a name", "", "", [&] { a.send_room_name_after_add("nosuchroom"); }, "", 0},
        {"roles not known", "DELETE FROM room_roles", "", [&] { a.send_room_name_after_add(room); },
         "the roles of " + r +
             " could not be read, so the devices just added are not told the chain's head: "
             "refused: this room's roles are not known yet",
         1},
        {"no description column", "ALTER TABLE room_names RENAME COLUMN description TO d",
         "ALTER TABLE room_names RENAME COLUMN d TO description",
         [&] { a.send_room_name_after_add(room); },
         "the description of " + r +
             " could not be read, so the devices just added do not learn the name: store: ...",
         0},
        {"no room names", "ALTER TABLE room_names RENAME TO away",
         "ALTER TABLE away RENAME TO room_names", [&] { a.send_room_name_after_add(room); },
         "the name of " + r +
             " could not be read, so the devices just added do not learn it: "
             "store: ...",
         0},
        {"no profiles", "ALTER TABLE profiles RENAME TO away",
         "ALTER TABLE away RENAME TO profiles", [&] { a.send_profiles_after_add(room); },
         "the display names of " + r + " could not be sent to the devices just added: store: ...",
         0},
        {"a damaged name", "UPDATE settings SET value = '5' WHERE name = 'profile.name'",
         "UPDATE settings SET value = '\"Ann\"' WHERE name = 'profile.name'",
         [&] { a.send_own_profile(room); },
         "this person's display name for " + r + " could not be read, so it is not sent: ...", 0},
        {"no connection", "", "",
         [&] {
             // The reconnect belongs to the case itself, because the size check after it goes
             // through this same client.
             a.disconnect();
             a.send_own_profile(room);
             ASSERT_TRUE(a.connect());
         },
         "this person's display name for " + r +
             " could not be sent: not connected; call connect first",
         0},
    };
    for (const auto &c : cases) {
        const auto before = size(room);
        if (!c.break_sql.empty()) {
            ASSERT_TRUE(db.exec(c.break_sql)) << c.what;
        }
        c.send();
        // Mended before anything is checked, since the later cases and the final sync need the
        // tables under their proper names.
        if (!c.mend_sql.empty()) {
            ASSERT_TRUE(db.exec(c.mend_sql)) << c.what;
        }
        // Taken in every case, even when none is expected, so that a notice is counted against the
        // case that raised it.
        auto notices = a.take_error_notices();
        if (c.notice.empty()) {
            EXPECT_TRUE(notices.empty()) << c.what;
        } else {
            ASSERT_EQ(notices.size(), 1u) << c.what;
            // Only the text before the three dots is compared; what follows is the detail of the
            // underlying error.
            if (c.notice.ends_with("..."))
                EXPECT_TRUE(notices[0].starts_with(c.notice.substr(0, c.notice.size() - 3)))
                    << c.what << ": " << notices[0];
            else
                EXPECT_EQ(notices[0], c.notice) << c.what;
        }
        EXPECT_EQ(size(room), before + c.sent) << c.what;
    }
    // The profile queued while offline goes with the next sync.
    const auto before = size(room);
    sync("a.db", room);
    // One message, from the case without a connection. The case with the damaged name left nothing
    // waiting.
    EXPECT_EQ(size(room), before + 1);
    sync("b.db", room);
    EXPECT_EQ(name_in("b.db", room, kAlicePerson), "Ann");
}

TEST_F(Names, OnlyStoredRecordsGoWhenThisPersonHasNoName) {
    const std::string room = make_room("Plans");
    add(room, "a.db", {"b.db"});
    ASSERT_TRUE(dev("b.db").set_display_name("Bob"));
    auto &a = dev("a.db");
    sync("a.db", room);
    // Alice must have no name here, so that bob's stored record is the only one to forward.
    ASSERT_EQ(name_in("a.db", room, kAlicePerson), std::nullopt);
    add(room, "a.db", {"a2.db"});
    const auto before = size(room);
    a.send_profiles_after_add(room);
    EXPECT_TRUE(a.take_error_notices().empty());
    EXPECT_EQ(size(room), before + 1);
    sync("a2.db", room);
    EXPECT_EQ(name_in("a2.db", room, kBobPerson), "Bob");
    // No record was left as a note, because this device already holds bob's key and could take his
    // name at once.
    EXPECT_TRUE(dev("a2.db").store().profile_notes(room)->empty());

    // Nothing stored and no name: nothing is sent.
    const std::string empty = make_room("Quiet");
    const auto quiet = size(empty);
    a.send_profiles_after_add(empty);
    EXPECT_TRUE(a.take_error_notices().empty());
    EXPECT_EQ(size(empty), quiet);
}

} // namespace
