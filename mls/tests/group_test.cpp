/*
 * Runs whole group lifecycles between clients that each have a storage of their own and exchange
 * nothing but messages, key packages and Welcomes. A commit is made in two steps: commit stores it
 * as pending at the old epoch, and merge_pending_commit moves its author on, while receivers call
 * process and then merge the staged commit. Newcomers stage a Welcome and then join. Groups are
 * mostly reloaded from storage between steps, so a change that was not written back shows up as a
 * failure. Refused input is checked for its error kind and, in several tests, for leaving storage
 * as it was.
 */
#include "mls/group.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"

#include <cctype>

#include <functional>
#include <string>

namespace mls {
namespace {

// The current time as the tests pass it to commit and process. Being fixed, it keeps lifetime
// checks independent of the machine's clock.
constexpr std::uint64_t now = 1'700'000'000;

std::string byte_hex(char c) {
    const char *digits = "0123456789abcdef";
    // The cast keeps the shift in range: a char with its top bit set may be negative, and b >> 4
    // has to stay between 0 and 15. For example 't', 0x74, gives "74".
    auto b = static_cast<unsigned char>(c);
    return {digits[b >> 4], digits[b & 15]};
}

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// One device: its own storage, signature key and credential.
struct Client {
    explicit Client(std::string name) : name(std::move(name)) {
        signer = suite.generate_signature_key_pair();
        // The parameter has the same name as the member and was moved from in the initializer, so
        // the member has to be named through this.
        credential.identity = bytes_of(this->name);
        // Later calls on the group receive storage and at most the public key, so the private key
        // has to be found here.
        EXPECT_TRUE(store_signature_key_pair(storage, signer));
    }
    Suite suite = Suite::make(1).value();
    std::string name;
    MemoryStorage storage;
    SignatureKeyPair signer;
    Credential credential;

    // Stores the whole bundle with its private keys and hands out just the public key package. A
    // Welcome made for that package can be joined from this storage and no other.
    KeyPackage key_package(bool last_resort = false) {
        KeyPackageOptions o;
        o.lifetime = lifetime_around(now, 3600, 7'257'600);
        o.last_resort = last_resort;
        auto b = make_key_package(suite, credential, signer, o).value();
        EXPECT_TRUE(store_key_package(storage, suite, b));
        return b.key_package;
    }
    // The group as stored: every step works on a freshly loaded copy.
    Group group(const Bytes &id) {
        // The result has two layers: the load can fail, or it can succeed and find no group under
        // the id. Both are reported before the value is moved out.
        auto g = Group::load(storage, id);
        EXPECT_TRUE(g) << g.error().message();
        EXPECT_TRUE(g->has_value()) << name << " has no group";
        return std::move(**g);
    }
    // Stages and joins in one go with a default GroupConfig. Tests that need particular settings
    // on the joining side call the two steps themselves.
    Result<Group> join(const Welcome &w) {
        MLS_TRY_ASSIGN(StagedWelcome staged, Group::stage_welcome(storage, w, GroupConfig{}));
        return Group::join(storage, std::move(staged));
    }
};

// Common settings for the groups made here. Tests that need others change a copy before passing it
// on.
GroupConfig room_config() {
    GroupConfig c;
    c.ratchet = {5, 1000};
    return c;
}

// Creating also writes the group to the client's storage, so callers can drop the returned object
// and load the group by its id.
Group create(Client &c, const Bytes &id, GroupConfig config = room_config()) {
    LeafOptions leaf;
    leaf.lifetime = lifetime_around(now, 3600, 7'257'600);
    auto g = Group::create(c.storage, c.suite, id, c.credential, c.signer.public_key, leaf, config);
    if (!g)
        ADD_FAILURE() << g.error().message();
    return std::move(g.value());
}

// Opens one message on a freshly loaded group. Processing writes the used key's removal back to
// storage, so the same message cannot be read twice. On failure the result is empty bytes, which
// makes the caller's comparison fail as well.
Bytes read_app(Client &c, const Bytes &id, const MLSMessage &m) {
    Group g = c.group(id);
    auto p = g.process(c.storage, m, now);
    EXPECT_TRUE(p) << c.name << ": " << p.error().message();
    if (!p)
        return {};
    auto *app = std::get_if<ApplicationMessage>(&p->content);
    EXPECT_NE(app, nullptr);
    return app ? app->data : Bytes{};
}

// Processing a commit only stages it; the merge is what moves the stored group to the next epoch.
// A failed ASSERT leaves this helper but not the calling test, so later checks there still run.
void apply_commit(Client &c, const Bytes &id, const MLSMessage &m) {
    Group g = c.group(id);
    auto p = g.process(c.storage, m, now);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    auto *staged = std::get_if<StagedCommit>(&p->content);
    ASSERT_NE(staged, nullptr);
    auto merged = g.merge_staged_commit(c.storage, std::move(*staged));
    ASSERT_TRUE(merged) << merged.error().message();
}

TEST(Group, FiveMembersScenario) {
    Client alice("alice/desk"), bob("bob/desk"), carol("carol/desk"), dave("dave/desk"),
        erin("erin/desk");
    Bytes id = bytes_of("room-1");
    create(alice, id);

    // Alice adds Bob, Carol and Dave in one commit; it stays pending until merged.
    {
        Group g = alice.group(id);
        CommitOptions o;
        // Calling key_package here also stores the private keys with Bob, Carol and Dave, which
        // they need for the Welcome below.
        for (Client *c : {&bob, &carol, &dave})
            o.proposals.push_back(Proposal{Add{c->key_package()}});
        auto out = g.commit(alice.storage, o, now);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_TRUE(out->welcome);
        EXPECT_EQ(alice.group(id).epoch(), 0u);
        EXPECT_TRUE(alice.group(id).has_pending_commit());
        // While pending, the group still sends at its epoch.
        EXPECT_TRUE(alice.group(id).protect(alice.storage, bytes_of("still epoch 0")));
        // Merging works on a copy loaded after the commit was made, which shows that the pending
        // commit lives in storage and not in the object g.
        Group reloaded = alice.group(id);
        ASSERT_TRUE(reloaded.merge_pending_commit(alice.storage));
        EXPECT_EQ(alice.group(id).epoch(), 1u);
        EXPECT_FALSE(alice.group(id).has_pending_commit());
        // One Welcome serves the three newcomers. Each lands directly in epoch 1 with four
        // members, Alice plus the three added.
        for (Client *c : {&bob, &carol, &dave}) {
            auto joined = c->join(*out->welcome);
            ASSERT_TRUE(joined) << c->name << ": " << joined.error().message();
            EXPECT_EQ(joined->epoch(), 1u);
            EXPECT_EQ(joined->members().size(), 4u);
            // The epoch authenticator comes out of the key schedule, so equal values mean that
            // both sides derived the same epoch secrets.
            EXPECT_EQ(joined->epoch_authenticator(), alice.group(id).epoch_authenticator());
        }
    }

    // Everyone posts; everyone else reads.
    std::vector<Client *> members{&alice, &bob, &carol, &dave};
    // Four senders with three readers each. A sender is left out of the readers of its own
    // message.
    for (Client *sender : members) {
        Bytes text = bytes_of("hello from " + sender->name);
        Group g = sender->group(id);
        auto m = g.protect(sender->storage, text);
        ASSERT_TRUE(m) << m.error().message();
        for (Client *reader : members)
            if (reader != sender) {
                EXPECT_EQ(read_app(*reader, id, *m), text);
            }
    }

    // Out of order inside the window: Bob reads Carol's third message before the first two.
    {
        // The group is loaded anew for each message, so the sending position has to come from
        // storage. If protect did not save it, the three messages would be made with the same key.
        std::vector<MLSMessage> sent;
        for (int i = 0; i < 3; ++i)
            sent.push_back(
                carol.group(id).protect(carol.storage, bytes_of("n" + std::to_string(i))).value());
        // Reading n2 first moves Bob's ratchet past the keys for n0 and n1, which have to be kept
        // for the two reads that follow.
        EXPECT_EQ(read_app(bob, id, sent[2]), bytes_of("n2"));
        EXPECT_EQ(read_app(bob, id, sent[0]), bytes_of("n0"));
        EXPECT_EQ(read_app(bob, id, sent[1]), bytes_of("n1"));

        // A replay is refused and changes nothing.
        auto before = bob.storage.values();
        auto replay = bob.group(id).process(bob.storage, sent[1], now);
        ASSERT_FALSE(replay);
        EXPECT_EQ(replay.error().kind, Error::Kind::GenerationConsumed);
        EXPECT_EQ(bob.storage.values(), before);

        // So is a tampered one.
        MLSMessage tampered = carol.group(id).protect(carol.storage, bytes_of("x")).value();
        std::get<PrivateMessage>(tampered.message).ciphertext[3] ^= 1;
        auto bad = bob.group(id).process(bob.storage, tampered, now);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, Error::Kind::DecryptFailed);
        EXPECT_EQ(bob.storage.values(), before);
    }

    // Bob removes Dave (a path is required); Dave applies it and becomes inactive.
    {
        Group g = bob.group(id);
        CommitOptions o;
        o.proposals.push_back(Proposal{Remove{dave.group(id).own_leaf().value}});
        auto out = g.commit(bob.storage, o, now);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_FALSE(out->welcome);
        // The default handshake format is public, so the path can be inspected in the message
        // itself.
        auto &pm = std::get<PublicMessage>(out->commit.message);
        EXPECT_TRUE(std::get<Commit>(pm.content.content).path.has_value());
        ASSERT_TRUE(bob.group(id).merge_pending_commit(bob.storage));
        // Everyone has to apply this commit before the next message, which Alice protects in the
        // new epoch.
        for (Client *c : {&alice, &carol})
            apply_commit(*c, id, out->commit);
        // The removed member still processes the commit without an error; the effect is that his
        // stored group becomes inactive.
        apply_commit(dave, id, out->commit);
        EXPECT_FALSE(dave.group(id).active());
        for (Client *c : {&alice, &bob, &carol})
            EXPECT_EQ(c->group(id).members().size(), 3u);

        auto m = alice.group(id).protect(alice.storage, bytes_of("without dave")).value();
        EXPECT_EQ(read_app(bob, id, m), bytes_of("without dave"));
        // An inactive group refuses both directions, receiving here and sending just below.
        auto refused = dave.group(id).process(dave.storage, m, now);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Error::Kind::Inactive);
        EXPECT_EQ(dave.group(id).protect(dave.storage, bytes_of("x")).error().kind,
                  Error::Kind::Inactive);
    }

    // The room is re-formed as a new group bound by an external PSK that Alice, Bob and Carol
    // hold; Erin has a key package but not the PSK.
    {
        Bytes psk_id = bytes_of("repair:room-1:7");
        // An exported secret depends on the epoch, label, context and length. Alice and Bob are in
        // the same epoch, so both derive the same 32 bytes.
        Secret psk = alice.group(id).export_secret("repair", bytes_of("room-1:7"), 32).value();
        EXPECT_EQ(psk, bob.group(id).export_secret("repair", bytes_of("room-1:7"), 32).value());
        for (Client *c : {&alice, &bob, &carol})
            ASSERT_TRUE(store_psk(c->storage, psk_id, psk));

        Bytes id2 = bytes_of("room-1-repaired");
        // The new group lives in the same storage as the old one, under its own id.
        Group g = create(alice, id2);
        CommitOptions o;
        for (Client *c : {&bob, &carol, &erin})
            o.proposals.push_back(Proposal{Add{c->key_package()}});
        // The proposal carries the identifier and a fresh nonce, not the secret. Each joiner looks
        // the secret up in its own storage by psk_id.
        PreSharedKeyId pid;
        pid.psktype = PskType::external;
        pid.psk_id = psk_id;
        pid.psk_nonce = crypto::random_bytes(32);
        o.proposals.push_back(Proposal{PreSharedKey{pid}});
        auto out = g.commit(alice.storage, o, now);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_TRUE(alice.group(id2).merge_pending_commit(alice.storage));
        for (Client *c : {&bob, &carol}) {
            // Staging alone shows which keys the Welcome names, who sent it and its confirmation
            // tag, so a caller can decide before join writes the group.
            auto staged = Group::stage_welcome(c->storage, *out->welcome, room_config());
            ASSERT_TRUE(staged) << staged.error().message();
            EXPECT_EQ(staged->psks().size(), 1u);
            EXPECT_EQ(staged->sender(), alice.group(id2).own_leaf());
            EXPECT_EQ(staged->confirmation_tag(), alice.group(id2).confirmation_tag());
            ASSERT_TRUE(Group::join(c->storage, std::move(*staged)));
        }
        // Erin's key package would let her open the Welcome, but the missing secret stops her at
        // staging. Her storage stays unchanged, key package included.
        auto before = erin.storage.values();
        auto refused = Group::stage_welcome(erin.storage, *out->welcome, room_config());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Error::Kind::MissingSecret);
        EXPECT_EQ(erin.storage.values(), before);

        auto m = carol.group(id2).protect(carol.storage, bytes_of("repaired")).value();
        EXPECT_EQ(read_app(alice, id2, m), bytes_of("repaired"));
        EXPECT_EQ(read_app(bob, id2, m), bytes_of("repaired"));
    }
}

// Proposals sent on their own and committed by reference, of every kind a member commits.
TEST(Group, ProposalsByReferenceAndPrivateHandshakes) {
    Client alice("alice"), bob("bob"), carol("carol");
    Bytes id = bytes_of("g");
    GroupConfig config = room_config();
    // Commits and proposals now travel encrypted, as the check on out.commit below confirms.
    config.handshake_wire_format = wire_format::private_message;
    config.padding = 16;
    create(alice, id, config);
    {
        Group g = alice.group(id);
        CommitOptions o;
        o.proposals.push_back(Proposal{Add{bob.key_package()}});
        auto out = g.commit(alice.storage, o, now).value();
        EXPECT_TRUE(std::holds_alternative<PrivateMessage>(out.commit.message));
        ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));
        // The join helper would use a default config. Bob gets the same config as Alice so that
        // his proposals are private and padded too.
        auto staged = Group::stage_welcome(bob.storage, *out.welcome, config).value();
        ASSERT_TRUE(Group::join(bob.storage, std::move(staged)));
    }
    // Bob proposes an update of his leaf and adding Carol; Alice commits both by reference,
    // plus a group context extension by value.
    auto upd = bob.group(id).propose_update(bob.storage, LeafOptions{}).value();
    auto add = bob.group(id).propose(bob.storage, Proposal{Add{carol.key_package()}}).value();
    for (const auto *m : {&upd, &add}) {
        // Processing stores the proposal on Alice's side. Her commit below picks up both without
        // their being listed in the options.
        auto p = alice.group(id).process(alice.storage, *m, now);
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_TRUE(std::holds_alternative<ProposalMessage>(p->content));
    }
    CommitOptions o;
    o.proposals.push_back(Proposal{
        GroupContextExtensions{{Extension{extension_type::application_id, bytes_of("app")}}}});
    auto out = alice.group(id).commit(alice.storage, o, now);
    ASSERT_TRUE(out) << out.error().message();
    // Between commit and merge the count is three: Bob's two proposals and the one passed by
    // value.
    auto pending = alice.group(id).pending_proposals(alice.storage).value();
    EXPECT_EQ(pending.size(), 3u);
    ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));
    apply_commit(bob, id, out->commit);
    auto joined = carol.join(*out->welcome);
    ASSERT_TRUE(joined) << joined.error().message();
    // Carol was not there for the extension proposal; she gets its result through the Welcome.
    EXPECT_EQ(joined->context().extensions.size(), 1u);
    auto m = bob.group(id).protect(bob.storage, bytes_of("after update")).value();
    EXPECT_EQ(read_app(alice, id, m), bytes_of("after update"));
    EXPECT_EQ(read_app(carol, id, m), bytes_of("after update"));

    // An empty commit carries a path and moves everyone on.
    auto empty = carol.group(id).commit(carol.storage, {}, now).value();
    ASSERT_TRUE(carol.group(id).merge_pending_commit(carol.storage));
    apply_commit(alice, id, empty.commit);
    apply_commit(bob, id, empty.commit);
    EXPECT_EQ(alice.group(id).epoch_authenticator(), carol.group(id).epoch_authenticator());
    // Three commits were merged: adding Bob, the combined one, and Carol's empty one, which take
    // the group from epoch 0 to 3.
    EXPECT_EQ(bob.group(id).epoch(), 3u);
}

// A pending commit is dropped by clearing it, and superseded by another member's commit.
TEST(Group, PendingCommitClearedOrSuperseded) {
    Client alice("alice"), bob("bob");
    Bytes id = bytes_of("g");
    create(alice, id);
    CommitOptions o;
    o.proposals.push_back(Proposal{Add{bob.key_package()}});
    auto out = alice.group(id).commit(alice.storage, o, now).value();
    // Clearing drops the epoch that was prepared, so the Welcome made with it leads nowhere. Bob
    // joins with the Welcome of the second commit instead.
    ASSERT_TRUE(alice.group(id).clear_pending_commit(alice.storage));
    EXPECT_FALSE(alice.group(id).has_pending_commit());
    EXPECT_EQ(alice.group(id).merge_pending_commit(alice.storage).error().kind,
              Error::Kind::MissingSecret);
    // The same options work again because the first commit was never merged, so Bob is not yet a
    // member.
    out = alice.group(id).commit(alice.storage, o, now).value();
    ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));
    ASSERT_TRUE(bob.join(*out.welcome));

    // Both commit at epoch 1; Bob's reaches Alice first and replaces her pending one.
    auto a = alice.group(id).commit(alice.storage, {}, now).value();
    auto b = bob.group(id).commit(bob.storage, {}, now).value();
    // Alice applies Bob's commit with her own still pending. Merging his drops hers, since hers
    // was built on the epoch that just ended.
    apply_commit(alice, id, b.commit);
    EXPECT_FALSE(alice.group(id).has_pending_commit());
    ASSERT_TRUE(bob.group(id).merge_pending_commit(bob.storage));
    EXPECT_EQ(alice.group(id).epoch_authenticator(), bob.group(id).epoch_authenticator());
    // Alice's stale commit is of an old epoch now.
    EXPECT_EQ(bob.group(id).process(bob.storage, a.commit, now).error().kind,
              Error::Kind::WrongEpoch);
}

// Commits that break section 12 are refused by receivers without changing their state.
TEST(Group, InvalidCommitsAreRefused) {
    Client alice("alice"), bob("bob"), carol("carol");
    Bytes id = bytes_of("g");
    create(alice, id);
    CommitOptions o;
    o.proposals.push_back(Proposal{Add{bob.key_package()}});
    auto out = alice.group(id).commit(alice.storage, o, now).value();
    ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));
    ASSERT_TRUE(bob.join(*out.welcome));

    KeyPackage expired;
    {
        KeyPackageOptions ko;
        // The lifetime ended ten seconds before now. Building such a package works; it is the
        // commit, which is given the time, that refuses it.
        ko.lifetime = Lifetime{0, now - 10};
        auto b = make_key_package(carol.suite, carol.credential, carol.signer, ko).value();
        expired = b.key_package;
    }
    // Alice builds a valid commit; each case damages it and re-signs what must be signed.
    struct Case {
        const char *what;
        std::function<void(CommitOptions &)> options;
        Error::Kind kind;
    };
    // The group has two members at leaves 0 and 1, so leaf 5 is blank. In the last case both Adds
    // hold the same package, so the second leaf repeats the keys of the first.
    std::vector<Case> cases = {
        {"expired key package",
         [&](CommitOptions &c) { c.proposals.push_back(Proposal{Add{expired}}); },
         Error::Kind::InvalidLeafNode},
        {"remove of a blank leaf",
         [&](CommitOptions &c) { c.proposals.push_back(Proposal{Remove{5}}); },
         Error::Kind::InvalidProposal},
        {"same key package twice",
         [&](CommitOptions &c) {
             auto kp = carol.key_package();
             c.proposals.push_back(Proposal{Add{kp}});
             c.proposals.push_back(Proposal{Add{kp}});
         },
         Error::Kind::InvalidLeafNode},
    };
    // These cases are refused while Alice builds the commit, so nothing reaches Bob. They leave
    // her group able to make the valid commit that follows.
    for (const auto &c : cases) {
        CommitOptions co;
        c.options(co);
        auto r = alice.group(id).commit(alice.storage, co, now);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().message();
    }

    // A valid commit with a broken signature, membership tag or confirmation tag.
    auto good = alice.group(id).commit(alice.storage, {}, now).value();
    // Bob sits at leaf 1, so the last case claims that he sent the commit himself, and index 7
    // names no member. The test asks for a refusal without fixing the kind, since one damage can
    // trip more than one check.
    std::vector<std::pair<const char *, std::function<void(PublicMessage &)>>> damages = {
        {"signature", [](PublicMessage &m) { m.auth.signature[0] ^= 1; }},
        {"membership tag", [](PublicMessage &m) { m.membership_tag[0] ^= 1; }},
        {"confirmation tag", [](PublicMessage &m) { m.auth.confirmation_tag[0] ^= 1; }},
        {"epoch", [](PublicMessage &m) { m.content.epoch += 1; }},
        {"sender", [](PublicMessage &m) { m.content.sender.index = 7; }},
        {"own sender", [](PublicMessage &m) { m.content.sender.index = 1; }},
    };
    auto before = bob.storage.values();
    for (const auto &[what, damage] : damages) {
        // Each case damages its own copy, so the damages do not add up and good stays intact.
        MLSMessage m = good.commit;
        damage(std::get<PublicMessage>(m.message));
        auto r = bob.group(id).process(bob.storage, m, now);
        EXPECT_FALSE(r) << what;
    }
    EXPECT_EQ(bob.storage.values(), before);
    // The undamaged commit still applies afterwards, so the refusals used up nothing that Bob
    // needs for it.
    apply_commit(bob, id, good.commit);
}

TEST(Group, PastEpochsKeepLateMessagesReadable) {
    Client alice("alice"), bob("bob");
    Bytes id = bytes_of("g");
    GroupConfig config = room_config();
    // One past epoch is kept, which covers a message sent just before a commit.
    config.past_epochs = 1;
    create(alice, id, config);
    CommitOptions o;
    o.proposals.push_back(Proposal{Add{bob.key_package()}});
    auto out = alice.group(id).commit(alice.storage, o, now).value();
    ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));
    auto staged = Group::stage_welcome(bob.storage, *out.welcome, config).value();
    ASSERT_TRUE(Group::join(bob.storage, std::move(staged)));

    // Sent in epoch 1 and held back while Alice moves to epoch 2. The number kept reaches back to
    // 2 - 1 = 1, so she can still read it.
    auto late = bob.group(id).protect(bob.storage, bytes_of("late")).value();
    auto c = alice.group(id).commit(alice.storage, {}, now).value();
    ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));
    EXPECT_EQ(read_app(alice, id, late), bytes_of("late"));
    apply_commit(bob, id, c.commit);

    // With no past epochs kept the same message is refused.
    GroupConfig none = room_config();
    Client carol("carol"), dan("dan");
    // The id is the same as above, but Carol has her own storage, so the two groups do not meet.
    create(carol, id, none);
    o.proposals = {Proposal{Add{dan.key_package()}}};
    out = carol.group(id).commit(carol.storage, o, now).value();
    ASSERT_TRUE(carol.group(id).merge_pending_commit(carol.storage));
    ASSERT_TRUE(dan.join(*out.welcome));
    late = dan.group(id).protect(dan.storage, bytes_of("late")).value();
    c = carol.group(id).commit(carol.storage, {}, now).value();
    ASSERT_TRUE(carol.group(id).merge_pending_commit(carol.storage));
    // Same order of events as with Alice, now with the message's epoch no longer available to the
    // receiver.
    EXPECT_EQ(carol.group(id).process(carol.storage, late, now).error().kind,
              Error::Kind::WrongEpoch);
}

TEST(Group, GroupInfoGivesAVerifiedPublicView) {
    Client alice("alice"), bob("bob");
    Bytes id = bytes_of("g");
    create(alice, id);
    CommitOptions o;
    o.proposals.push_back(Proposal{Add{bob.key_package()}});
    auto out = alice.group(id).commit(alice.storage, o, now).value();
    ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));

    // The flag decides whether the ratchet tree is placed inside the GroupInfo. It is left out
    // further down, and public_group then needs the nodes from elsewhere.
    GroupInfo info = alice.group(id).group_info(alice.storage, true).value();
    MLSMessage msg;
    msg.message = info;
    // Encoding and decoding first makes sure that the view is built from what an outsider would
    // receive.
    auto decoded = decode<MLSMessage>(encode(msg).value()).value();
    auto view = public_group(std::get<GroupInfo>(decoded.message));
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->context.epoch, 1u);
    EXPECT_EQ(view->tree.members().size(), 2u);
    EXPECT_EQ(view->confirmation_tag, alice.group(id).confirmation_tag());

    // The signature covers the group context, so claiming epoch 9 is noticed.
    GroupInfo forged = info;
    forged.group_context.epoch = 9;
    EXPECT_EQ(public_group(forged).error().kind, Error::Kind::BadSignature);
    GroupInfo bare = alice.group(id).group_info(alice.storage, false).value();
    EXPECT_EQ(public_group(bare).error().kind, Error::Kind::InvalidWelcome);
    // The same GroupInfo without a tree is accepted once the nodes are passed alongside it.
    EXPECT_TRUE(public_group(bare, alice.group(id).tree().to_nodes()));
}

TEST(Group, LastResortKeyPackagesSurviveJoining) {
    Client alice("alice"), bob("bob"), carol("carol");
    KeyPackage kp = bob.key_package(true);
    EXPECT_TRUE(is_last_resort(kp));
    EXPECT_TRUE(validate_key_package(bob.suite, kp, now));
    // The references are worked out now because they are the storage keys used after the joins to
    // see which packages are left.
    Bytes ref = key_package_ref(bob.suite, kp).value();
    KeyPackage one_time = carol.key_package();
    Bytes one_ref = key_package_ref(carol.suite, one_time).value();
    Bytes id = bytes_of("g");
    create(alice, id);
    CommitOptions o;
    o.proposals = {Proposal{Add{kp}}, Proposal{Add{one_time}}};
    auto out = alice.group(id).commit(alice.storage, o, now).value();
    // Alice has not merged her commit; the Welcome alone is enough for the newcomers.
    ASSERT_TRUE(bob.join(*out.welcome));
    ASSERT_TRUE(carol.join(*out.welcome));
    // Joining deletes an ordinary key package with its private keys but keeps one marked as last
    // resort, which may have to serve further Welcomes.
    EXPECT_TRUE(load_key_package(bob.storage, ref).value().has_value());
    EXPECT_FALSE(load_key_package(carol.storage, one_ref).value().has_value());
}

// The tree and secret tree are read directly when stored as exactly {"<name>":"<hex>"}; any
// other JSON text of the same value still loads, and damaged text still fails with Storage.
// A commit that names a past epoch's resumption secret, for members that keep such secrets.
TEST(Group, ResumptionPsksOfKeptEpochs) {
    Client alice("alice"), bob("bob");
    Bytes id = bytes_of("g");
    GroupConfig keep = room_config();
    // Both members keep the resumption secrets of the last two epochs, so each has to be given
    // this config, Bob at staging.
    keep.resumption_psks = 2;
    create(alice, id, keep);
    CommitOptions add;
    add.proposals = {Proposal{Add{bob.key_package()}}};
    auto out = alice.group(id).commit(alice.storage, add, now).value();
    ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));
    auto staged = Group::stage_welcome(bob.storage, *out.welcome, keep);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(Group::join(bob.storage, std::move(*staged)));
    auto empty = alice.group(id).commit(alice.storage, {}, now).value(); // epoch 1 -> 2
    ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));
    apply_commit(bob, id, empty.commit);

    // Makes a commit at Alice whose single proposal names the group's own secret from the given
    // epoch. On success it stays pending, so the caller has to merge or clear it.
    auto psk_commit = [&](std::uint64_t epoch) {
        PreSharedKeyId psk;
        psk.psktype = PskType::resumption;
        psk.usage = ResumptionPskUsage::application;
        psk.psk_group_id = id;
        psk.psk_epoch = epoch;
        psk.psk_nonce = crypto::random_bytes(32);
        CommitOptions o;
        o.proposals = {Proposal{PreSharedKey{psk}}};
        return alice.group(id).commit(alice.storage, o, now);
    };
    // Epoch 0 ended before Bob joined: Alice keeps its secret, Bob does not.
    {
        // Alice is at epoch 2 and keeps the secrets of 0 and 1, so naming epoch 0 works on her
        // side.
        auto c = psk_commit(0);
        ASSERT_TRUE(c) << c.error().message();
        auto p = bob.group(id).process(bob.storage, c->commit, now);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().kind, Error::Kind::MissingSecret);
        // Bob cannot follow this commit. Dropping it keeps Alice at epoch 2 together with him for
        // the next one.
        ASSERT_TRUE(alice.group(id).clear_pending_commit(alice.storage));
    }
    // Epoch 1, which both saw end, moves both to the same epoch.
    auto c = psk_commit(1);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));
    apply_commit(bob, id, c->commit);
    EXPECT_EQ(alice.group(id).epoch(), 3u);
    EXPECT_EQ(bob.group(id).epoch(), 3u);
    EXPECT_EQ(alice.group(id).epoch_authenticator(), bob.group(id).epoch_authenticator());
    // Two are kept: epochs 1 and 2 now; epoch 0's secret is gone.
    EXPECT_FALSE(alice.storage.get(StateKind::resumption_psk, resumption_psk_key(id, 0)).value());
    // At epoch 3 the two kept are 3 - 1 = 2 and 3 - 2 = 1. Merging into epoch 3 removed the secret
    // of epoch 0.
    EXPECT_TRUE(alice.storage.get(StateKind::resumption_psk, resumption_psk_key(id, 2)).value());
    EXPECT_FALSE(psk_commit(0));
    ASSERT_TRUE(Group::erase(alice.storage, id));
    // Erasing a group also removes the resumption secrets stored for its past epochs.
    EXPECT_FALSE(alice.storage.get(StateKind::resumption_psk, resumption_psk_key(id, 2)).value());

    // A group that keeps none cannot name its previous epoch.
    Client carol("carol");
    Bytes other = bytes_of("h");
    create(carol, other);
    // Moves Carol's group from epoch 0 to 1, so that epoch 0 is a past epoch when it is named
    // below.
    auto moved = carol.group(other).commit(carol.storage, {}, now).value();
    (void)moved;
    ASSERT_TRUE(carol.group(other).merge_pending_commit(carol.storage));
    PreSharedKeyId psk;
    psk.psktype = PskType::resumption;
    psk.psk_group_id = other;
    psk.psk_epoch = 0;
    psk.psk_nonce = crypto::random_bytes(32);
    CommitOptions o;
    o.proposals = {Proposal{PreSharedKey{psk}}};
    auto refused = carol.group(other).commit(carol.storage, o, now);
    ASSERT_FALSE(refused);
    // Compared by its text, so rewording the message breaks this test.
    EXPECT_EQ(refused.error().detail, "the resumption pre-shared key is not stored");
}

TEST(Group, StoredTreeTextForms) {
    Client alice("alice"), bob("bob");
    Bytes id = bytes_of("g");
    create(alice, id);
    CommitOptions o;
    o.proposals = {Proposal{Add{bob.key_package()}}};
    auto out = alice.group(id).commit(alice.storage, o, now).value();
    ASSERT_TRUE(alice.group(id).merge_pending_commit(alice.storage));
    ASSERT_TRUE(bob.join(*out.welcome));
    // Loaded before storage is touched; the copies loaded from the altered texts are compared with
    // it.
    const Group reference = alice.group(id);
    Bytes tree_hash = reference.tree().root_hash(alice.suite).value();
    // Sealed once by Bob and opened again by every copy that loads, as proof that the secret tree
    // was read correctly.
    MLSMessage sealed = bob.group(id).protect(bob.storage, bytes_of("hi")).value();

    // Trees are kept by node; a whole-tree value is what stores written earlier hold, and it is
    // read when there are no node rows.
    ASSERT_TRUE(alice.storage.remove_rows(StateKind::tree_node, id, 0));
    std::string whole =
        "{\"tree\":\"" + encoding::hex(encode(reference.tree().to_nodes()).value()) + "\"}";
    ASSERT_TRUE(alice.storage.put(StateKind::group_tree, id, Bytes(whole.begin(), whole.end())));
    auto text_of = [&](StateKind kind) {
        Bytes v = alice.storage.get(kind, id).value().value();
        return std::string(v.begin(), v.end());
    };
    // One way of writing the stored value: text builds it from the key and the hex digits, and
    // loads tells whether Group::load should accept it.
    struct Case {
        const char *name;
        std::function<std::string(const std::string &key, const std::string &hex)> text;
        bool loads;
    };
    // The refused forms differ in one respect each. Dropping a digit leaves an odd count, while
    // the z and the 0xff byte replace a digit, so there the count stays even and the bad character
    // itself has to be noticed.
    std::vector<Case> cases{
        {"as written", [](auto &k, auto &h) { return "{\"" + k + "\":\"" + h + "\"}"; }, true},
        {"spaced", [](auto &k, auto &h) { return "{ \"" + k + "\" : \"" + h + "\" }"; }, true},
        {"upper-case hex",
         [](auto &k, auto &h) {
             std::string u = h;
             for (char &c : u)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return "{\"" + k + "\":\"" + u + "\"}";
         },
         true},
        {"another field after",
         [](auto &k, auto &h) { return "{\"" + k + "\":\"" + h + "\",\"x\":\"y\"}"; }, true},
        {"escaped key",
         [](auto &k, auto &h) {
             return "{\"\\u00" + byte_hex(k[0]) + k.substr(1) + "\":\"" + h + "\"}";
         },
         true},
        {"a digit missing",
         [](auto &k, auto &h) { return "{\"" + k + "\":\"" + h.substr(1) + "\"}"; }, false},
        {"not hex",
         [](auto &k, auto &h) { return "{\"" + k + "\":\"" + h.substr(0, h.size() - 1) + "z\"}"; },
         false},
        {"a byte above 0x7f",
         [](auto &k, auto &h) { return "{\"" + k + "\":\"\xff" + h.substr(1) + "\"}"; }, false},
        {"cut short", [](auto &k, auto &h) { return "{\"" + k + "\":\"" + h; }, false},
        {"other key", [](auto &, auto &h) { return "{\"nodes\":\"" + h + "\"}"; }, false},
    };
    // Both stored values go through the same cases: the tree text written above, and the secret
    // tree as the library stored it.
    for (auto [kind, key] : {std::pair{StateKind::group_tree, std::string("tree")},
                             std::pair{StateKind::secret_tree, std::string("secret_tree")}}) {
        std::string original = text_of(kind);
        std::string prefix = "{\"" + key + "\":\"";
        // Fixes the exact form the library writes. The slicing on the next lines depends on it.
        ASSERT_TRUE(original.starts_with(prefix)) << original.substr(0, 40);
        // Cuts out the hex between the prefix and the closing quote and brace. For tree the prefix
        // is 9 characters long, so 9 + 2 are taken off the total.
        std::string h = original.substr(prefix.size(), original.size() - prefix.size() - 2);
        for (const auto &c : cases) {
            SCOPED_TRACE(key + ": " + c.name);
            std::string t = c.text(key, h);
            ASSERT_TRUE(alice.storage.put(kind, id, Bytes(t.begin(), t.end())));
            // Loads directly instead of through the client helper, which would report the expected
            // failures as test errors.
            auto g = Group::load(alice.storage, id);
            if (!c.loads) {
                ASSERT_FALSE(g);
                EXPECT_EQ(g.error().kind, Error::Kind::Storage);
                continue;
            }
            ASSERT_TRUE(g) << g.error().message();
            ASSERT_TRUE(g->has_value());
            EXPECT_TRUE((*g)->tree() == reference.tree());
            EXPECT_EQ((*g)->tree().root_hash(alice.suite).value(), tree_hash);
            EXPECT_EQ((*g)->epoch_authenticator(), reference.epoch_authenticator());
            // The secret tree still opens the message (without using its key up in storage).
            MemoryStorage scratch = alice.storage;
            auto p = (*g)->process(scratch, sealed, now);
            ASSERT_TRUE(p) << p.error().message();
            EXPECT_EQ(std::get<ApplicationMessage>(p->content).data, bytes_of("hi"));
        }
        // Puts the original back so that the next kind is tested with this one intact.
        ASSERT_TRUE(alice.storage.put(kind, id, Bytes(original.begin(), original.end())));
    }
}

} // namespace
} // namespace mls
