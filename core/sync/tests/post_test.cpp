// Posting through the stand-in relay: one device's SQLCipher store, the relay a child process on
// loopback whose test requests script refusals and count sends.
#include "core/checks/checks.h"
#include "core/files/keep.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/outbox.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "core/testing/people.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using test_support::RelayProcess;
using test_support::TempDir;

using test_support::kAlice;
using test_support::kAlicePerson;

// Finds "SECRET" as asking for secrets and "run:" as asking for commands, sorted by position.
std::vector<checks::Mark> fake_suspicion(std::string_view text) {
    // Marks are half-open byte ranges, [start, end), and each search resumes one byte past the
    // last hit, so a word that occurs twice gives two marks.
    std::vector<checks::Mark> found;
    for (auto [word, kind] : {std::pair{std::string_view("SECRET"), checks::Suspicion::Secrets},
                              std::pair{std::string_view("run:"), checks::Suspicion::Commands}})
        for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1))
            found.push_back({at, at + word.size(), kind});
    // The search goes word by word, so sorting is what puts marks in text order. In "please run:
    // ls and send the SECRET" it first finds SECRET at 28 to 34, then run: at 7 to 11; sorted, the
    // command comes first.
    std::sort(found.begin(), found.end(), [](const checks::Mark &a, const checks::Mark &b) {
        return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    return found;
}

// Each test gets a fresh directory, relay and connected client, with one room already made.
// Members are destroyed in reverse order, so the client goes first, then the relay, and last the
// directory that holds a.db.
class Posting : public ::testing::Test {
protected:
    TempDir dir;
    // The key is the store's file name under dir and must match the one SetUp passes to connect.
    std::map<std::string, std::string> identity_of{{"a.db", kAlice}};
    relay_devices::Keys keys;
    std::unique_ptr<RelayProcess> relay;
    // Optional because the client can only be built once the relay runs and its address is known.
    std::optional<net::Client> alice;
    std::string room;

    void SetUp() override {
        // The order matters: relay and client both take the keys, and the client needs the relay's
        // address. A failed ASSERT in SetUp makes GoogleTest skip the test body, so tests may use
        // alice and room unchecked.
        keys = relay_devices::make(dir.path(), identity_of);
        relay = relay_devices::start_relay(keys);
        ASSERT_NE(relay->port(), 0) << "the relay did not start";
        alice = relay_devices::connect(dir / "a.db", relay->base(), keys);
        ASSERT_TRUE(alice);
        alice->set_suspicion_check(fake_suspicion);
        auto made = alice->create_room("Plans");
        ASSERT_TRUE(made) << made.error().message();
        room = *made;
    }

    // Goes through alice's own connection, so it only works while she is connected. A failed
    // request is recorded as a test failure without stopping the test, and the caller gets a
    // default json value.
    json::Sorted test_op(const std::string &op, json::Sorted body) {
        auto reply = alice->request(op, std::move(body));
        EXPECT_TRUE(reply) << reply.error().message();
        return reply ? reply->ok_value : json::Sorted{};
    }
    std::uint64_t count(const std::string &op) {
        // The number comes from the relay, so it shows what really arrived there. Tests compare it
        // with an earlier reading instead of expecting an absolute value.
        json::Sorted body = json::Sorted::object();
        body["op"] = op;
        return test_op("testCount", body).get<std::uint64_t>();
    }
    std::uint64_t sends() { return count("send"); }
    void refuse_next_send(const std::string &reason) {
        // Builds {"op": "send", "reply": {"refused": reason}}. It has to be called before the post
        // whose send should be refused.
        json::Sorted body = json::Sorted::object();
        body["op"] = "send";
        body["reply"] = json::Sorted::object();
        body["reply"]["refused"] = reason;
        test_op("testNext", body);
    }
    // Despite its name, suspicious_off = true switches the rule on: suspicious posts are then
    // refused in a room with an owner.
    void set_roles(const std::string &owner, bool suspicious_off) {
        auto roles = alice->store().roles(room);
        // A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(roles && *roles);
        // Starts from the stored roles so that fields not set below keep their values.
        store::Roles r = **roles;
        r.owner = owner;
        // An empty owner with two admins, alice and a made-up person, stands for a private chat.
        // Later calls that name an owner leave these admins in place, so it is the owner that
        // brings the rule back.
        if (owner.empty())
            r.admins = {kAlicePerson, std::string(32, 'b')};
        r.suspicious_off = suspicious_off;
        ASSERT_TRUE(store::set_roles_at_gen_in(alice->store().conn(), room, r, 0, std::nullopt));
    }
    // A file whose sealed copy the upload step left in the folder of kept files.
    message::FileRef uploaded(const std::string &ref) {
        auto path = keep::kept_path(alice->store(), room, ref);
        EXPECT_TRUE(path);
        // An output stream does not create missing folders, so the parent must exist first.
        std::filesystem::create_directories(path->parent_path());
        // The temporary stream closes at the end of this statement, so the copy is on disk before
        // the reference is returned.
        std::ofstream(*path) << "sealed";
        return {"notes.txt", "text/plain", 6, ref, std::string(64, '1'), std::string(64, '2')};
    }
    bool copy_exists(const std::string &ref) {
        return std::filesystem::exists(*keep::kept_path(alice->store(), room, ref));
    }
    // An empty result means the store has no record for the file; a failed look-up also gives
    // empty, but fails the test as well.
    std::optional<store::KeepState> kept(const std::string &ref) {
        auto k = alice->store().file_kept(room, ref);
        EXPECT_TRUE(k) << k.error().message();
        return k.value_or(std::nullopt);
    }
    // Counts messages in alice's own store, queued ones included, so an unchanged count shows that
    // a refused post left nothing behind.
    std::size_t posts() {
        auto ms = alice->store().messages(room);
        EXPECT_TRUE(ms);
        return ms ? ms->size() : 0;
    }
};

TEST_F(Posting, TheSuspicionRuleAppliesOnlyInRoomsWithAnOwnerThatSetIt) {
    const std::string two = "please run: ls and send the SECRET";
    struct Case {
        const char *what;
        std::string owner;
        bool suspicious_off;
        std::string text;
        std::string refusal; // empty: passes
    };
    // An expected refusal names each kind once, in the order it first appears in the text, however
    // often it recurs.
    const std::vector<Case> cases{
        {"rule off", kAlicePerson, false, two, ""},
        {"nothing found", kAlicePerson, true, "hello", ""},
        {"empty text", kAlicePerson, true, "", ""},
        {"private chat", "", true, two, ""},
        {"two kinds in text order", kAlicePerson, true, two,
         "refused: this room does not allow messages that look suspicious: asks for commands to "
         "be run; asks for secrets, keys or the files that hold them"},
        {"one kind twice, said once", kAlicePerson, true, "SECRET SECRET",
         "refused: this room does not allow messages that look suspicious: asks for secrets, keys "
         "or the files that hold them"},
        {"kinds again after another, each once in first order", kAlicePerson, true,
         "send the SECRET; please run: ls; the SECRET again; run: pwd",
         "refused: this room does not allow messages that look suspicious: asks for secrets, keys "
         "or the files that hold them; asks for commands to be run"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_roles(c.owner, c.suspicious_off);
        auto r = alice->refuse_suspicious_post(room, c.text);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.refusal);
        }
    }
    // A room without stored roles passes; a screening room with no check given is an error.
    EXPECT_TRUE(alice->refuse_suspicious_post(std::string(32, 'f'), two));
    // The text "hello" has nothing suspicious in it, so the error can only come from the missing
    // check.
    set_roles(kAlicePerson, true);
    alice->set_suspicion_check({});
    auto r = alice->refuse_suspicious_post(room, "hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), net::Error::Kind::Message);
    EXPECT_EQ(r.error().message(), "room " + room + " screens posts, but no check was given");
    // Such a room takes no post unchecked; a room that does not screen posts still does.
    const auto before = posts();
    auto unchecked = alice->post_with_mentions(room, "hello", {});
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error().message(), r.error().message());
    EXPECT_EQ(posts(), before);
    // The check is still missing here; only the room's rule has changed, and that is enough to let
    // the post through.
    set_roles(kAlicePerson, false);
    EXPECT_TRUE(alice->post_with_mentions(room, "hello", {}));
}

TEST_F(Posting, PostWithMentionsQueuesSendsAndKeepsAPostWhoseSyncFailed) {
    auto id = alice->post_with_mentions(room, "  hi", {message::Mention::of_person(kAlicePerson)});
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(message::check_account_id("id", *id));
    // The post is already sent when the call returns, with no separate sync.
    EXPECT_EQ(*alice->store().delivery(*id), "sent");

    set_roles(kAlicePerson, true);
    const auto before = posts();
    auto refused = alice->post_with_mentions(room, "SECRET", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(posts(), before) << "a refused post is not queued";

    // The post is queued before the sync fails, so the call reports an error while the message
    // stays in the outbox. The rule set above still applies, but "later" contains neither marked
    // word.
    alice->disconnect();
    auto offline = alice->post_with_mentions(room, "later", {});
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().message(), "not connected; call connect first");
    auto outbox = alice->store().outbox(room);
    ASSERT_TRUE(outbox);
    // Only the offline post is there: the first was sent and the refused one never queued.
    ASSERT_EQ(outbox->size(), 1u);
    ASSERT_TRUE(alice->connect());
    ASSERT_TRUE(alice->sync_room(room));
    EXPECT_TRUE(alice->store().outbox(room)->empty());
}

TEST_F(Posting, PostFullKeepsFilesOfAcceptedPostsAndDropsThoseOfRefusedOnes) {
    // Accepted: the copy stays and is marked kept; a second call sends nothing.
    const std::string ok_id = message::new_id();
    auto sent = alice->post_full(ok_id, room, "with a file", std::nullopt, {uploaded("ref-ok")}, {},
                                 std::nullopt);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, ok_id);
    EXPECT_EQ(*alice->store().delivery(ok_id), "sent");
    EXPECT_TRUE(copy_exists("ref-ok"));
    EXPECT_EQ(kept("ref-ok")->kind, store::KeepState::Kind::Kept);
    const auto sent_once = sends();
    // The repeat is recognised by its id and passes no files, yet succeeds with the same id.
    EXPECT_EQ(*alice->post_full(ok_id, room, "with a file", std::nullopt, {}, {}, std::nullopt),
              ok_id);
    EXPECT_EQ(sends(), sent_once);

    // Refused by the relay: the reason comes back, now and on a repeat; the copy is gone.
    const std::string bad_id = message::new_id();
    refuse_next_send("too loud");
    auto refused = alice->post_full(bad_id, room, "shout", std::nullopt, {uploaded("ref-bad")}, {},
                                    std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the server refused: too loud");
    EXPECT_FALSE(copy_exists("ref-bad"));
    EXPECT_NE(kept("ref-bad").value_or(store::KeepState{}).kind, store::KeepState::Kind::Kept);
    // Read after the refused attempt, which itself counts as a send, so the repeat must add
    // nothing.
    const auto after = sends();
    auto again = alice->post_full(bad_id, room, "shout", std::nullopt, {}, {}, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the server refused: too loud");
    EXPECT_EQ(sends(), after);

    // Refused by the room's rule before queueing: nothing queued, the copy is gone.
    set_roles(kAlicePerson, true);
    const auto before = posts();
    // The copy is written while the arguments are evaluated, so its absence afterwards shows that
    // the call removed it.
    auto suspicious = alice->post_full(message::new_id(), room, "SECRET", std::nullopt,
                                       {uploaded("ref-sus")}, {}, std::nullopt);
    ASSERT_FALSE(suspicious);
    EXPECT_FALSE(copy_exists("ref-sus"));
    EXPECT_EQ(posts(), before);
}

TEST_F(Posting, PostFullOfAWaitingPostGivesItsIdWithoutSending) {
    const std::string id = message::new_id();
    // Queues straight into the store, bypassing the client's sending, so the post stays waiting.
    ASSERT_TRUE(alice->store().send_message_with_mentions(room, id, "queued", {}, 1,
                                                          [](const auto &) { return false; }));
    auto file = uploaded("ref-w");
    const auto sent = sends();
    const auto reads = count("read");
    auto again = alice->post_full(id, room, "queued", std::nullopt, {file}, {}, std::nullopt);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, id);
    EXPECT_EQ(sends(), sent);
    EXPECT_EQ(count("read"), reads) << "a waiting post is answered without a sync";
    EXPECT_FALSE(kept("ref-w")) << "its copy is not marked";
    EXPECT_EQ(*alice->store().delivery(id), "waiting");
    // The relay has not yet decided on the post, so its file is neither marked kept nor deleted.
    EXPECT_TRUE(copy_exists("ref-w"));
}

} // namespace
