// Ending drafts at the stand-in relay: alice's two devices and her agent share one account key,
// bob has his own, and one device has no account key yet.
#include "core/sync/tests/draft_world.h"

#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/store/store.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace {

using test_support::RelayProcess;
using test_support::TempDir;

const std::string &kDeleteAlice = draft_world::kAlice;
// Both post values are 32 lowercase hex digits, a form delete_draft accepts. They differ, so a
// removal that names kOtherPost can be told apart from a repeat of the one that names kDeletePost.
const std::string kDeletePost = "0123456789abcdef0123456789abcdef";
const std::string kOtherPost = "fedcba9876543210fedcba9876543210";

// Only the id varies. The other fields hold fixed values that put_draft accepts, so a refusal in
// these tests comes from the id's history or from who is asking.
drafts::Draft delete_test_draft(std::string id) {
    drafts::Draft d;
    d.id = std::move(id);
    d.agent = "0123456789ab";
    d.room = "room-1";
    d.text = "Ready.";
    d.why = "review";
    d.at = 1700000000000;
    return d;
}

// Adds two probes to the shared world: deletes reads the relay's count of deleteDraft requests,
// and gone_notices collects what the relay pushed to one device. Together they let a test tell a
// request that was refused locally from one that the relay answered.
class DraftDelete : public draft_world::World {
protected:
    // Useful only as a before and after pair on one relay. If the count request fails, the test is
    // marked as failed and 0 comes back, so the caller still runs on.
    std::uint64_t deletes(net::Client &c) {
        auto r = c.request("testCount", json::Sorted{{"op", "deleteDraft"}});
        EXPECT_TRUE(r && !r->err);
        return r ? r->ok_value.get<std::uint64_t>() : 0;
    }
    // The draftGone notices that reach the client within a few seconds.
    static std::vector<net::Notice::DraftGone> gone_notices(net::Client &c, std::size_t want) {
        std::vector<net::Notice::DraftGone> out;
        // The deadline bounds the wait when a push never comes. The result may then be shorter
        // than want, and since whole batches are read it may also be longer, which is why callers
        // assert the size before they index.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < want && std::chrono::steady_clock::now() < until) {
            // Notices of other kinds, such as the one for a filed draft, are passed over here and
            // do not count towards want.
            for (auto &n : c.take_app_notices())
                if (const auto *g = n.get<net::Notice::DraftGone>())
                    out.push_back(*g);
            if (out.size() < want)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return out;
    }
};

TEST_F(DraftDelete, TheFirstRemovalWinsAndOnlyItsOwnPostIsAnsweredTrueAgain) {
    auto a1 = client("a1.db");
    auto a2 = client("a2.db");
    ASSERT_TRUE(a1.put_draft(delete_test_draft("d00000000001")));

    auto removed = a1.delete_draft("d00000000001", kDeletePost);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_TRUE(*removed);
    // The device that asked stores the post as its own. The checks on a2 below show the contrast:
    // a link to the post, but no own post.
    EXPECT_EQ(*a1.store().own_draft_post("d00000000001"), kDeletePost);

    // The other device hears of it and records the post as another device's.
    auto heard = gone_notices(a2, 1);
    ASSERT_EQ(heard.size(), 1u);
    // The version is 2 because the filing took 1 and the removal took the next one. The last field
    // is false as the draft ended in a post, not a discard.
    EXPECT_EQ(heard[0], (net::Notice::DraftGone{"d00000000001", 2, kDeletePost, false}));
    EXPECT_EQ(*a2.store().draft_link("d00000000001"),
              std::optional<store::DraftLink>(store::DraftPosted{kDeletePost}));
    EXPECT_EQ(*a2.store().own_draft_post("d00000000001"), std::nullopt);

    // The same removal again is answered as before, without a new push; any other is too late.
    EXPECT_EQ(a1.delete_draft("d00000000001", kDeletePost).value_or(false), true);
    EXPECT_EQ(a2.delete_draft("d00000000001", kOtherPost).value_or(true), false);
    EXPECT_EQ(a2.delete_draft("d00000000001", std::nullopt).value_or(true), false);
    // A removal answered false must not leave kOtherPost behind as a2's own post.
    EXPECT_EQ(*a2.store().own_draft_post("d00000000001"), std::nullopt);
    // A removed id stays used up: filing it again is an error, not a fresh draft.
    auto again = a1.put_draft(delete_test_draft("d00000000001"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the server refused: draft d00000000001 is gone");

    // A discard records nothing on the device that asked; the others record it as discarded.
    ASSERT_TRUE(a1.put_draft(delete_test_draft("d00000000002")));
    EXPECT_EQ(a2.delete_draft("d00000000002", std::nullopt).value_or(false), true);
    EXPECT_EQ(*a2.store().draft_link("d00000000002"), std::nullopt);
    // a1's first notice is this one: the removals above pushed nothing to it.
    auto discarded = gone_notices(a1, 1);
    ASSERT_EQ(discarded.size(), 1u);
    // Version 4 follows from filing (1), removal (2), second filing (3) and this discard (4). The
    // repeated and late removals and the refused filing in between took no version.
    EXPECT_EQ(discarded[0], (net::Notice::DraftGone{"d00000000002", 4, std::nullopt, true}));
    EXPECT_EQ(*a1.store().draft_link("d00000000002"),
              std::optional<store::DraftLink>(store::DraftDiscarded{}));
    // A discard is as final as a post, and an id that was never filed gets the same plain false,
    // not an error.
    EXPECT_EQ(a1.delete_draft("d00000000002", kDeletePost).value_or(true), false);
    EXPECT_EQ(a1.delete_draft("never-filed", kDeletePost).value_or(true), false);
}

TEST_F(DraftDelete, OnlyThePersonsOwnDevicesEndItsDraftsAndBadRequestsGoNowhere) {
    auto a1 = client("a1.db");
    auto agent = client("a3.db");
    auto b = client("b.db");
    auto n = client("n.db");
    ASSERT_TRUE(a1.put_draft(delete_test_draft("d00000000003")));
    // Bob gets false, as for an unknown id, while the agent below gets an error because it belongs
    // to the right person but has the wrong role.
    EXPECT_EQ(b.delete_draft("d00000000003", kDeletePost).value_or(true), false)
        << "another person's draft of that id is not bob's";
    auto by_agent = agent.delete_draft("d00000000003", kDeletePost);
    ASSERT_FALSE(by_agent);
    EXPECT_EQ(by_agent.error().message(), "the server refused: an agent cannot end drafts");

    // Read after bob's and the agent's attempts, so only the cases in the table below could change
    // it.
    const std::uint64_t before = deletes(a1);
    // An error that ends in "..." is compared only up to the dots; any other must match in full.
    struct Case {
        net::Client *client;
        std::string draft;
        std::optional<std::string> post;
        std::string error;
    };
    // The 65-character id is one past the limit of 64. The last case has a valid id and post, so
    // only the missing account key can stop it.
    for (const auto &c : std::vector<Case>{
             {&a1, "", kDeletePost,
              "refused: the draft id is not valid: must be 1 to 64 characters"},
             {&a1, std::string(65, 'd'), std::nullopt,
              "refused: the draft id is not valid: must be 1 to 64 characters"},
             {&a1, "d00000000003", "not a post!", "refused: the posted post is not valid: ..."},
             {&n, "d00000000003", kDeletePost, "store: this store has no account key"},
         }) {
        auto r = c.client->delete_draft(c.draft, c.post);
        ASSERT_FALSE(r) << c.draft;
        if (c.error.ends_with("..."))
            EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
                << r.error().message();
        else
            EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(deletes(a1), before) << "no deleteDraft went out";

    // The relay takes exactly one of a posted post or discarded true.
    for (const auto &body : std::vector<json::Sorted>{
             json::Sorted{{"draft", "d00000000003"}},
             json::Sorted{{"draft", "d00000000003"}, {"discarded", false}},
             json::Sorted{{"draft", "d00000000003"}, {"posted", kDeletePost}, {"discarded", true}},
             json::Sorted{{"draft", "d00000000003"}, {"posted", "not a post!"}},
             json::Sorted{{"draft", "bad id"}, {"discarded", true}},
         }) {
        auto r = a1.request("deleteDraft", body);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->err, "deleteDraft needs a draft id and a posted post or discarded true")
            << body.dump();
    }
    // A first removal is answered true only while the draft exists, so this proves that none of
    // the refused attempts above ended it.
    EXPECT_EQ(a1.delete_draft("d00000000003", std::nullopt).value_or(false), true)
        << "the draft was still there";
}

} // namespace
