/*
 * Tests how records leave a device: they are sealed for an MLS room, wait in the outbox table, and
 * are settled by an answer from the relay or by reading them back from the room. Most tests build
 * a fresh pair of stores on disk, let Alice's queue something, and play the relay themselves by
 * calling answered(). Bob's store then decrypts the sealed bytes, so the result is judged by what
 * a peer can read as well as by the table rows. Stores are closed and reopened between steps, so
 * state held only in memory would be lost and show up as a failure. The order of sealing,
 * confirming and merging matters, because both devices must stand in the same MLS epoch for a read
 * to work.
 */
#include "core/rooms/outbox.h"

#include "core/rooms/apply.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/log_apply.h"
#include "core/rooms/own_messages.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <tuple>

namespace {

using room_sync::Answer;
using room_sync::Next;
using rooms_fixture::Bytes;
using rooms_fixture::changed;
using rooms_fixture::mls_rows;
using rooms_fixture::table_counts;
using store::Store;
using test_support::TempDir;

// Used only as the target of mentions, which are compared for equality. No test here looks it up
// as a member of the room.
const std::string bob_account(32, 'b');
// Answers false for whatever list it is given, so the results below do not depend on what
// screening would do with a match.
const store::IncomingCheck no_screening = [](const std::vector<std::string> &) { return false; };

// Opens an existing store file and hands over the only handle to it. What the caller sees
// afterwards is what earlier steps committed.
Store reopen(const TempDir &dir, const std::string &name) {
    auto s = Store::open(dir / name, test_support::key(), true);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
}

// Makes the commit that send_change left pending take effect in the sender's own group, in a
// transaction of its own. The ASSERT macros return from this helper only, so a failure is recorded
// but the calling test runs on.
void confirm_key_change(Store &s, const std::string &room) {
    auto tx = db::Transaction::immediate(s.conn());
    ASSERT_TRUE(tx);
    auto p = s.provider();
    auto r = rooms::confirm_in(p, s.conn(), room);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(tx->commit());
}

// Alice's device in a.db made room "r" and added Bob's device (b.db), which joined from the
// Welcome; each store is reopened from its file by every step that names it.
struct Pair {
    // Declared before the stores so that it is destroyed after them: members go in reverse order,
    // and both stores have their files in this directory.
    TempDir dir;
    // Optional, so that a() and b() can close the old handle before they open the same file again.
    std::optional<Store> a_, b_;

    // Leaves both devices in epoch 1 of the same group: Alice's new group starts at epoch 0, and
    // the commit that adds Bob moves it on by one.
    Pair() {
        a_.emplace(rooms_fixture::device(dir, "a.db", "alice/laptop"));
        b_.emplace(rooms_fixture::device(dir, "b.db", "bob/desk"));
        EXPECT_TRUE(a_->create_room("r", "r"));
        auto change = a_->send_change("r", "ch1", std::vector<Bytes>{*b_->key_package()}, {}, 1);
        EXPECT_TRUE(change) << change.error().message();
        confirm_key_change(*a_, "r");
        // The change that added Bob is still queued here. Removing its row gives the tests an
        // empty outbox, so that counts and listings show only what they queue themselves.
        EXPECT_TRUE(a_->conn().exec("DELETE FROM outbox"));
        rooms_fixture::join_from(*b_, "r", *change->welcome);
    }
    // Closes the store, then opens it again from its file. A provider, transaction or other object
    // taken from the earlier handle must not be used after this call. A test that needs two things
    // from one open store has to keep the reference or go through a_.
    Store &a() {
        a_.reset();
        a_.emplace(reopen(dir, "a.db"));
        return *a_;
    }
    Store &b() {
        b_.reset();
        b_.emplace(reopen(dir, "b.db"));
        return *b_;
    }
};

// What a peer reads from sealed bytes with its own group, or the library's refusal.
std::expected<message::Envelope, std::string> read_as(Store &peer, const std::string &room,
                                                      const Bytes &bytes) {
    mls::Reader r(bytes);
    mls::MLSMessage m;
    if (!mls::read(r, m))
        return std::unexpected("not an MLS message");
    // Decrypting changes the group's stored secrets, so it runs inside a transaction. The early
    // returns before the commit leave the peer's state unsaved, which lets a test try a refused
    // message and then read a good one.
    auto tx = db::Transaction::immediate(peer.conn());
    auto p = peer.provider();
    auto g = rooms::group_in(p, peer.conn(), room);
    if (!g)
        return std::unexpected(g.error().message());
    auto out = g->process(p, m);
    if (!out)
        return std::unexpected(out.error().message());
    // Saved before the content is looked at. MLS message keys are used once, so bytes read
    // successfully here cannot be expected to decrypt a second time.
    EXPECT_TRUE(tx->commit());
    auto *app = std::get_if<mls::ApplicationMessage>(&out->content);
    if (!app)
        return std::unexpected("not an application message");
    auto d = message::decode(std::span<const std::uint8_t>(app->data));
    if (!d)
        return std::unexpected(d.error().message());
    return std::get<message::Envelope>(*d);
}

// The peer takes a commit and moves to its epoch.
void merge_as(Store &peer, const std::string &room, const Bytes &commit) {
    mls::Reader r(commit);
    mls::MLSMessage m;
    ASSERT_TRUE(mls::read(r, m));
    auto tx = db::Transaction::immediate(peer.conn());
    auto p = peer.provider();
    auto g = rooms::group_in(p, peer.conn(), room);
    ASSERT_TRUE(g);
    // Processing only stages the commit. The peer stays in its old epoch until the staged commit
    // is merged, and the new epoch lasts only if the transaction commits.
    auto out = g->process(p, m);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(g->merge_staged_commit(p, std::move(std::get<mls::StagedCommit>(out->content))));
    ASSERT_TRUE(tx->commit());
}

// Leaves the written time unset. Sending fills it with the time the post was queued at, so a test
// that compares the envelope the peer read must set that field first, for example to 1000.
message::Envelope post(std::string id, std::string text) {
    message::Post p;
    p.text = std::move(text);
    return {std::move(id), std::move(p)};
}

message::Envelope edit(std::string id, std::string target, std::string text) {
    return {std::move(id), message::Edit{std::move(target), std::move(text), {}}};
}

message::Envelope statement(std::string id, std::string name,
                            std::optional<std::string> description = std::nullopt) {
    return {std::move(id), message::Room{std::move(name), std::nullopt, std::move(description)}};
}

// Compared as a whole, so that one equality check shows that no column here changed by accident.
// The hash of the bytes is not part of it and has its own test below.
struct OutboxRow {
    std::string kind;
    Bytes bytes;
    std::optional<Bytes> content;
    std::int64_t created_at;
    std::optional<std::int64_t> accepted_seq, waiting_until, failed_at;
    std::optional<std::string> failed_reason;
    bool operator==(const OutboxRow &) const = default;
};

// Gives nullopt when no row has this id. The room is not part of the lookup, and the column order
// in the query must match the indexes in the callback.
std::optional<OutboxRow> outbox_row(Store &s, const std::string &id) {
    return *s.conn().row(
        "SELECT kind, bytes, content, created_at, accepted_seq, waiting_until, "
        "failed_at, failed_reason FROM outbox WHERE local_id = ?1",
        [](db::Statement &st) {
            return OutboxRow{st.text(0),      st.blob(1),      st.opt_blob(2),  st.int64(3),
                             st.opt_int64(4), st.opt_int64(5), st.opt_int64(6), st.opt_text(7)};
        },
        id);
}

// Gives "-" when there is no text to return, so that a missing message does not pass for one with
// empty text.
std::string text_of(Store &s, const std::string &id) {
    return s.conn().query_text("SELECT text FROM messages WHERE id = ?1", id)->value_or("-");
}

// Tells whether the store has recorded this place in room "r" as filled by its own device.
// Accepted answers and reading both leave such a record.
bool own_entry(Store &s, std::int64_t seq) {
    return s.conn()
        .query_int("SELECT 1 FROM own_entries WHERE room = 'r' AND seq = ?1", seq)
        ->has_value();
}

// Bob's post, stored in Alice's room as reading would store it.
void bobs_post_in(Store &a, const std::string &id) {
    // The envelope is applied as plain content. No sealed bytes are involved, so Bob's store need
    // not take part and does not know of this post.
    auto p = a.provider();
    auto person = rooms::person_member_closure(p, a.conn(), "r");
    auto agent = rooms::agent_member_closure(p, a.conn(), "r");
    auto member = rooms::key_member_closure(p, a.conn(), "r");
    auto r = rooms::apply_envelope_marked(a.conn(), "r", post(id, "bob's words"), "bob/desk", false,
                                          *person, *agent, *member, 10, false, no_screening);
    ASSERT_TRUE(r) << r.error().message();
}

TEST(Outbox, APostWaitsThenTheRelayPlacesItAndThePeerReadsIt) {
    Pair pair;
    auto sealed = pair.a().send_message_with_mentions(
        "r", "p1", "hello bob", {message::Mention::of_person(bob_account)}, 1000, no_screening);
    ASSERT_TRUE(sealed) << sealed.error().message();

    Store &a = pair.a();
    // Read after a reopen, so the state, the text and the row below come from disk and not from
    // the handle that sent the post.
    EXPECT_EQ(*a.delivery("p1"), "waiting");
    EXPECT_EQ(text_of(a, "p1"), "hello bob");
    message::Post expected_post;
    expected_post.text = "hello bob";
    expected_post.mentions = {message::Mention::of_person(bob_account)};
    expected_post.written = 1000; // the time it was queued at
    // The content column keeps the envelope as it was sealed, with the time filled in. This is
    // what lets the entry be encrypted again or applied later without decrypting its own bytes.
    auto encoded = message::encode({"p1", expected_post});
    EXPECT_EQ(outbox_row(a, "p1"), (OutboxRow{"message", *sealed, *encoded, 1000, std::nullopt,
                                              std::nullopt, std::nullopt, std::nullopt}));
    auto listed = a.outbox("r");
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, (std::vector<room_sync::Outgoing>{
                           {"p1", *sealed, std::nullopt, 1000, std::nullopt, {}, false, false}}));

    auto read = read_as(pair.b(), "r", *sealed);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (message::Envelope{"p1", expected_post}));

    // An accepted post is settled at once: its row goes, place 5 is recorded as this device's own
    // and the message becomes "sent". Edits and changes differ and keep their row until reading
    // reaches them.
    auto next = pair.a().answered("r", "p1", Answer::Accepted{5});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, Next{Next::Accepted{}});
    Store &after = pair.a();
    EXPECT_EQ(*after.delivery("p1"), "sent");
    EXPECT_FALSE(outbox_row(after, "p1"));
    EXPECT_TRUE(own_entry(after, 5));
    EXPECT_TRUE(after.outbox("r")->empty());

    // The row is gone, so a second answer finds nothing to settle. It must fail without recording
    // place 6, or the device would claim a place that another entry may hold.
    auto again = after.answered("r", "p1", Answer::Accepted{6});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "store: nothing called p1 waits in the outbox of r");
    EXPECT_FALSE(own_entry(after, 6));
    // An id that was never stored gives an empty result and not an error.
    EXPECT_EQ(*after.delivery("nope"), std::nullopt);
}

TEST(Outbox, AStaleAnswerEncryptsAgainForTheNewEpochAndThePeerReadsTheNewForm) {
    Pair pair;
    auto first = pair.a().send_envelope("r", post("p1", "before the change"), 1000, no_screening);
    ASSERT_TRUE(first);
    // Taken before the stale answer, to show that the answer itself changes nothing in the row. It
    // only tells the caller which step comes next.
    auto before = outbox_row(pair.a(), "p1");

    auto next = pair.a().answered("r", "p1", Answer::Stale{});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, Next{Next::EncryptAgain{}});
    EXPECT_EQ(outbox_row(pair.a(), "p1"), before);

    // The room moves on: Alice adds Carol, Bob takes the commit.
    TempDir other;
    auto c = rooms_fixture::device(other, "c.db", "carol/pc");
    auto change = pair.a().send_change("r", "ch2", std::vector<Bytes>{*c.key_package()}, {}, 2);
    ASSERT_TRUE(change) << change.error().message();
    // Alice confirms and Bob merges before the post is sealed again. Otherwise the new form would
    // still belong to epoch 1, or Bob would not have the keys of epoch 2.
    confirm_key_change(pair.a(), "r");
    merge_as(pair.b(), "r", change->commit);

    auto again = pair.a().encrypt_again("r", "p1");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(*again, *first);
    // Creating the group is epoch 0, adding Bob makes it 1 and adding Carol makes it 2. The first
    // form therefore carries 1 and the new one 2.
    EXPECT_EQ(room_sync::epoch_of(*first), 1u);
    EXPECT_EQ(room_sync::epoch_of(*again), 2u);
    auto stored = outbox_row(pair.a(), "p1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, *again);
    // Only the bytes are replaced in the earlier copy, so the comparison that follows fails if
    // encrypting again touched another column.
    before->bytes = *again;
    EXPECT_EQ(stored, before); // content, time and state as they were

    // Bob has merged the commit and stands in epoch 2, so the form sealed for epoch 1 is refused.
    // That is why the relay's stale answer has to lead to a new sealing.
    EXPECT_FALSE(read_as(pair.b(), "r", *first));
    auto read = read_as(pair.b(), "r", *again);
    ASSERT_TRUE(read) << read.error();
    auto sent = post("p1", "before the change");
    std::get<message::Post>(sent.content).written = 1000; // the time it was queued at
    EXPECT_EQ(*read, sent);
    EXPECT_EQ(*pair.a().delivery("p1"), "waiting");
}

TEST(Outbox, AnswersSettleEachKindOfEntry) {
    Pair pair;
    // Fixes the time that delays and failures are counted from. With the clock at 50'000, a
    // RetryAfter of 5000 gives a wait until 55'000, while adding INT64_MAX would overflow a signed
    // 64-bit value.
    wallclock::set_clock_for_tests([] { return std::int64_t{50'000}; });
    ASSERT_TRUE(pair.a().send_envelope("r", post("p1", "first"), 1000, no_screening));
    ASSERT_TRUE(pair.a().send_envelope("r", post("p2", "second"), 1001, no_screening));
    ASSERT_TRUE(pair.a().send_envelope("r", edit("e1", "p1", "first, edited"), 1002, no_screening));
    ASSERT_TRUE(pair.a().send_envelope("r", {"x1", message::React{"p2", "👍"}}, 1003, no_screening));

    // An accepted edit waits for reading at its place; the post is unchanged until then.
    EXPECT_EQ(*pair.a().answered("r", "e1", Answer::Accepted{7}), Next{Next::Accepted{}});
    EXPECT_EQ(outbox_row(pair.a(), "e1")->accepted_seq, 7);
    EXPECT_TRUE(own_entry(pair.a(), 7));
    EXPECT_EQ(text_of(pair.a(), "p1"), "first");
    // The first place stands. The row still exists after the acceptance, so this error differs
    // from the one for a post, whose row is already gone.
    auto twice = pair.a().answered("r", "e1", Answer::Accepted{8});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(),
              "store: e1 was already accepted at place 7; it waits only for reading to reach it");

    // Held back by the posting limit, still listed with its time.
    EXPECT_EQ(*pair.a().answered("r", "p2", Answer::RetryAfter{5000}),
              Next{Next::WaitUntil{55'000}});
    EXPECT_EQ(outbox_row(pair.a(), "p2")->waiting_until, 55'000);
    EXPECT_EQ(*pair.a().delivery("p2"), "waiting");
    // A relay's huge delay holds the entry back for good instead of wrapping around.
    EXPECT_EQ(*pair.a().answered("r", "x1", Answer::RetryAfter{INT64_MAX}),
              Next{Next::WaitUntil{INT64_MAX}});

    // Refused: listed for the user with its kind word and target.
    wallclock::set_clock_for_tests([] { return std::int64_t{60'000}; });
    EXPECT_EQ(*pair.a().answered("r", "p2", Answer::Refused{"too long"}),
              Next{Next::Refused{"too long"}});
    EXPECT_EQ(*pair.a().answered("r", "x1", Answer::Refused{"no reactions here"}),
              Next{Next::Refused{"no reactions here"}});
    // The clock is set back, so p1 is refused last but carries the earliest time. The expected
    // list starts with p1, which a list in the order of the refusals would not do.
    wallclock::set_clock_for_tests([] { return std::int64_t{40'000}; });
    EXPECT_EQ(*pair.a().answered("r", "p1", Answer::Refused{"later"}),
              Next{Next::Refused{"later"}});
    // Takes the fixed clock away again, since it would otherwise stay set for later tests in the
    // same process.
    wallclock::set_clock_for_tests({});

    Store &a = pair.a();
    EXPECT_EQ(*a.delivery("p1"), "failed");
    EXPECT_EQ(*a.delivery("p2"), "failed");
    auto failed = a.failed("r");
    ASSERT_TRUE(failed) << failed.error().message();
    // Only the reaction names a target, the post p2. The reason is the relay's text unchanged, and
    // the time is the clock's value at the refusal.
    EXPECT_EQ(*failed, (std::vector<room_sync::Failed>{
                           {"p1", "post", std::nullopt, "later", 40'000},
                           {"p2", "post", std::nullopt, "too long", 60'000},
                           {"x1", "react", "p2", "no reactions here", 60'000},
                       }));
    EXPECT_TRUE(a.outbox("r")->empty()); // e1 accepted, the rest refused
    // A failed entry keeps its row but no longer takes answers, so a late acceptance cannot turn
    // it into a sent one.
    auto after_failure = a.answered("r", "p2", Answer::Accepted{9});
    ASSERT_FALSE(after_failure);
    EXPECT_EQ(after_failure.error().message(),
              "refused: p2 was marked failed in room r; try it again or discard it before the "
              "room answers");
    // The id alone is not enough: p1 exists in room "r", yet an answer for another room must not
    // find it.
    auto elsewhere = a.answered("other", "p1", Answer::Accepted{9});
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message(), "store: nothing called p1 waits in the outbox of other");
}

TEST(Outbox, StaleOrRefusedChangesDropThePendingCommit) {
    for (bool stale : {true, false}) {
        // Both answers end the change, so each round needs a new room with its own pending commit.
        Pair pair;
        TempDir other;
        auto c = rooms_fixture::device(other, "c.db", "carol/pc");
        ASSERT_TRUE(pair.a().send_change("r", "ch2", std::vector<Bytes>{*c.key_package()}, {}, 2));
        auto listed = pair.a().outbox("r");
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_TRUE((*listed)[0].change);
        // The change adds Carol, so a Welcome for her is listed next to the commit.
        EXPECT_TRUE((*listed)[0].welcome);

        Answer answer = stale ? Answer{Answer::Stale{}} : Answer{Answer::Refused{"no"}};
        auto next = pair.a().answered("r", "ch2", answer);
        ASSERT_TRUE(next) << next.error().message();
        // A stale message is encrypted again, but a stale change is dropped. Its commit was built
        // on an epoch the room has left, so it has to be made anew from the current state.
        EXPECT_EQ(*next, stale ? Next{Next::ChangeDropped{}} : Next{Next::Refused{"no"}});
        Store &a = pair.a();
        EXPECT_FALSE(outbox_row(a, "ch2"));
        auto p = a.provider();
        // The pending commit must go together with the row. If it stayed, the group would still
        // hold a change that the room never took.
        EXPECT_FALSE(rooms::group_in(p, a.conn(), "r")->has_pending_commit());
        // Unlike a refused message, a refused change leaves no failed entry to try again or
        // discard.
        EXPECT_TRUE(a.failed("r")->empty());
    }

    // An accepted change waits at its place.
    Pair pair;
    // A change that adds nobody still makes a commit, so it is enough to test the accepted path.
    ASSERT_TRUE(pair.a().send_change("r", "ch2", {}, {}, 2));
    EXPECT_EQ(*pair.a().answered("r", "ch2", Answer::Accepted{3}), Next{Next::Accepted{}});
    EXPECT_EQ(outbox_row(pair.a(), "ch2")->accepted_seq, 3);
    EXPECT_TRUE(own_entry(pair.a(), 3));
    auto p = pair.a().provider();
    // Goes through a_ because p belongs to the store that is open now. Another call to a() would
    // close that store while p is still in use. The commit is still pending, since acceptance
    // alone does not merge it.
    EXPECT_TRUE(rooms::group_in(p, pair.a_->conn(), "r")->has_pending_commit());
}

TEST(Outbox, ARecordTheRoomWouldRefuseIsRefusedBeforeItIsQueued) {
    Pair pair;
    // These steps supply the ids that the cases clash with: bp is a stored message of Bob's, p1 a
    // failed entry and ch2 a waiting change.
    bobs_post_in(pair.a(), "bp");
    ASSERT_TRUE(pair.a().send_envelope("r", post("p1", "mine"), 1000, no_screening));
    ASSERT_TRUE(pair.a().send_change("r", "ch2", {}, {}, 2));
    ASSERT_TRUE(pair.a().answered("r", "p1", Answer::Refused{"no"}));

    struct Case {
        const char *what;
        message::Envelope record;
        // Compared as a prefix, so a case can leave out the end of a message that comes from a
        // lower layer.
        std::string error;
    };
    std::vector<Case> cases{
        {"an edit of bob's post", edit("e1", "bp", "mine now"),
         "refused: alice/laptop may not edit bp, which is bob/desk's"},
        {"a deletion of a post that is not here",
         {"d1", message::Delete{"ghost"}},
         "refused: no post ghost in room r on this device"},
        {"the id of a stored message", post("bp", "again"),
         "refused: the id bp is already used on this device; make ids with message::new_id"},
        {"the id of a failed entry", post("p1", "again"),
         "refused: the id p1 is already used on this device; make ids with message::new_id"},
        {"the id of a change",
         {"ch2", message::Typing{}},
         "refused: the id ch2 is already used on this device; make ids with message::new_id"},
        {"a bad emoji",
         {"x1", message::React{"bp", "two words"}},
         "refused: invalid message: emoji: "},
        {"an empty room name", statement("n1", ""), "refused: invalid message: name: "},
        {"an unknown room", post("p9", "hi"), "store: the room's MLS group "},
    };
    for (const auto &c : cases) {
        Store &a = pair.a();
        // Row counts and MLS rows are taken before the try and compared after it. A refusal that
        // came after sealing would show here, unless everything it wrote was undone.
        auto counts = table_counts(a);
        auto mls = mls_rows(a);
        // Only this case leaves room "r". Its record is valid, so the missing group is what stops
        // it.
        std::string room = std::string(c.what) == "an unknown room" ? "nowhere" : "r";
        auto r = a.send_envelope(room, c.record, 2000, no_screening);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().message().starts_with(c.error))
            << c.what << ": " << r.error().message();
        EXPECT_EQ(table_counts(a), counts) << c.what;
        EXPECT_EQ(mls_rows(a), mls) << c.what;
    }

    // The shortcut checks the local id before anything is read.
    for (std::string id : {"", "r:5"}) {
        auto r = pair.a().send_message_with_mentions("r", id, "hi", {}, 1, no_screening);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "store: a local id is not empty and has no ':' (received messages use "
                  "room:place): \"" +
                      id + "\"");
    }

    // Nothing of the refused tries moved the sending state: the next post reads in order.
    auto next = pair.a().send_envelope("r", post("p2", "after the refusals"), 3000, no_screening);
    ASSERT_TRUE(next) << next.error().message();
    auto read = read_as(pair.b(), "r", *next);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, "p2");
}

TEST(Outbox, WithoutAnIdentityNothingIsSealed) {
    TempDir dir;
    auto s = Store::open(dir / "x.db", test_support::key(), false);
    ASSERT_TRUE(s);
    // The room row is added by hand so that the missing identity is the reason for the refusal and
    // not an unknown room.
    ASSERT_TRUE(s->conn().run("INSERT INTO rooms (id, name) VALUES ('r', 'r')"));
    // One kind that is stored and one that is not, so both paths through sending must check for
    // the identity.
    for (const auto &record : {post("p1", "hi"), message::Envelope{"t1", message::Typing{}}}) {
        auto r = s->send_envelope("r", record, 1, no_screening);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "store: this store has no identity yet");
    }
}

TEST(Outbox, OtherKindsTakeEffectOnlyWhenReadingReachesThem) {
    Pair pair;
    ASSERT_TRUE(pair.a().send_envelope("r", post("p1", "first"), 1000, no_screening));
    ASSERT_TRUE(pair.a().send_envelope("r", edit("e1", "p1", "first, edited"), 1001, no_screening));
    // The edit is queued only. The text changes when the edit is applied at its place in the room,
    // after whatever was placed before it.
    EXPECT_EQ(text_of(pair.a(), "p1"), "first");
    EXPECT_EQ(outbox_row(pair.a(), "e1")->kind, "message");

    // A typing notice is sealed for the peer but nothing is kept.
    auto counts = table_counts(pair.a());
    auto typing = pair.a().send_envelope("r", {"t1", message::Typing{}}, 1002, no_screening);
    ASSERT_TRUE(typing) << typing.error().message();
    EXPECT_EQ(table_counts(pair.a()), counts);
    // This reference can be kept across the calls to a() below, because those reopen only Alice's
    // store.
    Store &b = pair.b();
    EXPECT_EQ(read_as(b, "r", outbox_row(pair.a(), "p1")->bytes).value().id, "p1");
    EXPECT_EQ(read_as(b, "r", outbox_row(pair.a(), "e1")->bytes).value().id, "e1");
    EXPECT_EQ(read_as(b, "r", *typing).value(), (message::Envelope{"t1", message::Typing{}}));

    // Reading reaches them: the post is marked sent, the edit applies from the kept content.
    auto settle = [&](const std::string &id, std::int64_t time) -> store::Result<void> {
        Store &a = pair.a();
        auto tx = db::Transaction::immediate(a.conn());
        auto p = a.provider();
        auto r = room_sync::apply_own_message_in(p, a.conn(), "r", id, time, no_screening);
        if (r) {
            EXPECT_TRUE(tx->commit());
        }
        return r;
    };
    ASSERT_TRUE(settle("p1", 2000));
    EXPECT_EQ(*pair.a().delivery("p1"), "sent");
    ASSERT_TRUE(settle("e1", 2001));
    Store &a = pair.a();
    EXPECT_EQ(text_of(a, "p1"), "first, edited");
    // The edit replaces the shown text, while the text the post was first sent with stays in a
    // column of its own.
    EXPECT_EQ(*a.conn().query_text("SELECT first_text FROM messages WHERE id = 'p1'"), "first");

    // An own record the rules now refuse fails with the refusal.
    bobs_post_in(a, "bp");
    // Written straight into the table because send_envelope would refuse this edit. The single
    // byte in the bytes column does not matter: applying an own record uses the content column.
    ASSERT_TRUE(a.conn().run("INSERT INTO outbox (local_id, room, kind, bytes, content, "
                             "created_at) VALUES ('e2', 'r', 'message', x'00', ?1, 1)",
                             *message::encode(edit("e2", "bp", "x"))));
    auto refused = settle("e2", 2002);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "refused: alice/laptop may not edit bp, which is bob/desk's");
    EXPECT_EQ(text_of(pair.a(), "bp"), "bob's words");

    struct Case {
        const char *id;
        // Pasted into the INSERT as it stands, so the value brings its own quotes. A null pointer
        // means that no row is inserted, which tests an id that is not waiting.
        const char *content; // SQL literal
        std::string error;
    };
    std::vector<Case> damaged{
        {"gone", nullptr, "store: nothing called gone waits in the outbox of r"},
        {"d1", "'{not json'", "store: the waiting message d1 is damaged: "},
        {"d2", "'{\"v\":2,\"id\":\"d2\",\"kind\":\"post\"}'",
         "store: the waiting message d2 needs a newer quendal"},
    };
    for (const auto &c : damaged) {
        if (c.content) {
            ASSERT_TRUE(pair.a().conn().exec(
                std::string("INSERT INTO outbox (local_id, room, kind, bytes, content, created_at) "
                            "VALUES ('") +
                c.id + "', 'r', 'message', x'00', " + c.content + ", 1)"));
        }
        auto r = settle(c.id, 1);
        ASSERT_FALSE(r) << c.id;
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
}

// Reading finds queued entries by the hash the outbox keeps of their bytes, kept up to date when
// an entry is sealed again, and the bytes decide: a received entry whose hash a queued row carries
// stays another member's.
TEST(Outbox, ReadingFindsQueuedEntriesByTheirBytesAlone) {
    Pair pair;
    // Vouches for whoever is added, so that the outcome depends only on how the entries are
    // matched.
    const room_check::VouchCheck all_vouched = [](const room_check::Added &) { return true; };
    ASSERT_TRUE(pair.a().send_envelope("r", post("p1", "first"), 1000, no_screening));
    ASSERT_TRUE(pair.a().send_envelope("r", post("p2", "second"), 1001, no_screening));
    // Seals p2 a second time, so its row has had two forms. A hash left over from the first would
    // fail the comparison below and keep reading from finding the entry.
    auto again = pair.a().encrypt_again("r", "p2");
    ASSERT_TRUE(again) << again.error().message();
    Store &a = pair.a();
    auto rows = a.conn().rows("SELECT local_id, bytes, bytes_hash FROM outbox ORDER BY local_id",
                              [](db::Statement &st) {
                                  return std::tuple{st.text(0), st.blob(1), st.opt_blob(2)};
                              });
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    for (const auto &[id, bytes, hash] : *rows)
        EXPECT_EQ(hash, crypto::sha256(bytes)) << id;
    // The rows are sorted by id, so index 1 is p2.
    EXPECT_EQ(std::get<1>((*rows)[1]), *again);

    auto bobs = pair.b().send_envelope("r", post("bp", "bob's words"), 1002, no_screening);
    ASSERT_TRUE(bobs) << bobs.error().message();
    // Makes the hash lie: p1's row now carries the hash of Bob's entry while its bytes are still
    // Alice's. A match on the hash alone would take Bob's message for p1.
    ASSERT_TRUE(pair.a().conn().run("UPDATE outbox SET bytes_hash = ?1 WHERE local_id = 'p1'",
                                    crypto::sha256(*bobs)));
    const auto place = *pair.a().next_seq("r");
    // Two entries in a row from the next place this store expects: Bob's post first, then the
    // second form of p2. Reading takes them in this order.
    const std::vector<room_sync::Entry> page{
        {place, 2000, "bob/desk", false, *bobs, std::nullopt, false, {}},
        {place + 1, 2001, "alice/laptop", false, *again, std::nullopt, false, {}},
    };
    auto applied = pair.a().apply("r", page, all_vouched, no_screening);
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_EQ(applied->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<room_sync::Applied::Received>((*applied)[0]));
    // No answer was given for p2. Reading its bytes back settles it just as an acceptance would,
    // which covers an answer that never arrived.
    EXPECT_TRUE(std::holds_alternative<room_sync::Applied::Own>((*applied)[1]));

    Store &after = pair.a();
    EXPECT_EQ(text_of(after, "bp"), "bob's words");
    EXPECT_FALSE(own_entry(after, static_cast<std::int64_t>(place)));
    // The planted hash did no harm: p1 still waits with its row in place, and Bob's place was not
    // recorded as Alice's own.
    EXPECT_EQ(*after.delivery("p1"), "waiting");
    EXPECT_TRUE(outbox_row(after, "p1"));
    EXPECT_EQ(*after.delivery("p2"), "sent");
    EXPECT_FALSE(outbox_row(after, "p2"));
    EXPECT_TRUE(own_entry(after, static_cast<std::int64_t>(place + 1)));
}

TEST(Outbox, RowsWithoutContentAreRebuiltFromTheirMessage) {
    Pair pair;
    message::Post p;
    p.text = "with a file";
    p.reply_to = "p0";
    p.mentions = {message::Mention::of_person(bob_account)};
    p.files = {{"notes.txt", "text/plain", 12, "ref1", std::string(64, 'a'), std::string(64, 'b')}};
    ASSERT_TRUE(pair.a().send_envelope("r", {"p1", p}, 1000, no_screening));
    // Leaves only the sealed bytes and the stored message to work from. Listing, encrypting again
    // and failing must then take what they need from the messages table.
    ASSERT_TRUE(pair.a().conn().exec("UPDATE outbox SET content = NULL"));

    Store &a = pair.a();
    auto listed = a.outbox("r");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].files, std::vector<std::string>{"ref1"});
    EXPECT_FALSE((*listed)[0].room_change);

    auto again = a.encrypt_again("r", "p1");
    ASSERT_TRUE(again) << again.error().message();
    // Encrypting again uses the rebuilt envelope but does not write it back, so the column stays
    // empty.
    EXPECT_EQ(outbox_row(a, "p1")->content, std::nullopt);
    auto read = read_as(pair.b(), "r", *again);
    ASSERT_TRUE(read) << read.error();
    message::Post rebuilt = p;
    // Mentions are not recovered from the stored message, so the peer reads the post without them.
    // The reply target, the file and the time do come back.
    rebuilt.mentions.clear();
    rebuilt.written = 1000; // kept by the message's time
    EXPECT_EQ(*read, (message::Envelope{"p1", rebuilt}));

    EXPECT_EQ(*pair.a().answered("r", "p1", Answer::Refused{"no"}), Next{Next::Refused{"no"}});
    // The kind word is still found, although there is no content to read it from.
    EXPECT_EQ(pair.a().failed("r")->at(0).kind, "post");

    auto missing = pair.a().encrypt_again("r", "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "store: no chat message nothing waits in the outbox of r");
}

TEST(Outbox, RoomStatementsMarkARoomChange) {
    struct Case {
        const char *what;
        const char *stored_name; // none: no room_names row
        const char *stored_description;
        const char *owner; // the room's owner in force
        message::Envelope record;
        // The rule behind the cases: a room statement is marked when its name or description
        // differs from the stored one, or when the sender owns the room. Repeating "Garden" with
        // "flowers" is marked for alice as owner, but not while carol owns the room.
        bool marked;
    };
    std::vector<Case> cases{
        {"no stored name", nullptr, nullptr, "alice", statement("n1", "Garden"), true},
        {"a rename by a member", "Garden", nullptr, "carol", statement("n1", "Yard"), true},
        {"a new description by a member", "Garden", nullptr, "carol",
         statement("n1", "Garden", "flowers"), true},
        {"a repeat by the owner", "Garden", "flowers", "alice",
         statement("n1", "Garden", "flowers"), true},
        {"a repeat by a member", "Garden", "flowers", "carol", statement("n1", "Garden", "flowers"),
         false},
        {"a post", nullptr, nullptr, "alice", post("n1", "Garden"), false},
    };
    for (const auto &c : cases) {
        Pair pair;
        Store &a = pair.a();
        if (c.stored_name) {
            std::optional<std::string> description;
            if (c.stored_description)
                description = c.stored_description;
            ASSERT_TRUE(a.conn().run("INSERT INTO room_names (room, name, description) VALUES "
                                     "('r', ?1, ?2)",
                                     c.stored_name, description));
        }
        auto sealed = a.send_envelope("r", c.record, 1, no_screening);
        ASSERT_TRUE(sealed) << c.what << ": " << sealed.error().message();
        // The owner is changed after sealing and before listing. The mark therefore follows the
        // roles in force when the outbox is listed, not those at the time of sending.
        ASSERT_TRUE(a.conn().run("UPDATE room_roles SET owner = ?1 WHERE room = 'r'", c.owner));
        auto listed = pair.a().outbox("r");
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->size(), 1u) << c.what;
        EXPECT_EQ((*listed)[0].room_change, c.marked) << c.what;
    }

    Pair pair;
    ASSERT_TRUE(
        pair.a().conn().exec("INSERT INTO outbox (local_id, room, kind, bytes, content, "
                             "created_at) VALUES ('d1', 'r', 'message', x'00', 'nope', 1)"));
    // One unreadable row fails the whole listing instead of being skipped, and the error names the
    // entry.
    auto damaged = pair.a().outbox("r");
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().message().starts_with("store: the waiting message d1 is damaged: "))
        << damaged.error().message();
    // Refusing an entry does not need its content, so even a damaged one can be settled. The
    // damage then shows up in the failed list, with a message that names the room as well.
    ASSERT_TRUE(pair.a().answered("r", "d1", Answer::Refused{"no"}));
    auto failed = pair.a().failed("r");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().message().starts_with("store: the failed message d1 in r is damaged: "))
        << failed.error().message();
}

TEST(Outbox, ARoomJoinedByInvitationIsConfirmedByAThirdPersonsMessage) {
    struct Case {
        const char *what;
        const char *added_by; // none: no room_trust row
        const char *author;
        bool confirmed;
    };
    // The person is the part of the author before the slash. "alice/desk" is therefore this
    // device's own person, and "carol/agent.0123456789ab.pc" counts as carol, who is neither alice
    // nor the adder bob.
    std::vector<Case> cases{
        {"made on this device", nullptr, "carol/pc", true},
        {"the adder writes", "bob", "bob/desk", false},
        {"another device of this person writes", "bob", "alice/desk", false},
        {"a third person writes", "bob", "carol/pc", true},
        {"an agent of a third person writes", "bob", "carol/agent.0123456789ab.pc", true},
    };
    for (const auto &c : cases) {
        Pair pair;
        Store &a = pair.a();
        if (c.added_by) {
            ASSERT_TRUE(a.conn().run(
                "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 0, ?1)",
                c.added_by));
        }
        // Without a trust row the room counts as confirmed from the start. With one, the stored 0
        // holds until a suitable message arrives.
        EXPECT_EQ(*a.room_confirmed("r"), c.added_by == nullptr) << c.what;
        store::Message m;
        m.id = "m1";
        m.room = "r";
        m.author = c.author;
        // Only a chat message confirms.
        ASSERT_TRUE(room_sync::mark_confirmed_in(a.conn(), "r", rooms::Incoming::Typing{c.author}));
        EXPECT_EQ(*a.room_confirmed("r"), c.added_by == nullptr) << c.what;
        ASSERT_TRUE(room_sync::mark_confirmed_in(a.conn(), "r", rooms::Incoming::Posted{m}));
        EXPECT_EQ(*pair.a().room_confirmed("r"), c.confirmed) << c.what;
    }

    // A private chat counts as confirmed whatever its trust row says.
    TempDir dir;
    auto a = rooms_fixture::device(dir, "a.db", "alice/laptop");
    // Only alice and bob are named for this chat, so the rule above would have no third person to
    // wait for.
    ASSERT_TRUE(a.create_private_room("chat", "alice", "bob"));
    ASSERT_TRUE(a.conn().exec(
        "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('chat', 0, 'bob')"));
    EXPECT_TRUE(*a.room_confirmed("chat"));
}

} // namespace
