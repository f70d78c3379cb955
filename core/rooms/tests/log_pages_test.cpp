// A scripted room log read page by page by alice's and bob's devices, each store closed and
// opened again from its file before every page.
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/log_apply.h"
#include "core/rooms/outbox.h"
#include "core/rooms/room_check.h"

#include "core/records/message.h"
#include "core/rooms/gaps.h"
#include "core/rooms/group.h"
#include "core/store/store.h"
#include "core/testing/pass_checks.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"
#include "mls/codec.h"
#include "mls/framing.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using room_sync::Applied;
using room_sync::Entry;
using rooms_fixture::Bytes;
using store::Store;
using test_support::TempDir;

const std::string A(32, 'a'), B(32, 'b');
const std::string alice_id = A + "/laptop", bob_id = B + "/desk";
using test_support::all_vouched;
using test_support::no_findings;

// One word per handled entry, in order: "own foreign unreadable ...".
std::string kinds(const std::vector<Applied> &page) {
    static const char *const words[] = {"foreign",        "own",      "unreadable", "rejoin",
                                        "repair-waiting", "left-out", "roles"};
    std::string out;
    for (const auto &a : page)
        out += (out.empty() ? "" : " ") + std::string(words[a.index()]);
    return out;
}

crypto::Ed25519KeyPair account_key(const std::string &person) {
    return *crypto::ed25519_from_seed(Bytes(32, std::uint8_t(person[0])));
}

// One device: its store file, opened again for every page it reads.
struct Device {
    std::filesystem::path path;
    std::optional<Store> store;

    Store &reopen() {
        store.reset();
        auto s = Store::open(path, test_support::key(), true);
        EXPECT_TRUE(s) << s.error().message();
        store.emplace(std::move(s).value());
        return *store;
    }
    Store *operator->() { return &*store; }
};

// alice made room r and added bob with the key change at place 0, which both have read.
class LogPages : public ::testing::Test {
protected:
    void SetUp() override {
        alice.store.emplace(rooms_fixture::device(dir, "a.db", alice_id));
        bob.store.emplace(rooms_fixture::device(dir, "b.db", bob_id));
        ASSERT_TRUE(alice->create_room("r", "r"));
        std::vector<Bytes> kps{bob->key_package().value()};
        auto change = alice->send_change("r", "ch", kps, {}, 1);
        ASSERT_TRUE(change) << change.error().message();
        take(alice_id, change->commit);
        auto first = read(alice, 0);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_EQ(kinds(*first), "own");
        auto joined = bob->join_room("r", "r", *change->welcome, 1, change->commit, all_vouched);
        ASSERT_TRUE(joined) << joined.error().message();
    }

    // The relay appends an entry to the room's log; gives its place.
    std::uint64_t take(const std::string &sender, Bytes bytes,
                       std::optional<role_record::SignedRecord> record = std::nullopt) {
        const std::uint64_t place = log.size();
        log.push_back(Entry{place, time_of(place), sender, false, std::move(bytes),
                            std::move(record), false, std::nullopt});
        return place;
    }
    static std::int64_t time_of(std::uint64_t place) {
        return 1'700'000'000'000 + static_cast<std::int64_t>(place) * 1000;
    }

    // The device reads places [from, to) of the log as one page, after opening its store again.
    store::Result<std::vector<Applied>> read(Device &d, std::uint64_t from,
                                             std::uint64_t to = UINT64_MAX) {
        to = std::min<std::uint64_t>(to, log.size());
        return apply_page(d, std::vector<Entry>(log.begin() + static_cast<std::ptrdiff_t>(from),
                                                log.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    store::Result<std::vector<Applied>> apply_page(Device &d, const std::vector<Entry> &page) {
        return d.reopen().apply("r", page, all_vouched, no_findings);
    }

    // A post sealed and queued on the device, to be sent at the log place it will take.
    std::pair<std::string, Bytes> post(Device &d, const std::string &text) {
        auto id = message::new_id();
        auto bytes =
            d->send_message_with_mentions("r", id, text, {}, time_of(log.size()), no_findings);
        EXPECT_TRUE(bytes) << bytes.error().message();
        return {id, bytes.value_or(Bytes{})};
    }

    std::vector<std::string> texts(Device &d) {
        std::vector<std::string> out;
        auto messages = d->messages("r");
        EXPECT_TRUE(messages) << messages.error().message();
        for (const auto &m : messages.value_or(std::vector<store::Message>{}))
            out.push_back(m.text);
        return out;
    }
    std::int64_t outbox_rows(Device &d) {
        return **d->conn().query_int("SELECT count(*) FROM outbox");
    }
    std::uint64_t epoch(Device &d) {
        auto p = d->provider();
        return rooms::epoch_in(p, d->conn(), "r").value();
    }

    TempDir dir;
    Device alice{dir / "a.db", {}}, bob{dir / "b.db", {}};
    std::vector<Entry> log;
};

TEST_F(LogPages, OwnPostsSettleByPlaceOrBytesAndForeignOnesShowOnce) {
    auto [a1, a1_bytes] = post(alice, "alice one");
    take(alice_id, a1_bytes); // 1: answered before reading, settled by its noted place
    auto [b1, b1_bytes] = post(bob, "bob one");
    take(bob_id, b1_bytes); // 2: no answer, settled by its bytes
    auto [a2, a2_bytes] = post(alice, "alice two");
    take(alice_id, a2_bytes); // 3: no answer, settled by its bytes
    auto [lost, lost_bytes] = post(bob, "bob lost");
    lost_bytes.back() ^= 0x01; // 4: damaged on the way; bob's answer settles it by place
    take(bob_id, lost_bytes);
    auto [b2, b2_bytes] = post(bob, "bob two");
    take(bob_id, b2_bytes); // 5
    const std::string edit_id = message::new_id();
    auto edit = alice->send_envelope("r", {edit_id, message::Edit{a1, "alice one, edited", {}}},
                                     time_of(6), no_findings);
    ASSERT_TRUE(edit) << edit.error().message();
    take(alice_id, *edit); // 6: answered; kept with its accepted place until reading reaches it

    for (auto [d, id, place] :
         {std::tuple{&alice, a1, 1}, std::tuple{&bob, lost, 4}, std::tuple{&alice, edit_id, 6}}) {
        auto next =
            d->reopen().answered("r", id, room_sync::Answer::Accepted{std::uint64_t(place)});
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_TRUE(std::holds_alternative<room_sync::Next::Accepted>(*next));
    }
    EXPECT_EQ(
        **alice->conn().query_int("SELECT accepted_seq FROM outbox WHERE local_id = ?1", edit_id),
        6);
    EXPECT_EQ(outbox_rows(alice), 2); // the unanswered post and the edit
    EXPECT_EQ(*alice->delivery(a2), "waiting");

    // Both read the page in two halves, each from a store opened again.
    struct Case {
        Device *d;
        const char *first, *second;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {&alice,
         "own foreign own",
         "unreadable foreign own",
         {"alice one, edited", "bob one", "alice two", "bob two"}},
        {&bob,
         "foreign own foreign",
         "own own foreign",
         {"alice one, edited", "bob one", "alice two", "bob lost", "bob two"}},
    };
    for (const auto &c : cases) {
        auto first = read(*c.d, 1, 4);
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(kinds(*first), c.first);
        auto second = read(*c.d, 4);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(kinds(*second), c.second);
        EXPECT_EQ(*(*c.d)->next_seq("r"), 7u);
        EXPECT_EQ(texts(*c.d), c.texts);
        EXPECT_EQ(outbox_rows(*c.d), 0);
        // Reading the whole log again changes nothing: every place lies below the read position.
        auto again = read(*c.d, 0);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_TRUE(again->empty());
        EXPECT_EQ(texts(*c.d), c.texts);
    }
    for (auto [d, id] : {std::pair{&alice, a1}, std::pair{&alice, a2}, std::pair{&bob, b1},
                         std::pair{&bob, lost}, std::pair{&bob, b2}})
        EXPECT_EQ(*(*d)->delivery(id), "sent") << id;

    // Only alice met the damaged entry; its note keeps the entry's time.
    auto notes = alice->unreadable_notes("r");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ((*notes)[0].place, 4u);
    EXPECT_EQ((*notes)[0].at, time_of(4));
    EXPECT_TRUE((*notes)[0].reason.starts_with("does not check out")) << (*notes)[0].reason;
    EXPECT_TRUE(bob->unreadable_notes("r")->empty());
}

TEST_F(LogPages, RoleRecordsWithABadSignatureAreNotedAndGoodOnesSetTheRoles) {
    ASSERT_TRUE(alice->pin_person_key(A, account_key(A).public_key, std::nullopt));
    role_record::RoomRecord r;
    r.room = "r";
    r.owner = A;
    r.admins = {B};
    r.by = A;
    r.at = time_of(1);
    auto good = role_record::sign_with(account_key(A), role_record::Record{r});
    ASSERT_TRUE(good) << good.error();
    auto forged = *good;
    forged.sig[0] = forged.sig[0] == '0' ? '1' : '0';
    auto before = alice->roles("r").value();
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->admins.empty());

    take(alice_id, {}, forged); // 1
    auto page = read(alice, 1);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(kinds(*page), "roles");
    EXPECT_EQ(alice->roles("r").value(), before);
    auto failure = alice->role_failure("r");
    ASSERT_TRUE(failure && *failure);
    EXPECT_EQ((*failure)->n, 0);
    EXPECT_EQ(**alice->conn().query_int("SELECT count(*) FROM role_records"), 0);

    take(alice_id, {}, *good); // 2
    auto [a1, a1_bytes] = post(bob, "after the roles");
    take(bob_id, a1_bytes); // 3: reading goes on after a role record
    page = read(alice, 2);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(kinds(*page), "roles foreign");
    EXPECT_EQ(alice->roles("r").value()->admins, std::vector<std::string>{B});
    EXPECT_EQ(*alice->role_failure("r"), std::nullopt); // a good record clears the note
    EXPECT_EQ(*alice->next_seq("r"), 4u);
}

TEST_F(LogPages, AGapIsSkippedReadOnAfterAndFilledLater) {
    take(bob_id, post(bob, "bob one").second); // 1
    // 2 and 3 are not kept for alice: her post, and her edit of it, both taken by the relay.
    auto [a2, a2_bytes] = post(alice, "alice two");
    take(alice_id, a2_bytes);
    const std::string edit_id = message::new_id();
    auto edit = alice->send_envelope("r", {edit_id, message::Edit{a2, "alice two, edited", {}}},
                                     time_of(3), no_findings);
    ASSERT_TRUE(edit) << edit.error().message();
    take(alice_id, *edit);
    take(bob_id, post(bob, "bob four").second); // 4
    take(bob_id, post(bob, "bob five").second); // 5
    take(bob_id, post(bob, "bob six").second);  // 6
    auto page = read(alice, 1, 2);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(kinds(*page), "foreign");
    ASSERT_TRUE(alice->answered("r", a2, room_sync::Answer::Accepted{2}));
    ASSERT_TRUE(alice->answered("r", edit_id, room_sync::Answer::Accepted{3}));

    // The relay kept the log for alice only from place 4, in the epoch her group is in.
    auto gid = rooms::room_group_id_in(alice->conn(), "r").value();
    auto again = alice->away("r", 2, 4, epoch(alice), gid, time_of(9));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(*alice->gaps("r"), (std::vector<room_sync::Gap>{{2, 4}}));
    EXPECT_EQ(**alice->conn().query_int("SELECT noticed_at FROM gaps WHERE room = 'r'"),
              time_of(9));
    EXPECT_FALSE(*alice->must_rejoin("r"));
    EXPECT_EQ(*alice->next_seq("r"), 4u);
    // The post was settled when the relay took it; the edit never took effect here.
    EXPECT_EQ(*alice->delivery(a2), "sent");
    auto failed = alice->failed("r");
    ASSERT_TRUE(failed) << failed.error().message();
    ASSERT_EQ(failed->size(), 1u);
    EXPECT_EQ((*failed)[0].local_id, edit_id);
    EXPECT_EQ((*failed)[0].kind, "edit");
    EXPECT_EQ((*failed)[0].reason, room_sync::away_reason);

    // A page that skips place 5 stops there; what came before it stays read.
    page = apply_page(alice, {log[4], log[6]});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(),
              "store: the room skipped from place 5 to 6; ask again from 5");
    EXPECT_EQ(*alice.reopen().next_seq("r"), 5u);
    page = read(alice, 5);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(kinds(*page), "foreign foreign");
    EXPECT_EQ(*alice->next_seq("r"), 7u);
    EXPECT_EQ(texts(alice), (std::vector<std::string>{"bob one", "alice two", "bob four",
                                                      "bob five", "bob six"}));
    EXPECT_EQ(*alice->gaps("r"), (std::vector<room_sync::Gap>{{2, 4}}));

    // Another device's history for the range filled it.
    alice.reopen();
    EXPECT_EQ(*alice->fill_gaps("r", 2, 4), 1u);
    EXPECT_TRUE(alice->gaps("r")->empty());
}

TEST_F(LogPages, AbsenceAcrossAnEpochOrANewerEpochStopsReadingUntilRejoined) {
    // An entry of bob's that claims an epoch two ahead of the group it was sealed in.
    auto [b1, sealed] = post(bob, "from a later epoch");
    auto newer = mls::decode<mls::MLSMessage>(sealed).value();
    std::get<mls::PrivateMessage>(newer.message).epoch += 2;
    take(bob_id, mls::encode(newer).value());  // 1
    take(bob_id, post(bob, "bob two").second); // 2

    struct Case {
        const char *what;
        Device *d;
        std::function<void()> leave;
        std::uint64_t read_position;
    };
    const Case cases[] = {
        {"bob away, kept from an epoch his group is not in", &bob,
         [&] {
             auto gid = rooms::room_group_id_in(bob->conn(), "r").value();
             auto again = bob->away("r", 1, 2, epoch(bob) + 1, gid, time_of(5));
             ASSERT_TRUE(again) << again.error().message();
             EXPECT_EQ(*bob->gaps("r"), (std::vector<room_sync::Gap>{{1, 2}}));
         },
         2},
        {"alice meets an entry of a newer epoch", &alice,
         [&] {
             auto page = read(alice, 1);
             ASSERT_TRUE(page) << page.error().message();
             EXPECT_EQ(kinds(*page), "rejoin"); // the rest of the page is not applied
         },
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.leave();
        EXPECT_TRUE(*(*c.d)->must_rejoin("r"));
        auto page = read(*c.d, c.read_position);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().message(), "store: this device must be added to room r again "
                                          "before it reads on (it was away too long)");
        EXPECT_EQ(*(*c.d)->next_seq("r"), c.read_position);
    }
    EXPECT_TRUE(texts(alice).empty());
}

// alice deletes her post and edits it before the relay has placed either: both pass when they
// are sealed, but reading applies the deletion first, so the edit is refused then. It is listed
// as failed with the rule's reason, and its place still counts as alice's own.
TEST_F(LogPages, AnOwnRecordRefusedWhenReadingReachesItIsListedFailed) {
    auto [a1, a1_bytes] = post(alice, "soon gone");
    take(alice_id, a1_bytes); // 1
    const std::string del = message::new_id(), edit = message::new_id();
    auto deleted = alice->send_envelope("r", {del, message::Delete{a1}}, time_of(2), no_findings);
    ASSERT_TRUE(deleted) << deleted.error().message();
    take(alice_id, *deleted); // 2
    auto edited = alice->send_envelope("r", {edit, message::Edit{a1, "too late", {}}}, time_of(3),
                                       no_findings);
    ASSERT_TRUE(edited) << edited.error().message();
    take(alice_id, *edited); // 3

    auto page = read(alice, 1);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(kinds(*page), "own own own");
    EXPECT_EQ(*alice->next_seq("r"), 4u);
    auto failed = alice->failed("r");
    ASSERT_TRUE(failed) << failed.error().message();
    ASSERT_EQ(failed->size(), 1u);
    EXPECT_EQ((*failed)[0].local_id, edit);
    EXPECT_EQ((*failed)[0].kind, "edit");
    EXPECT_EQ((*failed)[0].target, a1);
    EXPECT_EQ((*failed)[0].reason, "no post " + a1 + " in room r on this device");
    EXPECT_EQ(outbox_rows(alice), 1); // the failed edit waits to be tried again or discarded
    EXPECT_EQ(**alice->conn().query_int("SELECT count(*) FROM own_entries WHERE room = 'r' AND "
                                        "seq BETWEEN 1 AND 3"),
              3);

    // bob reads the same places: the post, then its deletion; the edit is refused as unreadable.
    auto theirs = read(bob, 1);
    ASSERT_TRUE(theirs) << theirs.error().message();
    EXPECT_EQ(kinds(*theirs), "foreign foreign unreadable");
    auto note = bob->unreadable_notes("r");
    ASSERT_TRUE(note && note->size() == 1u);
    EXPECT_EQ((*note)[0].reason, (*failed)[0].reason);
}

} // namespace
