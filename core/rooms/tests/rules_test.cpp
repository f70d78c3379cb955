/*
 * Runs the rules on who may change a room's members against commits that real groups produce. Each
 * identity gets its own store in one temporary directory, opened at first use. A case goes through
 * staged(), where the committer builds a commit and the observer processes it, and then through
 * rules(), which works out the committer and the people present from the observer's group and asks
 * room_check::allowed_change first and rooms::check_change_against_roles second. No staged change
 * is merged, so the cases of a test share one starting group. Roles are read from the observer's
 * store, which is why the tests set them there.
 */
#include "core/rooms/rules.h"

#include "core/records/agent.h"
#include "core/rooms/room_check.h"
#include "core/store/store.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace {

using rooms_fixture::Bytes;
using rooms_fixture::device;
using store::Store;
using test_support::TempDir;

// A room's members that build key changes by hand, and an observer that stages each change
// as a received one and runs the key-change rules on it the way reading a commit does.
class KeyChangeRules : public ::testing::Test {
protected:
    // The file name is the number of stores before the insert, so the first identity gets 0.db and
    // the second 1.db. Entries are not erased, so names do not repeat, and a returned reference
    // stays valid while further stores are added.
    Store &store_of(const std::string &identity) {
        auto found = stores_.find(identity);
        if (found == stores_.end()) {
            auto name = std::to_string(stores_.size()) + ".db";
            found = stores_.emplace(identity, std::make_unique<Store>(device(dir_, name, identity)))
                        .first;
        }
        return *found->second;
    }

    // The key package comes from the newcomer's own store, so naming an identity here also creates
    // its store if it has none yet.
    mls::Proposal add_of(const std::string &identity) {
        auto kp = store_of(identity).key_package();
        EXPECT_TRUE(kp) << kp.error().message();
        return mls::Proposal{mls::Add{rooms_fixture::key_package_of(*kp)}};
    }

    // The committer's commit of `options`, staged by the observer; the committer drops it again.
    mls::Processed staged(Store &observer, const std::string &room, const std::string &committer,
                          const std::function<void(mls::CommitOptions &)> &fill) {
        auto &s = store_of(committer);
        auto p = s.provider();
        auto g = rooms::group_in(p, s.conn(), room);
        EXPECT_TRUE(g) << g.error().message();
        mls::CommitOptions options;
        // Proposals the committer received earlier stay out unless a case asks for them. Otherwise
        // bob's Update, which alice holds, would slip into her other commits. The default is set
        // before fill runs, so that fill can turn it back on.
        options.include_cached = false;
        fill(options);
        auto out = g->commit(p, options);
        EXPECT_TRUE(out) << out.error().message();
        // Without this the committer would keep a pending change, and its next case would not
        // start from the same group.
        EXPECT_TRUE(g->clear_pending_commit(p));
        auto op = observer.provider();
        auto og = rooms::group_in(op, observer.conn(), room);
        EXPECT_TRUE(og);
        // Processing only stages the commit. The result is handed out unmerged, so the observer
        // stays in its epoch and can process the next case's commit, which is built on that same
        // epoch.
        auto processed = og->process(op, out->commit);
        EXPECT_TRUE(processed) << processed.error().message();
        return std::move(*processed);
    }

    // What the rules answer, as "true", "false" or the refusal text.
    std::string rules(Store &observer, const std::string &room, const mls::Processed &processed,
                      std::optional<mls::Sender> sender_override = {},
                      std::function<void(std::optional<room_check::Committer> &)> tweak = {}) {
        // The last two parameters produce situations a real commit would not: sender_override
        // replaces who sent it, and tweak alters the committer after it was looked up in the
        // group.
        auto op = observer.provider();
        auto og = rooms::group_in(op, observer.conn(), room);
        EXPECT_TRUE(og);
        const mls::Sender sender = sender_override.value_or(processed.sender);
        std::optional<room_check::Committer> committer;
        // Holds people, not devices: with alice/laptop and alice/phone in the group, alice is
        // listed once. It is taken from the group before the change, so a person the commit itself
        // adds does not count as present.
        std::vector<std::string> present;
        for (const auto &m : og->members()) {
            auto identity = rooms::identity_of(m.credential);
            // The committer is found by leaf index, and only for a sender of type member. For an
            // outside sender or an index without a leaf it stays empty.
            if (sender.sender_type == mls::SenderType::member && m.index.value == sender.index)
                committer = room_check::Committer{identity, m.signature_key};
            std::string person(rooms::person_of(identity));
            if (std::ranges::find(present, person) == present.end())
                present.push_back(person);
        }
        if (tweak)
            tweak(committer);
        const auto &commit = std::get<mls::StagedCommit>(processed.content);
        // This has to come before the role check, which reads committer->identity: an empty
        // committer must already have been refused here.
        if (auto ok = room_check::allowed_change(sender, committer, commit); !ok)
            return ok.error();
        // Additions alone are passed on by identity. A commit that just removes members reaches
        // the role check with an empty list.
        std::vector<std::string> added;
        for (const auto &p : commit.proposals())
            if (const auto *add = std::get_if<mls::Add>(&p.proposal.value))
                added.push_back(rooms::identity_of(add->key_package.leaf_node.credential));
        auto answer = rooms::check_change_against_roles(
            observer.conn(), room, rooms::person_of(committer->identity), added, present);
        // "false" is not a refusal. The cases below expect it for changes an ordinary member may
        // make, and "true" for those of an owner or admin.
        if (!answer)
            return answer.error().message();
        return *answer ? "true" : "false";
    }

    TempDir dir_;
    std::map<std::string, std::unique_ptr<Store>> stores_;
};

constexpr const char *not_new_person = "refused: only the room's owner or an admin may add a new "
                                       "person";

TEST_F(KeyChangeRules, ARoomsRolesDecideWhoMayAddWhom) {
    // alice owns the room, carol is an admin, bob is an ordinary member who may bring no agents
    // and olga reads the changes.
    Store &alice = store_of("alice/laptop");
    rooms_fixture::make_group(alice, "r");
    rooms_fixture::add_members(
        alice, "r", {&store_of("carol/pc"), &store_of("bob/desk"), &store_of("olga/pc")});
    Store &olga = store_of("olga/pc");
    store::Roles roles;
    roles.owner = "alice";
    roles.admins = {"carol"};
    roles.no_agents = {"bob"};
    // Stored in olga's store alone, since she is the observer whose connection the rules read. The
    // generation 0 matters again at the end of this test, where carol gets a later one.
    ASSERT_TRUE(store::set_roles_at_gen_in(olga.conn(), "r", roles, 0, std::nullopt));

    // bob's Update proposal, known to alice and olga, for the case that commits it.
    {
        auto &bob = store_of("bob/desk");
        auto bp = bob.provider();
        auto bg = rooms::group_in(bp, bob.conn(), "r");
        auto update = bg->propose_update(bp, rooms::room_leaf_options(0));
        ASSERT_TRUE(update) << update.error().message();
        // Both need the proposal: alice to include it in a commit, and olga because a commit
        // refers to another member's proposal by reference, which she can resolve only if she has
        // it.
        for (Store *s : {&alice, &olga}) {
            auto p = s->provider();
            auto g = rooms::group_in(p, s->conn(), "r");
            ASSERT_TRUE(g->process(p, *update));
        }
    }

    using Fill = std::function<void(mls::CommitOptions &)>;
    // The identities are captured by value because the returned function runs after this call is
    // over. The stores and key packages of the newcomers are made only when the case runs.
    auto adds = [&](std::vector<std::string> identities) -> Fill {
        return [this, identities](mls::CommitOptions &o) {
            for (const auto &id : identities)
                o.proposals.push_back(add_of(id));
        };
    };
    struct Case {
        const char *name;
        std::string committer;
        Fill fill;
        std::string expect;
    };
    // An agent's identity starts with its person, so this one belongs to bob, who is in the room
    // but listed under no_agents.
    const std::string agent_of_bob = "bob/agent.0123456789ab.pc";
    // Whether a newcomer counts as new depends on the person: bob may not add eve/tablet, yet he
    // may add olga/phone because olga is present. The no-agents rule follows the agent's person
    // and not the committer, so the owner is refused for bob's agent too. An agent of eve is
    // refused even from the owner, because eve is not in the room. The number in Remove is a leaf
    // index.
    std::vector<Case> cases = {
        {"owner adds a new person", "alice/laptop", adds({"eve/pc"}), "true"},
        {"admin adds a new person", "carol/pc", adds({"eve/phone"}), "true"},
        {"ordinary member adds a new person", "bob/desk", adds({"eve/tablet"}), not_new_person},
        {"ordinary member adds a device of a present person", "bob/desk", adds({"olga/phone"}),
         "false"},
        {"ordinary member only removes", "bob/desk",
         [](mls::CommitOptions &o) { o.proposals.push_back(mls::Proposal{mls::Remove{1}}); },
         "false"},
        {"owner removes", "alice/laptop",
         [](mls::CommitOptions &o) { o.proposals.push_back(mls::Proposal{mls::Remove{2}}); },
         "true"},
        {"no-agents person brings an agent", "bob/desk", adds({agent_of_bob}),
         "refused: an agent key does not change who is in a room"},
        {"owner brings the agent of a no-agents person", "alice/laptop",
         adds({"bob/agent.0123456789ab.laptop"}),
         "refused: an agent key does not change who is in a room"},
        {"owner brings its own agent", "alice/laptop", adds({"alice/agent.0123456789ab.laptop"}),
         "true"},
        {"admin's agent next to a new person", "carol/pc",
         adds({"carol/agent.aaaaaaaaaaaa.pc", "frank/pc"}), "true"},
        {"agent of a person not present", "alice/laptop", adds({"eve/agent.0123456789ab.pc"}),
         "refused: an agent key needs a person who is already a member of this room"},
        {"Update next to an add", "alice/laptop",
         [this](mls::CommitOptions &o) {
             // Brings bob's cached Update into the commit. The owner's add of a new person passes
             // on its own, as the first case shows, so the refusal comes from the Update beside
             // it.
             o.include_cached = true;
             o.proposals.push_back(add_of("gina/pc"));
         },
         "a key change may only add and remove members, not carry Update"},
        {"group context extensions", "alice/laptop",
         [](mls::CommitOptions &o) {
             o.proposals.push_back(mls::Proposal{mls::GroupContextExtensions{}});
         },
         "a key change may only add and remove members, not carry GroupContextExtensions"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto processed = staged(olga, "r", c.committer, c.fill);
        EXPECT_EQ(rules(olga, "r", processed), c.expect);
    }

    // The committer's path leaf must keep the committer's identity and signature key, and a
    // commit must come from a member leaf.
    auto with_path =
        staged(olga, "r", "alice/laptop", [](mls::CommitOptions &o) { o.force_path = true; });
    // A commit may carry no path, and then the checks below would have no leaf to compare.
    // force_path makes sure there is one, though the commit has no proposals.
    ASSERT_TRUE(std::get<mls::StagedCommit>(with_path.content).path_leaf());
    EXPECT_EQ(rules(olga, "r", with_path), "true");
    // The committer looked up in the group is altered instead of the leaf in the commit, which
    // gives the same mismatch without forging a signed message. The next check does so with the
    // identity, and the refusal then names the altered one, alice/desk.
    EXPECT_EQ(rules(olga, "r", with_path, {}, [](auto &c) { c->signature_key.assign(32, 0x42); }),
              "alice/laptop may not change its identity or signature key in a key change");
    EXPECT_EQ(rules(olga, "r", with_path, {}, [](auto &c) { c->identity = "alice/desk"; }),
              "alice/desk may not change its identity or signature key in a key change");
    // Index 0 does not help here: the sender type is not member, so no committer is looked up.
    EXPECT_EQ(rules(olga, "r", with_path, mls::Sender{mls::SenderType::new_member_commit, 0}),
              "a key change from outside the room is not allowed; a device already in the room "
              "adds new ones");
    // The group has four members on leaves 0 to 3, so index 9 matches none of them.
    EXPECT_EQ(rules(olga, "r", with_path, mls::Sender{mls::SenderType::member, 9}),
              "the sender of the key change is not in the room");

    // An admin who joined again after the roles were set is an ordinary member until the roles
    // are set again.
    ASSERT_TRUE(
        olga.conn().run("INSERT INTO member_gen (room, person, gen) VALUES ('r', 'carol', 3)"));
    // The roles were stored at generation 0 and carol is now at 3, so her admin entry no longer
    // counts. The same kind of commit passed above as "admin adds a new person".
    auto by_carol = staged(olga, "r", "carol/pc", adds({"hank/pc"}));
    EXPECT_EQ(rules(olga, "r", by_carol), not_new_person);

    // Without stored roles nothing passes, not even a removal.
    ASSERT_TRUE(olga.conn().run("DELETE FROM room_roles WHERE room = 'r'"));
    auto removal = staged(olga, "r", "alice/laptop", [](mls::CommitOptions &o) {
        o.proposals.push_back(mls::Proposal{mls::Remove{2}});
    });
    EXPECT_EQ(rules(olga, "r", removal), "refused: this room's roles are not known yet");
}

TEST_F(KeyChangeRules, APrivateChatHoldsOnlyItsTwoPeople) {
    Store &alice = store_of("alice/laptop");
    Store &bob = store_of("bob/desk");
    rooms_fixture::make_group(alice, "dm");
    rooms_fixture::add_members(alice, "dm", {&bob});
    // The observer is bob this time, so the chat's roles go into his store.
    ASSERT_TRUE(store::set_roles_at_gen_in(
        bob.conn(), "dm", *store::Roles::private_chat("alice", "bob"), 0, std::nullopt));

    struct Case {
        const char *name;
        std::vector<std::string> added;
        std::string expect;
    };
    // The limit is on people: a further device of alice and an agent of bob pass. In the last case
    // alice/tablet would be fine alone, but carol/pc next to it gets the whole change refused.
    std::vector<Case> cases = {
        {"nothing added", {}, "true"},
        {"a second device and an agent of the two",
         {"alice/phone", "bob/agent.0123456789ab.pc"},
         "true"},
        {"a third person",
         {"alice/tablet", "carol/pc"},
         "refused: a private chat holds only its two people"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto processed = staged(bob, "dm", "alice/laptop", [&](mls::CommitOptions &o) {
            for (const auto &id : c.added)
                o.proposals.push_back(add_of(id));
        });
        EXPECT_EQ(rules(bob, "dm", processed), c.expect);
    }
}

} // namespace
