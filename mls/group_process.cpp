// Reading messages and proposals of the group, and staging the commits of others.
#include "mls/group_state.h"

#include <algorithm>
#include <string>

namespace mls {

// Runs one message through unprotecting, sender lookup and signature check, then branches on its
// content. Application data and proposals advance the stored state at once, while a commit is only
// worked out into a StagedCommit handed back in the result, with its next state kept apart from
// the current one. Messages of an earlier epoch take a separate, shorter path. The order matters:
// fields copied into the result early are unverified until verify_content has passed, and errors
// return before the result does.
Result<Processed> Group::process(Storage &storage, const MLSMessage &message,
                                 std::optional<std::uint64_t> now_given) {
    State &g = *state_;
    const Suite &suite = g.suite;
    // A caller may pin the time; otherwise the system clock is read once, so key package checks
    // and apply_proposals judge lifetimes against the same moment.
    std::uint64_t now = now_given.value_or(system_now());
    const Bytes *group_id = nullptr;
    std::uint64_t epoch = 0;
    if (auto *pm = std::get_if<PublicMessage>(&message.message)) {
        group_id = &pm->content.group_id;
        epoch = pm->content.epoch;
    } else if (auto *pm = std::get_if<PrivateMessage>(&message.message)) {
        group_id = &pm->group_id;
        epoch = pm->epoch;
    } else {
        return fail(Error::Kind::InvalidContent, "not a PublicMessage or PrivateMessage");
    }
    if (*group_id != g.context.group_id)
        return fail(Error::Kind::WrongGroup);
    if (!g.active)
        return fail(Error::Kind::Inactive);

    // A late application message of a kept earlier epoch.
    if (epoch != g.context.epoch) {
        auto *pm = std::get_if<PrivateMessage>(&message.message);
        // Only application data in a PrivateMessage may arrive late. With the group at epoch 7,
        // such a message from epoch 5 is read if epoch 5 is still in g.past, while a proposal or
        // commit from epoch 5 fails, as does anything for epoch 8.
        auto past = std::find_if(g.past.begin(), g.past.end(),
                                 [&](const PastEpoch &p) { return p.context.epoch == epoch; });
        if (!pm || past == g.past.end() || pm->content_type != ContentType::application)
            return fail(Error::Kind::WrongEpoch, "epoch " + std::to_string(epoch) + ", group at " +
                                                     std::to_string(g.context.epoch));
        // Decoding gives a working copy of that epoch's tree. Unprotecting advances the copy, so a
        // message that fails to decrypt or verify leaves the kept bytes as they were.
        MLS_TRY_ASSIGN(SecretTree tree,
                       decode_secret_tree(suite, past->secret_tree, g.config.ratchet));
        MLS_TRY_ASSIGN(AuthenticatedContent auth,
                       unprotect_private(suite, *pm, tree, past->sender_data_secret));
        // The sender is looked up among the members kept with that epoch, not in the current tree,
        // where the leaf may since have been blanked or given to someone else.
        auto member = std::find_if(past->members.begin(), past->members.end(), [&](const auto &m) {
            return m.first == auth.content.sender.index;
        });
        if (member == past->members.end() || LeafIndex{member->first} == g.own)
            return fail(Error::Kind::InvalidSender, "not a member of that epoch");
        MLS_TRY(verify_content(suite, auth, member->second.signature_key, past->context));
        // past_value() serialises g.past, so the new tree has to be in place before the call. The
        // old bytes are held back to be restored if building or storing the value fails, which
        // keeps memory in step with storage.
        auto saved_tree = past->secret_tree;
        MLS_TRY_ASSIGN(past->secret_tree, encode_secret_tree(tree));
        auto pv = g.past_value();
        auto r = pv ? storage.put(StateKind::past_epochs, g.context.group_id, *pv)
                    : Result<void>(std::unexpected(pv.error()));
        if (!r) {
            past->secret_tree = std::move(saved_tree);
            return std::unexpected(r.error());
        }
        return Processed{auth.content.sender,
                         member->second.credential,
                         member->second.signature_key,
                         auth.content.authenticated_data,
                         wire_format::private_message,
                         epoch,
                         ApplicationMessage{std::get<Bytes>(auth.content.content)}};
    }

    // Unprotect with this epoch's keys; a private message uses a copy of the secret tree that
    // replaces the stored one only once the message is accepted.
    std::optional<SecretTree> tree;
    AuthenticatedContent auth;
    if (auto *pm = std::get_if<PublicMessage>(&message.message)) {
        MLS_TRY_ASSIGN(auth, unprotect_public(suite, *pm, g.secrets.membership_key, g.context));
    } else {
        // Only a PrivateMessage fills the optional, so later code uses it to tell whether there
        // are ratchet changes to keep. For a commit the copy is simply dropped.
        tree = *g.secret_tree;
        MLS_TRY_ASSIGN(auth, unprotect_private(suite, std::get<PrivateMessage>(message.message),
                                               *tree, g.secrets.sender_data_secret));
    }
    const FramedContent &fc = auth.content;
    // The earlier checks looked at the outer message; these look at the content that unprotecting
    // produced, which is what the rest of the function works from.
    if (fc.group_id != g.context.group_id)
        return fail(Error::Kind::WrongGroup);
    if (fc.epoch != g.context.epoch)
        return fail(Error::Kind::WrongEpoch);

    // The sender's signature key.
    Processed out;
    out.sender = fc.sender;
    out.authenticated_data = fc.authenticated_data;
    out.wire_format = auth.wire_format;
    out.epoch = fc.epoch;
    // Each sender type takes its signature key from a different place: a member from the tree, an
    // external sender from the group's extension, and a joiner from the leaf inside its own
    // message. For a joiner the signature therefore shows possession of that key, not membership.
    switch (fc.sender.sender_type) {
    case SenderType::member: {
        const LeafNode *leaf = g.tree.leaf(LeafIndex{fc.sender.index});
        if (!leaf)
            return fail(Error::Kind::InvalidSender,
                        "no member at leaf " + std::to_string(fc.sender.index));
        if (LeafIndex{fc.sender.index} == g.own)
            return fail(Error::Kind::InvalidSender, "a message of our own");
        out.credential = leaf->credential;
        out.signature_key = leaf->signature_key;
        break;
    }
    case SenderType::external: {
        std::optional<std::vector<ExternalSender>> senders;
        for (const auto &e : g.context.extensions)
            if (e.extension_type == extension_type::external_senders) {
                MLS_TRY_ASSIGN(senders, decode<std::vector<ExternalSender>>(e.extension_data));
            }
        // The index counts into the extension's list, so with two senders 0 and 1 are valid and 2
        // is refused. A group without the extension accepts no external sender.
        if (!senders || fc.sender.index >= senders->size())
            return fail(Error::Kind::InvalidSender, "unknown external sender");
        if (fc.content_type() != ContentType::proposal)
            return fail(Error::Kind::InvalidSender, "an external sender may only propose");
        out.credential = (*senders)[fc.sender.index].credential;
        out.signature_key = (*senders)[fc.sender.index].signature_key;
        break;
    }
    case SenderType::new_member_proposal: {
        auto *p = std::get_if<Proposal>(&fc.content);
        auto *add = p ? std::get_if<Add>(&p->value) : nullptr;
        if (!add)
            return fail(Error::Kind::InvalidSender, "a new member may only propose to add itself");
        out.credential = add->key_package.leaf_node.credential;
        out.signature_key = add->key_package.leaf_node.signature_key;
        break;
    }
    case SenderType::new_member_commit: {
        auto *c = std::get_if<Commit>(&fc.content);
        // The path carries the only leaf from which the joiner's key can be read. Later code also
        // dereferences commit.path for external commits without asking again.
        if (!c || !c->path)
            return fail(Error::Kind::InvalidSender, "a new member commit without a path");
        out.credential = c->path->leaf_node.credential;
        out.signature_key = c->path->leaf_node.signature_key;
        break;
    }
    }
    MLS_TRY(verify_content(suite, auth, out.signature_key, g.context));

    if (auto *data = std::get_if<Bytes>(&fc.content)) {
        if (auth.wire_format != wire_format::private_message)
            return fail(Error::Kind::InvalidContent, "application data in a PublicMessage");
        // The lambda gives the encoding step its own Result, so a failure there comes out as an
        // ordinary error before anything is stored.
        MLS_TRY_ASSIGN(Bytes sv, [&]() -> Result<Bytes> {
            MLS_TRY_ASSIGN(Bytes st, encode_secret_tree(*tree));
            return json_bytes(json{{"secret_tree", hex(st)}});
        }());
        MLS_TRY(storage.put(StateKind::secret_tree, g.context.group_id, sv));
        // The swap comes after the put, so a storage failure leaves the live tree where it was and
        // the message can be processed again.
        std::swap(*tree, *g.secret_tree);
        out.content = ApplicationMessage{*data};
        return out;
    }

    if (auto *proposal = std::get_if<Proposal>(&fc.content)) {
        // Check what can be checked before a commit: an Update's leaf, an Add's key package.
        if (auto *u = std::get_if<Update>(&proposal->value)) {
            // An Update replaces the sender's own leaf, so it has no meaning for a sender without
            // one. The leaf is then validated for exactly that index.
            if (fc.sender.sender_type != SenderType::member)
                return bad_proposal("an Update from a non-member");
            MLS_TRY(validate_leaf_node(suite, u->leaf_node, LeafNodeSource::update, g.context,
                                       TreeFacts(g.tree), LeafIndex{fc.sender.index},
                                       std::nullopt));
        } else if (auto *a = std::get_if<Add>(&proposal->value)) {
            MLS_TRY(validate_key_package(suite, a->key_package, now));
        } else if (auto *r = std::get_if<Remove>(&proposal->value)) {
            if (!g.tree.leaf(LeafIndex{r->removed}))
                return bad_proposal("a Remove of a blank leaf");
        } else if (auto *p = std::get_if<PreSharedKey>(&proposal->value)) {
            MLS_TRY(check_psk_id(suite, p->psk));
        } else if (std::holds_alternative<ExternalInit>(proposal->value)) {
            // An ExternalInit belongs inside an external commit, where it feeds the init secret;
            // alone it has nothing to act on.
            return bad_proposal("a standalone ExternalInit");
        }
        // The reference hashes the whole authenticated content, sender and signature included, not
        // the bare proposal. Equal proposals from two members thus get different references, and a
        // later commit finds the cached entry by comparing these bytes.
        MLS_TRY_ASSIGN(Bytes encoded, encode(auth));
        MLS_TRY_ASSIGN(Bytes ref, suite.make_proposal_ref(encoded));
        // The new list is built aside and swapped in because proposals_value() reads it from the
        // group. After the swap the local variable holds the old list, ready to be swapped back.
        auto proposals = g.proposals;
        proposals.push_back(CachedProposal{ref, auth});
        std::swap(proposals, g.proposals);
        auto pv = g.proposals_value();
        auto r = pv ? storage.put(StateKind::proposals, g.context.group_id, *pv)
                    : Result<void>(std::unexpected(pv.error()));
        if (r && tree) {
            MLS_TRY_ASSIGN(Bytes st, encode_secret_tree(*tree));
            r = storage.put(StateKind::secret_tree, g.context.group_id,
                            json_bytes(json{{"secret_tree", hex(st)}}));
        }
        if (!r) {
            std::swap(proposals, g.proposals);
            return std::unexpected(r.error());
        }
        if (tree)
            std::swap(*tree, *g.secret_tree);
        out.content = ProposalMessage{*proposal, std::move(ref)};
        return out;
    }

    // A commit.
    const Commit &commit = std::get<Commit>(fc.content);
    bool external = fc.sender.sender_type == SenderType::new_member_commit;
    // The sender switch already limits external senders to proposals and new_member_proposal to an
    // Add. This check states the rule again for the code below, which takes any non-external
    // committer to have a leaf.
    if (fc.sender.sender_type != SenderType::member && !external)
        return fail(Error::Kind::InvalidSender, "a commit from an external sender");
    // A joiner does not yet hold the epoch's secrets, so it could not have encrypted a
    // PrivateMessage.
    if (external && auth.wire_format != wire_format::public_message)
        return invalid_commit("an external commit must be a PublicMessage");
    std::vector<CommittedProposal> list;
    // Order is kept, and each proposal is paired with its proposer. If leaf 2 commits a reference
    // to leaf 5's Update followed by an inline Remove, the list holds the Update with sender 5 and
    // the Remove with sender 2.
    for (const auto &por : commit.proposals) {
        if (auto *p = std::get_if<Proposal>(&por.value)) {
            list.push_back(CommittedProposal{*p, fc.sender});
            continue;
        }
        const Bytes &ref = std::get<HashReference>(por.value);
        auto found = std::find_if(g.proposals.begin(), g.proposals.end(),
                                  [&](const CachedProposal &c) { return c.ref == ref; });
        // One missing proposal stops the whole commit, since skipping it would lead to a different
        // tree and different secrets from the committer's.
        if (found == g.proposals.end())
            return invalid_commit("a proposal reference that is not in the cache");
        if (external &&
            found->content.content.sender.sender_type == SenderType::new_member_proposal)
            return invalid_commit("an external commit refers to a new member's proposal");
        list.push_back(CommittedProposal{std::get<Proposal>(found->content.content.content),
                                         found->content.content.sender});
    }
    // Left empty for an external commit, whose sender has no leaf until the proposals have been
    // applied.
    std::optional<LeafIndex> committer;
    if (!external)
        committer = LeafIndex{fc.sender.index};
    MLS_TRY_ASSIGN(Applied applied, apply_proposals(storage, g, list, committer, now));
    if (applied.path_required && !commit.path)
        return invalid_commit("the commit needs a path");

    // Work goes on in a copy, so the current epoch's keys survive a commit that fails later. A
    // leaf key returned by apply_proposals must be in place before the path is decrypted.
    TreePrivate keys = g.keys;
    if (applied.own_leaf_private)
        keys.leaf_private = *applied.own_leaf_private;
    Secret commit_secret;
    LeafIndex sender_leaf = committer.value_or(LeafIndex{});
    if (external) {
        // The joiner is added after the proposals, so its index depends on the tree they leave
        // behind.
        sender_leaf = applied.tree.add_leaf(commit.path->leaf_node);
    }
    if (commit.path) {
        const LeafNode &leaf = commit.path->leaf_node;
        TreeFacts facts(applied.tree);
        MLS_TRY(validate_leaf_node(suite, leaf, LeafNodeSource::commit, applied.context, facts,
                                   sender_leaf, std::nullopt));
        // Must run before merge_update_path, while the tree still holds the committer's old leaf
        // to compare with. A joiner has no earlier key, so it is exempt.
        if (!external && leaf.encryption_key == applied.tree.leaf(sender_leaf)->encryption_key)
            return invalid_commit("the committer's leaf keeps its encryption key");
        MLS_TRY(merge_update_path(suite, applied.tree, sender_leaf, *commit.path, applied.added));
        if (!applied.self_removed) {
            // The path secrets are bound to this context, so it must match the committer's: the
            // next epoch number, 8 for a group at 7, and the tree hash taken after the merge. The
            // transcript hash is not advanced, as it will cover this very commit.
            GroupContext provisional = applied.context;
            provisional.epoch = g.context.epoch + 1;
            MLS_TRY_ASSIGN(provisional.tree_hash, applied.tree.root_hash(suite));
            MLS_TRY_ASSIGN(commit_secret,
                           decrypt_update_path(suite, applied.tree, sender_leaf, *commit.path,
                                               g.own, keys, provisional, applied.added));
        }
    }

    auto staged = StagedCommit();
    staged.state_->from_epoch = g.context.epoch;
    staged.state_->proposals = list;
    staged.state_->added = applied.added;
    staged.state_->removed = applied.removed;
    staged.state_->has_path = commit.path.has_value();
    if (commit.path)
        staged.state_->path_leaf = commit.path->leaf_node;
    staged.state_->removes_self = applied.self_removed;
    if (applied.self_removed) {
        // Without the new epoch's secrets the confirmation tag cannot be checked; the group
        // only becomes inactive.
        auto next = std::make_unique<State>(suite);
        next->config = g.config;
        next->own = g.own;
        next->signature_public = g.signature_public;
        next->context = applied.context;
        next->context.epoch = g.context.epoch + 1;
        // The hash is taken before the tree is moved into the next state. The transcript hash can
        // still be computed here, since it needs the commit and the previous interim hash but no
        // new secret.
        MLS_TRY_ASSIGN(next->context.tree_hash, applied.tree.root_hash(suite));
        MLS_TRY_ASSIGN(next->context.confirmed_transcript_hash,
                       confirmed_transcript_hash(suite, g.interim, auth));
        next->tree = std::move(applied.tree);
        // These are placeholders of the right shape, not derived keys; the state is marked
        // inactive below, and process refuses messages for an inactive group.
        next->secrets = EpochKeys{Secret(32), Secret(32), Secret(32), Secret(32),
                                  Secret(32), Secret(32), Secret(32), Secret(32)};
        MLS_TRY_ASSIGN(next->secret_tree,
                       SecretTree::make(suite, Bytes(32, 0), 1, g.config.ratchet));
        next->confirmation_tag = auth.auth.confirmation_tag;
        next->active = false;
        staged.state_->next = std::move(next);
        out.content = std::move(staged);
        return out;
    }

    // Normally the init secret carries over from the current epoch. A joiner does not know it, so
    // both sides instead use a secret obtained from the ExternalInit value, opened here with the
    // key pair derived from external_secret.
    Secret init = g.secrets.init_secret;
    if (applied.external_init) {
        MLS_TRY_ASSIGN(HpkeKeyPair ext, external_key_pair(suite, g.secrets.external_secret));
        MLS_TRY_ASSIGN(init, external_init_secret(suite, ext.private_key, *applied.external_init));
    }
    bool was_reinit = applied.reinit.has_value();
    MLS_TRY_ASSIGN(auto next, next_epoch(g, applied, auth, commit_secret, std::move(keys), init));
    // A matching tag shows that this side reached the same epoch secrets as the committer. Until
    // then a wrong result from any earlier step could go unnoticed, so nothing is staged before
    // it.
    MLS_TRY(verify_confirmation_tag(suite, next->secrets.confirmation_key,
                                    next->context.confirmed_transcript_hash,
                                    auth.auth.confirmation_tag));
    next->confirmation_tag = auth.auth.confirmation_tag;
    // The interim hash takes in the confirmation tag and becomes the starting point for the
    // transcript hash of the following commit.
    MLS_TRY_ASSIGN(next->interim,
                   interim_transcript_hash(suite, next->context.confirmed_transcript_hash,
                                           next->confirmation_tag));
    // After a ReInit the new epoch exists but is closed, so process will answer further messages
    // with Inactive.
    next->active = !was_reinit;
    staged.state_->next = std::move(next);
    out.content = std::move(staged);
    return out;
}

} // namespace mls
