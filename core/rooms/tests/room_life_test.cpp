// A room's life on three devices, each a store in its own file reopened by every step that
// names it: the log is handed to each device as the relay would, page by page.
#include "core/records/role_record.h"
#include "core/rooms/gaps.h"
#include "core/rooms/group.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/log_apply.h"
#include "core/rooms/outbox.h"
#include "core/rooms/repair.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/pass_checks.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using room_sync::Answer;
using room_sync::Applied;
using room_sync::Entry;
using room_sync::Next;
using rooms_fixture::Bytes;
using store::Store;
using store::StoreError;
using test_support::TempDir;

const std::string kRoom = "r";
const std::string kAlicePerson(32, 'a');
const std::string kAlice = kAlicePerson + "/laptop";
const std::string kBob = std::string(32, 'b') + "/desk";
const std::string kCarol = std::string(32, 'c') + "/pc";
const std::map<std::string, std::string> identities{
    {"a.db", kAlice}, {"b.db", kBob}, {"c.db", kCarol}};
// The clock stands still at the real time the tests start (key packages carry real lifetimes).
const std::int64_t kNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();

// alice's account key, and the room's first role record that she signed with it: alice owns
// the room. A newcomer reads it with the room's log.
crypto::Ed25519KeyPair alice_key() {
    return *crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 7));
}

role_record::SignedRecord first_roles() {
    role_record::RoomRecord r;
    r.room = "r";
    r.owner = kAlicePerson;
    r.by = kAlicePerson;
    r.at = 1'700'000'000'000;
    return *role_record::sign_with(alice_key(), role_record::Record{r});
}

const store::IncomingCheck no_screening = [](const std::vector<std::string> &) { return false; };
using test_support::all_vouched;

message::Envelope post(std::string id, std::string text) {
    message::Post p;
    p.text = std::move(text);
    return {std::move(id), std::move(p)};
}

Entry entry(std::uint64_t place, const std::string &sender, Bytes bytes) {
    Entry e;
    e.place = place;
    e.time = kNow + static_cast<std::int64_t>(place);
    e.sender = sender;
    e.bytes = std::move(bytes);
    return e;
}

// The texts of the room's messages by id, as the device shows them.
std::map<std::string, std::string> texts(Store &s) {
    std::map<std::string, std::string> out;
    auto ms = s.messages(kRoom);
    EXPECT_TRUE(ms) << ms.error().message();
    for (const auto &m : *ms)
        out[m.id] = m.author + ": " + m.text;
    return out;
}

std::string kinds(const std::vector<Applied> &page) {
    std::string out;
    for (const auto &a : page) {
        if (!out.empty())
            out += ",";
        out += std::visit(
            [](const auto &v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Applied::Received>)
                    return "received";
                else if constexpr (std::is_same_v<T, Applied::Own>)
                    return "own@" + std::to_string(v.place);
                else if constexpr (std::is_same_v<T, Applied::Unreadable>)
                    return "unreadable@" + std::to_string(v.place);
                else if constexpr (std::is_same_v<T, Applied::MustRejoin>)
                    return "rejoin@" + std::to_string(v.place);
                else
                    return "other";
            },
            a);
    }
    return out;
}

// alice made room "r" and added bob through the log: her key change came back at place 0, and
// bob joined from the Welcome she kept for him. carol has a device but is not in the room.
struct RoomLife : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::optional<Store>> open_;

    // The named device's store, closed and opened afresh from its file.
    Store &dev(const std::string &file) {
        auto &slot = open_[file];
        slot.reset();
        auto s = Store::open(dir / file, test_support::key(), true);
        EXPECT_TRUE(s) << s.error().message();
        slot.emplace(std::move(*s));
        return *slot;
    }
    Store &a() { return dev("a.db"); }
    Store &b() { return dev("b.db"); }
    Store &c() { return dev("c.db"); }

    Bytes key_package(Store &s) {
        auto kp = s.key_package();
        EXPECT_TRUE(kp) << kp.error().message();
        return kp.value_or(Bytes{});
    }

    // The sender's key change adding `newcomer` (a file name) and removing `removed`, taken by
    // the relay at `place` and read back by the sender; gives the commit bytes.
    Bytes change(const std::string &file, const std::string &id, std::uint64_t place,
                 const std::optional<std::string> &newcomer,
                 std::vector<std::string> removed = {}) {
        std::vector<Bytes> kps;
        if (newcomer)
            kps.push_back(key_package(dev(*newcomer)));
        auto made = dev(file).send_change(kRoom, id, kps, removed, kNow);
        EXPECT_TRUE(made) << made.error().message();
        auto next = dev(file).answered(kRoom, id, Answer::Accepted{place});
        EXPECT_TRUE(next) << next.error().message();
        EXPECT_EQ(next.value_or(Next::Refused{}), Next{Next::Accepted{}});
        auto own = dev(file).apply(kRoom, {entry(place, identities.at(file), made->commit)},
                                   all_vouched, no_screening);
        EXPECT_TRUE(own) << own.error().message();
        EXPECT_EQ(kinds(own.value_or(std::vector<Applied>{})), "own@" + std::to_string(place));
        return made->commit;
    }

    // The newcomer joins from the Welcome alice kept for it. alice then states the room's role
    // head, which the newcomer needs to trust the room's role records, and the members in
    // `readers` read it too; gives the next free place.
    std::uint64_t join(const std::string &newcomer, const std::string &identity,
                       const Bytes &commit, const std::vector<std::string> &readers) {
        auto waiting = a().welcomes_to_deliver();
        EXPECT_TRUE(waiting) << waiting.error().message();
        EXPECT_EQ(waiting->size(), 1u);
        auto w = waiting->front();
        EXPECT_EQ(w.to_identity, identity);
        const std::uint64_t place = w.place + 1;
        auto joined = dev(newcomer).join_room(kRoom, kRoom, w.bytes, place, commit, all_vouched);
        EXPECT_TRUE(joined) << joined.error().message();
        EXPECT_EQ(*dev(newcomer).next_seq(kRoom), place);
        EXPECT_TRUE(a().welcome_delivered(w.id));

        EXPECT_TRUE(dev(newcomer).pin_person_key(kAlicePerson, alice_key().public_key, "alice"));
        auto chain = std::vector<role_record::SignedRecord>{first_roles()};
        EXPECT_TRUE(dev(newcomer).apply_role_chain(kRoom, chain, static_cast<std::int64_t>(place)));
        role_record::Effective holders;
        holders.owner = kAlicePerson;
        EXPECT_TRUE(dev(newcomer).seed_role_holders(kRoom, holders, chain[0].text));
        message::RoleHead head;
        head.hash = role_record::sha256_hex(chain[0].text);
        head.keys[kAlicePerson] = role_record::account_fingerprint(alice_key().public_key);
        const std::string id = "head" + std::to_string(place);
        auto sealed = a().send_envelope(kRoom, {id, message::Room{kRoom, head, std::nullopt}}, kNow,
                                        no_screening);
        EXPECT_TRUE(sealed) << sealed.error().message();
        EXPECT_EQ(*a().answered(kRoom, id, Answer::Accepted{place}), Next{Next::Accepted{}});
        auto statement = entry(place, kAlice, sealed.value_or(Bytes{}));
        statement.room_change = true;
        EXPECT_EQ(kinds(read("a.db", {statement})), "own@" + std::to_string(place));
        for (const auto &file : readers)
            EXPECT_EQ(kinds(read(file, {statement})), "received") << file;
        EXPECT_EQ(kinds(read(newcomer, {statement})), "received");
        auto roles = dev(newcomer).roles(kRoom);
        EXPECT_TRUE(roles && *roles) << (roles ? "no roles" : roles.error().message());
        return place + 1;
    }

    // alice seals a post; it shows as waiting until the relay answers.
    Bytes send(const std::string &id, const std::string &text) {
        auto sealed = a().send_envelope(kRoom, post(id, text), kNow, no_screening);
        EXPECT_TRUE(sealed) << sealed.error().message();
        EXPECT_EQ(*a().delivery(id), "waiting");
        return sealed.value_or(Bytes{});
    }

    std::vector<Applied> read(const std::string &file, std::vector<Entry> page) {
        auto applied = dev(file).apply(kRoom, page, all_vouched, no_screening);
        EXPECT_TRUE(applied) << applied.error().message();
        return applied.value_or(std::vector<Applied>{});
    }

    void SetUp() override {
        wallclock::set_clock_for_tests([] { return kNow; });
        rooms_fixture::device(dir, "a.db", kAlice);
        rooms_fixture::device(dir, "b.db", kBob);
        rooms_fixture::device(dir, "c.db", kCarol);
        ASSERT_TRUE(a().create_room(kRoom, kRoom));
        auto adding = change("a.db", "ch1", 0, "b.db");
        ASSERT_EQ(join("b.db", kBob, adding, {}), 2u);
        EXPECT_EQ(*b().members(kRoom), (std::vector<std::string>{kAlice, kBob}));
    }
    void TearDown() override { wallclock::set_clock_for_tests({}); }
};

TEST_F(RoomLife, APostIsReadByThePeerAndARemovedPeerIsLeftWithoutAGroup) {
    auto hello = send("p1", "hello bob");
    EXPECT_EQ(*a().answered(kRoom, "p1", Answer::Accepted{2}), Next{Next::Accepted{}});
    EXPECT_EQ(*a().delivery("p1"), "sent");

    auto page = read("b.db", {entry(2, kAlice, hello)});
    ASSERT_EQ(kinds(page), "received");
    EXPECT_EQ(texts(b()), (std::map<std::string, std::string>{{"p1", kAlice + ": hello bob"}}));
    EXPECT_EQ(*b().next_seq(kRoom), 3u);
    // alice's own entry settles without being read again, and shows once.
    EXPECT_EQ(kinds(read("a.db", {entry(2, kAlice, hello)})), "own@2");
    EXPECT_EQ(texts(a()), (std::map<std::string, std::string>{{"p1", kAlice + ": hello bob"}}));

    auto removal = change("a.db", "ch2", 3, std::nullopt, {kBob});
    EXPECT_EQ(*a().members(kRoom), std::vector<std::string>{kAlice});
    page = read("b.db", {entry(3, kAlice, removal)});
    ASSERT_EQ(kinds(page), "received");
    EXPECT_EQ(std::get<Applied::Received>(page[0]).incoming,
              (rooms::Incoming{rooms::Incoming::KeyChange{{}, {kBob}, false}}));
    Store &bob = b();
    auto p = bob.provider();
    auto group = rooms::group_in(p, bob.conn(), kRoom);
    ASSERT_TRUE(group) << group.error().message();
    EXPECT_FALSE(group->active());
    EXPECT_FALSE(*bob.welcome_is_redundant(kRoom));

    // What alice says after that is not for bob: he reads no more until he is added again.
    auto after = send("p2", "bob is gone");
    page = read("b.db", {entry(4, kAlice, after)});
    EXPECT_EQ(kinds(page), "rejoin@4");
    EXPECT_EQ(texts(b()).count("p2"), 0u);
    EXPECT_TRUE(*b().must_rejoin(kRoom));
    EXPECT_EQ(*b().next_seq(kRoom), 4u);
}

TEST_F(RoomLife, TheRelaysAnswersSettleAPost) {
    // Stale: the room moved on (carol was added) before the post was placed; it is encrypted
    // again for the new epoch, and both peers read the new form.
    auto first = send("p1", "before carol");
    EXPECT_EQ(*a().answered(kRoom, "p1", Answer::Stale{}), Next{Next::EncryptAgain{}});
    auto adding = change("a.db", "ch2", 2, "c.db");
    EXPECT_EQ(kinds(read("b.db", {entry(2, kAlice, adding)})), "received");
    ASSERT_EQ(join("c.db", kCarol, adding, {"b.db"}), 4u);
    auto again = a().encrypt_again(kRoom, "p1");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(room_sync::epoch_of(first), 1u);
    EXPECT_EQ(room_sync::epoch_of(*again), 2u);
    EXPECT_EQ(*a().delivery("p1"), "waiting");
    EXPECT_EQ(*a().answered(kRoom, "p1", Answer::Accepted{4}), Next{Next::Accepted{}});
    for (const char *peer : {"b.db", "c.db"}) {
        SCOPED_TRACE(peer);
        EXPECT_EQ(kinds(read(peer, {entry(4, kAlice, *again)})), "received");
        EXPECT_EQ(texts(dev(peer)).at("p1"), kAlice + ": before carol");
    }

    // Posting limit: the post waits, then goes.
    send("p2", "slowly");
    EXPECT_EQ(*a().answered(kRoom, "p2", Answer::RetryAfter{5000}),
              Next{Next::WaitUntil{kNow + 5000}});
    auto out = a().outbox(kRoom);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(out->front().waiting_until, kNow + 5000);
    EXPECT_EQ(*a().delivery("p2"), "waiting");
    EXPECT_EQ(*a().answered(kRoom, "p2", Answer::Accepted{5}), Next{Next::Accepted{}});
    EXPECT_TRUE(a().outbox(kRoom)->empty());

    // Refused: listed for the user with the relay's reason.
    send("p3", "not this one");
    EXPECT_EQ(*a().answered(kRoom, "p3", Answer::Refused{"too long"}),
              Next{Next::Refused{"too long"}});
    EXPECT_EQ(*a().failed(kRoom),
              (std::vector<room_sync::Failed>{{"p3", "post", std::nullopt, "too long", kNow}}));
    EXPECT_EQ(*a().delivery("p3"), "failed");
    EXPECT_TRUE(a().outbox(kRoom)->empty());
}

TEST_F(RoomLife, BadEntriesAreNotedOrStopTheRoomAndLoseNothing) {
    // A damaged copy of alice's post lands before the post itself: it is unreadable, and the
    // post still decrypts because the failed attempt was rolled back.
    auto hello = send("p1", "hello");
    auto damaged = hello;
    damaged[damaged.size() - 3] ^= 0x40;
    auto page = read("b.db", {entry(2, kAlice, damaged), entry(3, kAlice, hello)});
    ASSERT_EQ(kinds(page), "unreadable@2,received");
    auto notes = b().unreadable_notes(kRoom);
    ASSERT_TRUE(notes) << notes.error().message();
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ(notes->front().place, 2u);
    EXPECT_EQ(notes->front().at, kNow + 2);
    EXPECT_EQ(notes->front().reason,
              "does not check out: the ciphertext did not decrypt (message content)");
    EXPECT_EQ(std::get<Applied::Unreadable>(page[0]).reason, notes->front().reason);
    EXPECT_EQ(*b().next_seq(kRoom), 4u);
    EXPECT_EQ(texts(b()), (std::map<std::string, std::string>{{"p1", kAlice + ": hello"}}));

    // bob is no owner or admin: his key change adding carol is refused by alice's device, which
    // stops there and keeps its group as it was.
    auto proposed = b().send_change(kRoom, "chb", std::vector<Bytes>{key_package(c())}, {}, kNow);
    ASSERT_TRUE(proposed) << proposed.error().message();
    EXPECT_EQ(kinds(read("a.db", {entry(2, kAlice, damaged), entry(3, kAlice, hello)})),
              "unreadable@2,own@3");
    auto before = rooms_fixture::mls_rows(a());
    auto stuck = a().apply(kRoom, {entry(4, kBob, proposed->commit)}, all_vouched, no_screening);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind(), StoreError::Kind::Stuck);
    EXPECT_EQ(stuck.error().message(),
              "room r is stuck at place 4: a key change this device cannot follow (only the "
              "room's owner or an admin may add a new person)");
    EXPECT_EQ(*a().next_seq(kRoom), 4u);
    EXPECT_EQ(*a().members(kRoom), (std::vector<std::string>{kAlice, kBob}));
    EXPECT_EQ(rooms_fixture::mls_rows(a()), before);
    // The secret of the epoch before the change stays, for a repair.
    auto ctx = a().repair_context(kRoom, 4);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->sender, kBob);
    // Asking again gives the same answer.
    auto again = a().apply(kRoom, {entry(4, kBob, proposed->commit)}, all_vouched, no_screening);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), stuck.error());
}

} // namespace
