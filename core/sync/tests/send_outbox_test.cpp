// Outbox entries whose relay answer was lost, through the stand-in relay with real stores: ann
// and bob share a room; the relay carries out a "send" and drops the connection before its
// answer ("testDrop" with handled), and the next sync must neither send the entry twice nor
// lose it.
#include "core/rooms/gaps.h"
#include "core/rooms/outbox.h"
#include "core/testing/signed_up_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string ann_pc = "ann-pc.db", bob_pc = "bob-pc.db", cat_pc = "cat-pc.db";

class LostAnswer : public signed_up::People {
protected:
    std::string room;

    void SetUp() override {
        People::SetUp();
        for (const char *name : {"ann", "bob", "cat"})
            ASSERT_NO_FATAL_FAILURE(sign_up(name, {"pc"}));
        room = make_room(ann_pc, "plans");
        ASSERT_NO_FATAL_FAILURE(add_and_join(ann_pc, room, {bob_pc}));
        pass(ann_pc);
        pass(bob_pc);
    }

    // The next "send" is carried out by the relay, but its answer never comes.
    void lose_next_send_answer() {
        json::Sorted body = json::Sorted::object();
        body["op"] = "send";
        body["handled"] = true;
        test_op("testDrop", body);
    }
    std::uint64_t log_size() {
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        return test_op("testRoom", body)["size"].get<std::uint64_t>();
    }
    std::size_t copies(const std::string &file, const std::string &text) {
        auto all = texts(file, room);
        return static_cast<std::size_t>(std::ranges::count(all, text));
    }
    std::vector<room_sync::UnreadableNote> unreadable(const std::string &file) {
        auto notes = dev(file).store().unreadable_notes(room);
        EXPECT_TRUE(notes) << notes.error().message();
        return notes.value_or(std::vector<room_sync::UnreadableNote>{});
    }
    std::string reasons(const std::string &file) {
        std::string out;
        for (const auto &n : unreadable(file))
            out += std::to_string(n.place) + ": " + n.reason + "\n";
        return out;
    }
    void expect_once_everywhere(const std::string &text) {
        for (const auto &file : {ann_pc, bob_pc}) {
            EXPECT_EQ(copies(file, text), 1u) << file;
            EXPECT_TRUE(unreadable(file).empty()) << file << "\n" << reasons(file);
        }
        auto outbox = dev(ann_pc).store().outbox(room);
        ASSERT_TRUE(outbox) << outbox.error().message();
        EXPECT_TRUE(outbox->empty());
    }
};

// ann's program is killed right after its post went out; started again, it finds the post in
// the log and sends nothing twice.
TEST_F(LostAnswer, APostOfAProgramKilledAfterSendingShowsOnceAndReadable) {
    lose_next_send_answer();
    const auto sends = count("send");
    const auto size = log_size();
    clients.clear(); // the child opens ann's store alone, and no client thread is forked
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto st = store::Store::open(store_path(ann_pc), test_support::key(), true);
        if (!st)
            _exit(2);
        auto c = net::Client::make(std::move(*st), relay->base(), net::own_store_services());
        if (!c || !c->connect())
            _exit(3);
        c->note_key_package_top_up(true);
        if (!c->post_with_mentions(room, "see you at noon", {}))
            raise(SIGKILL); // the answer was lost: die before anything else happens
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
    EXPECT_EQ(log_size(), size + 1); // the relay took the post

    ASSERT_EQ(copies(ann_pc, "see you at noon"), 1u);
    auto report = pass(ann_pc);
    EXPECT_TRUE(report.failed_posts.empty());
    pass(bob_pc); // bob's client opened after the post went out: no push is coming
    EXPECT_EQ(count("send"), sends + 1) << "the post was sent again";
    EXPECT_EQ(log_size(), size + 1);
    ASSERT_NO_FATAL_FAILURE(expect_once_everywhere("see you at noon"));
    auto ms = dev(ann_pc).store().messages(room);
    ASSERT_TRUE(ms);
    for (const auto &m : *ms) {
        if (m.text == "see you at noon") {
            EXPECT_EQ(m.delivery.text(), "sent");
        }
    }
}

// A device that does not know its post went out (its mark is gone) sends it again; the relay
// names the place that holds the same bytes, and the post is settled there.
TEST_F(LostAnswer, BytesTheLogHoldsAlreadyAreSettledAtTheirPlace) {
    lose_next_send_answer();
    const auto size = log_size();
    EXPECT_FALSE(dev(ann_pc).post_with_mentions(room, "second try", {}));
    ASSERT_TRUE(reopen(ann_pc).store().conn().run("UPDATE outbox SET sent_at = NULL"));
    pass(ann_pc);
    await_push(bob_pc);
    pass(bob_pc);
    EXPECT_EQ(log_size(), size + 1);
    ASSERT_NO_FATAL_FAILURE(expect_once_everywhere("second try"));
}

// ann adds cat and the key change's answer is lost: the next pass meets the change in the log
// as ann's own, hands cat the Welcome, and nobody repairs anything.
TEST_F(LostAnswer, AKeyChangeWhoseAnswerWasLostAddsThePerson) {
    lose_next_send_answer();
    EXPECT_FALSE(dev(ann_pc).add(room, {id(cat_pc)}));
    reopen(ann_pc);
    auto report = pass(ann_pc);
    EXPECT_TRUE(report.dropped_changes.empty());
    EXPECT_EQ(report.own_changes_confirmed, 1u);
    EXPECT_EQ(report.welcomes_delivered, 1u);
    EXPECT_FALSE(report.waiting_repair);
    await_push(cat_pc);
    auto joined = pass(cat_pc);
    EXPECT_TRUE(joined.welcome_failures.empty());
    EXPECT_TRUE(holds(cat_pc, room, id(cat_pc)));
    pass(bob_pc);
    for (const auto &file : {ann_pc, bob_pc, cat_pc})
        EXPECT_TRUE(holds(file, room, id(cat_pc))) << file;
    EXPECT_EQ(count("repair"), 0u);
    EXPECT_TRUE(unreadable(ann_pc).empty()) << reasons(ann_pc);
    EXPECT_TRUE(unreadable(bob_pc).empty()) << reasons(bob_pc);

    ASSERT_NO_FATAL_FAILURE(post(cat_pc, room, "hi all"));
    pass(ann_pc);
    pass(bob_pc);
    EXPECT_EQ(copies(ann_pc, "hi all"), 1u);
    EXPECT_EQ(copies(bob_pc, "hi all"), 1u);
}

// ann and bob take turns posting 2,000 posts while the relay loses one reply in 20 of their
// sends, reads and confirms, carried out or not: each device syncs again after a lost reply
// until its post is settled. Every post shows once, readable and in posting order on both, the
// log holds each once, and the room is never stuck.
TEST_F(LostAnswer, TwoThousandPostsWhileRepliesGetLost) {
    constexpr int posts = 2000;
    const auto size = log_size();
    for (const char *op : {"send", "read", "confirm"}) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        body["oneIn"] = 20;
        body["seed"] = static_cast<std::uint64_t>(op[0]);
        test_op("testDrop", body);
    }
    int lost = 0;
    auto settle = [&](const std::string &file) {
        for (int tries = 0; tries < 40; ++tries) {
            auto r = dev(file).sync_room(room);
            if (r) {
                EXPECT_TRUE(r->failed_posts.empty()) << file;
                return;
            }
            ASSERT_TRUE(dev(file).is_dead()) << file << ": " << r.error().message();
            ++lost;
            reopen(file);
        }
        FAIL() << file << " never settled";
    };
    for (int i = 0; i < posts; ++i) {
        const std::string &file = i % 2 ? bob_pc : ann_pc;
        auto queued = dev(file).store().send_message_with_mentions(
            room, message::new_id(), "post " + std::to_string(i), {}, *net::now_ms(),
            [](const auto &) { return false; });
        ASSERT_TRUE(queued) << queued.error().message();
        ASSERT_NO_FATAL_FAILURE(settle(file));
    }
    for (const char *op : {"send", "read", "confirm"}) {
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        body["oneIn"] = 0;
        test_op("testDrop", body);
    }
    EXPECT_GT(lost, 0) << "the relay lost no reply";

    std::vector<std::string> expected;
    for (int i = 0; i < posts; ++i)
        expected.push_back("post " + std::to_string(i));
    for (const auto &file : {ann_pc, bob_pc}) {
        auto r = pass(file);
        EXPECT_TRUE(r.room_failures.empty()) << file;
        EXPECT_FALSE(dev(file).room_stuck(room)) << file;
        EXPECT_EQ(texts(file, room), expected) << file;
        EXPECT_TRUE(unreadable(file).empty()) << file << "\n" << reasons(file);
        auto outbox = dev(file).store().outbox(room);
        ASSERT_TRUE(outbox) << outbox.error().message();
        EXPECT_TRUE(outbox->empty()) << file;
    }
    EXPECT_EQ(log_size(), size + posts);
}

} // namespace
