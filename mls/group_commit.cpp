// Applying proposal lists, committing, and moving to the next epoch.
#include "mls/group_state.h"

#include <algorithm>
#include <set>
#include <string>

namespace mls {

// The checks of section 12.2 and the application of section 12.3. `committer` is the
// sender's leaf (for an external commit, nothing).
Result<Applied> group_impl::apply_proposals(Storage &storage, const Group::State &g,
                                            const std::vector<CommittedProposal> &list,
                                            std::optional<LeafIndex> committer, std::uint64_t now) {
    const Suite &suite = g.suite;
    // Works on copies of the context and the tree held in `out`, so a list refused halfway leaves
    // the group as it was. All the list-wide checks come before the first change to the copied
    // tree; only the checks on Adds, new extensions and PSK values wait until the tree has
    // changed.
    Applied out;
    out.context = g.context;
    out.tree = g.tree;
    bool external = !committer.has_value();

    // Pointers into `list`, sorted by type so that the order of application does not depend on the
    // order in the commit. Within one type the list order is kept; the results for Adds and PSKs
    // rely on that.
    std::vector<const CommittedProposal *> updates, removes, adds, psks, gces, reinits, inits;
    for (const auto &p : list) {
        switch (p.proposal.proposal_type()) {
        case proposal_type::add:
            adds.push_back(&p);
            break;
        case proposal_type::update:
            updates.push_back(&p);
            break;
        case proposal_type::remove:
            removes.push_back(&p);
            break;
        case proposal_type::psk:
            psks.push_back(&p);
            break;
        case proposal_type::reinit:
            reinits.push_back(&p);
            break;
        case proposal_type::external_init:
            inits.push_back(&p);
            break;
        case proposal_type::group_context_extensions:
            gces.push_back(&p);
            break;
        default:
            return bad_proposal("unknown proposal type");
        }
        if (path_required(p.proposal.proposal_type()))
            out.path_required = true;
        if (p.sender.sender_type == SenderType::external) {
            auto t = p.proposal.proposal_type();
            if (t == proposal_type::update || t == proposal_type::external_init)
                return bad_proposal("an external sender may not send this proposal type");
        }
        if (p.sender.sender_type == SenderType::new_member_proposal &&
            p.proposal.proposal_type() != proposal_type::add)
            return bad_proposal("a new member may only propose to add itself");
    }
    // No proposal in an empty list can ask for a path, so the flag is set here: such a commit
    // exists only to bring in fresh key material.
    if (list.empty())
        out.path_required = true;
    // Exactly one ExternalInit, at most one Remove and any number of PSKs pass here. The check
    // also guarantees that inits[0] exists when it is read below.
    if (external) {
        if (inits.size() != 1 || removes.size() > 1 || !adds.empty() || !updates.empty() ||
            !gces.empty() || !reinits.empty())
            return bad_proposal("an external commit holds other proposals than it may");
        out.external_init = std::get<ExternalInit>(inits[0]->proposal.value).kem_output;
    } else if (!inits.empty()) {
        return bad_proposal("ExternalInit in a member's commit");
    }
    // The size test also rules out two ReInits, since a list holding both has size 2.
    if (!reinits.empty() && list.size() != 1)
        return bad_proposal("ReInit together with other proposals");
    if (gces.size() > 1)
        return bad_proposal("more than one GroupContextExtensions proposal");

    // Updates and removes: one per leaf, never the committer's.
    std::set<std::uint32_t> touched;
    TreeFacts facts(g.tree);
    for (const auto *p : updates) {
        if (p->sender.sender_type != SenderType::member)
            return bad_proposal("an Update from a non-member");
        LeafIndex leaf{p->sender.index};
        // Without a committer leaf this comparison is skipped. The same pattern in the Remove loop
        // lets an external commit remove any occupied leaf, including one its sender held before.
        if (committer && leaf == *committer)
            return bad_proposal("the committer's own Update");
        const LeafNode *old = g.tree.leaf(leaf);
        if (!old)
            return bad_proposal("an Update for a blank leaf");
        // The set is shared with the Remove loop below: an Update of leaf 3 puts 3 in, and a
        // Remove of leaf 3 then fails to insert it and is refused. After this, the updates and
        // removes touch disjoint leaves.
        if (!touched.insert(leaf.value).second)
            return bad_proposal("two Updates or Removes for one leaf");
        const LeafNode &fresh = std::get<Update>(p->proposal.value).leaf_node;
        MLS_TRY(validate_leaf_node(suite, fresh, LeafNodeSource::update, g.context, facts, leaf,
                                   std::nullopt));
        // An Update has to replace the key; with the same key the leaf would gain no protection
        // from a leaked old one.
        if (fresh.encryption_key == old->encryption_key)
            return bad_proposal("an Update keeps the old encryption key");
    }
    for (const auto *p : removes) {
        LeafIndex leaf{std::get<Remove>(p->proposal.value).removed};
        if (!g.tree.leaf(leaf))
            return bad_proposal("a Remove of a blank leaf");
        if (committer && leaf == *committer)
            return bad_proposal("the committer removes itself");
        if (!touched.insert(leaf.value).second)
            return bad_proposal("two Updates or Removes for one leaf");
    }
    // A PSK is identified by its type plus either its external id or its group id and epoch. Nonce
    // and usage are left out of the key, so two proposals naming one PSK with different nonces
    // still count as a duplicate.
    std::set<std::pair<std::uint8_t, Bytes>> psk_ids;
    for (const auto *p : psks) {
        const auto &id = std::get<PreSharedKey>(p->proposal.value).psk;
        MLS_TRY(check_psk_id(suite, id));
        Bytes key = id.psktype == PskType::external
                        ? id.psk_id
                        : resumption_psk_key(id.psk_group_id, id.psk_epoch);
        if (!psk_ids.emplace(static_cast<std::uint8_t>(id.psktype), key).second)
            return bad_proposal("the same PSK twice");
    }
    // An equal version passes; only a lower one is refused.
    for (const auto *p : reinits)
        if (std::get<ReInit>(p->proposal.value).version < g.context.version)
            return bad_proposal("ReInit to an older protocol version");

    // Apply in the order of section 12.3.
    if (!gces.empty())
        out.context.extensions =
            std::get<GroupContextExtensions>(gces[0]->proposal.value).extensions;
    for (const auto *p : updates) {
        LeafIndex leaf{p->sender.index};
        const LeafNode &fresh = std::get<Update>(p->proposal.value).leaf_node;
        out.tree.update_leaf(leaf, fresh);
        // Another member is committing our cached Update. The tree now holds the new public key,
        // so the matching private key has to come from the storage; next_epoch puts it in place of
        // the old leaf key. Without it this member could no longer decrypt what is sealed to its
        // leaf, hence the error.
        if (leaf == g.own) {
            MLS_TRY_ASSIGN(auto kp, load_encryption_key_pair(storage, fresh.encryption_key));
            if (!kp)
                return fail(Error::Kind::MissingSecret, "the key of our own Update is not stored");
            out.own_leaf_private = std::move(kp->private_key);
        }
    }
    for (const auto *p : removes) {
        LeafIndex leaf{std::get<Remove>(p->proposal.value).removed};
        out.removed.push_back(leaf);
        if (leaf == g.own)
            out.self_removed = true;
        out.tree.remove_leaf(leaf);
    }
    // Taken after the updates and removes, so Adds are checked against the leaves that remain.
    // Someone removed by this commit can therefore be added again by it.
    TreeFacts after(out.tree);
    for (const auto *p : adds) {
        const KeyPackage &kp = std::get<Add>(p->proposal.value).key_package;
        MLS_TRY(validate_key_package(suite, kp, now));
        // Looks for the leftmost blank leaf, the place where an Add belongs: with leaves 0, 1 and
        // 3 occupied it stops at 2. The index is used for validation, while the position recorded
        // below is the one add_leaf returns.
        LeafIndex at{0};
        while (out.tree.leaf(at))
            ++at.value;
        // Uses out.context rather than g.context, because new group extensions are already in it
        // and a newcomer has to fit the group as it will be after the commit.
        MLS_TRY(validate_leaf_node(suite, kp.leaf_node, LeafNodeSource::key_package, out.context,
                                   after, at, now));
        if (after.encryption_key_at(kp.init_key))
            return bad_proposal("an added init key is already in the group");
        out.added.push_back(out.tree.add_leaf(kp.leaf_node));
    }
    // Runs once the tree has its final membership: a removed member no longer counts and an added
    // one does. It is needed only when the extensions change, as this is what can make an
    // untouched leaf unsuitable.
    if (!gces.empty()) {
        // Every member after the commit must support the new extensions.
        MLS_TRY_ASSIGN(auto required, required_capabilities(out.context.extensions));
        for (LeafIndex m : out.tree.members()) {
            const Capabilities &caps = out.tree.leaf(m)->capabilities;
            for (const auto &e : out.context.extensions)
                if (!supports_extension(caps, e.extension_type))
                    return bad_proposal("a member does not support a group extension");
            if (required) {
                for (auto t : required->extension_types)
                    if (!supports_extension(caps, t))
                        return bad_proposal("a member lacks a required extension");
                for (auto t : required->proposal_types)
                    if (!supports_proposal(caps, t))
                        return bad_proposal("a member lacks a required proposal type");
                for (auto t : required->credential_types)
                    if (!supports_credential(caps, t))
                        return bad_proposal("a member lacks a required credential type");
            }
        }
    }
    // Values are looked up in list order, because the PSK secret depends on the order of its
    // inputs and both sides must arrive at the same one. The current epoch's resumption secret is
    // passed along from memory.
    for (const auto *p : psks) {
        const auto &id = std::get<PreSharedKey>(p->proposal.value).psk;
        MLS_TRY_ASSIGN(Secret value,
                       resolve_psk(storage, suite, g.context, g.secrets.resumption_psk, id));
        out.psks.push_back(PskInput{id, std::move(value)});
    }
    if (!reinits.empty())
        out.reinit = std::get<ReInit>(reinits[0]->proposal.value);
    return out;
}

// The new epoch from an applied list: key schedule, transcript hashes and private keys.
Result<std::unique_ptr<Group::State>>
group_impl::next_epoch(const Group::State &g, Applied &applied, const AuthenticatedContent &commit,
                       ByteView commit_secret, TreePrivate keys, ByteView init_secret) {
    const Suite &suite = g.suite;
    // The caller still has to fill in confirmation_tag and interim. The tag needs the confirmation
    // key derived here, and the interim hash needs the tag.
    auto next = std::make_unique<Group::State>(suite);
    next->config = g.config;
    next->own = g.own;
    next->signature_public = g.signature_public;
    next->context = applied.context;
    next->context.epoch = g.context.epoch + 1;
    // The applied tree must already contain the commit's update path. Epoch, tree hash and
    // transcript hash are all set before the secrets are derived, since the whole context is an
    // input of the key schedule and one differing field would give this member other secrets than
    // the rest of the group.
    MLS_TRY_ASSIGN(next->context.tree_hash, applied.tree.root_hash(suite));
    MLS_TRY_ASSIGN(next->context.confirmed_transcript_hash,
                   confirmed_transcript_hash(suite, g.interim, commit));
    MLS_TRY_ASSIGN(Secret psk_secret, derive_psk_secret(suite, applied.psks));
    MLS_TRY_ASSIGN(EpochSecrets s, derive_epoch_secrets(suite, init_secret, commit_secret,
                                                        psk_secret, next->context));
    // Reads the leaf count from applied.tree, so it has to come before the tree is moved into the
    // next state below.
    MLS_TRY_ASSIGN(next->secret_tree, SecretTree::make(suite, s.encryption_secret,
                                                       applied.tree.n_leaves(), g.config.ratchet));
    next->secrets = keys_of(s);
    // Present only when the commit carries our own Update; it then overrides the leaf key that
    // came in with `keys`.
    if (applied.own_leaf_private)
        keys.leaf_private = std::move(*applied.own_leaf_private);
    next->tree = std::move(applied.tree);
    // Matches the private keys against the new tree, hence next->tree: applied.tree has been moved
    // from by now.
    prune_private(keys, next->tree);
    next->keys = std::move(keys);
    next->active = !applied.self_removed && !applied.reinit;
    return next;
}

// The stored form of a pending commit: the next state, the tree's nodes that differ from the
// current tree (with their hashes) and its width, the next secret tree, the messages and the
// proposals.
Result<Bytes> group_impl::pending_value(const Group::State &current, const PendingCommit &p) {
    const Group::State &next = *p.next;
    MLS_TRY_ASSIGN(json state, next.state_json());
    // The value is dropped; the call is made so that the node hashes are computed before the rows
    // below are written with them.
    MLS_TRY(next.tree.root_hash(next.suite));
    json changes = json::array();
    // Only the differences are stored, so the value can be read back only together with the same
    // current tree. That holds while the group stays at its epoch, which is as long as a pending
    // commit lives.
    for (NodeIndex n : next.tree.changed_since(current.tree)) {
        MLS_TRY_ASSIGN(Bytes row, node_row(next.tree, n));
        changes.push_back(json{{"index", n.value}, {"row", std::string(row.begin(), row.end())}});
    }
    MLS_TRY_ASSIGN(Bytes st, encode_secret_tree(*next.secret_tree));
    MLS_TRY_ASSIGN(std::string commit, hex_of(p.output.commit));
    // Absent parts are written as explicit nulls, because read_pending looks both fields up with
    // at() and takes a missing one for damage.
    json info = nullptr, welcome = nullptr;
    if (p.output.group_info) {
        MLS_TRY_ASSIGN(std::string i, hex_of(*p.output.group_info));
        info = i;
    }
    if (p.output.welcome) {
        MLS_TRY_ASSIGN(std::string w, hex_of(*p.output.welcome));
        welcome = w;
    }
    json proposals = json::array();
    for (const auto &cp : p.proposals) {
        MLS_TRY_ASSIGN(std::string prop, hex_of(cp.proposal));
        MLS_TRY_ASSIGN(std::string sender, hex_of(cp.sender));
        proposals.push_back(json{{"proposal", prop}, {"sender", sender}});
    }
    return json_bytes(json{{"state", state},
                           {"tree_width", next.tree.width()},
                           {"tree_changes", changes},
                           {"secret_tree", hex(st)},
                           {"commit", commit},
                           {"group_info", info},
                           {"welcome", welcome},
                           {"proposals", proposals}});
}

// `current` must be the state the commit was built on, as its tree is the base for the stored
// changes.
Result<PendingCommit> group_impl::read_pending(ByteView value, const Group::State &current) {
    MLS_TRY_ASSIGN(json j, parse_stored(value));
    try {
        PendingCommit p;
        Bytes st;
        // Two layouts are accepted: the hex string directly under "secret_tree", or an object
        // under that name which holds the string in a field of the same name.
        if (j.at("secret_tree").is_object()) {
            MLS_TRY_ASSIGN(st, hex_field(j.at("secret_tree"), "secret_tree"));
        } else {
            MLS_TRY_ASSIGN(st, hex_field(j, "secret_tree"));
        }
        MLS_TRY_ASSIGN(p.next, Group::State::from_json(j.at("state"), st));
        if (j.contains("tree")) {
            // Written before trees were kept by node: the whole next tree.
            MLS_TRY_ASSIGN(Bytes tb, hex_field(j.at("tree"), "tree"));
            auto nodes = decode<RatchetTree>(tb);
            if (!nodes)
                return damaged_storage("pending commit");
            auto t = Tree::from_nodes(*nodes);
            if (!t)
                return damaged_storage("pending commit");
            p.next->tree = std::move(*t);
        } else {
            // Starts from a copy of the current tree and lays the stored nodes over it. The width
            // is given separately because the tree can grow or shrink, which the changed nodes
            // alone do not show.
            p.next->tree = current.tree;
            std::vector<Tree::StoredNode> list;
            for (const auto &c : j.at("tree_changes")) {
                const auto &row = c.at("row").get_ref<const std::string &>();
                MLS_TRY_ASSIGN(
                    auto n,
                    read_node_row(
                        c.at("index").get<std::uint32_t>(),
                        ByteView(reinterpret_cast<const std::uint8_t *>(row.data()), row.size())));
                list.push_back(std::move(n));
            }
            if (!p.next->tree.restore(j.at("tree_width").get<std::uint32_t>(), std::move(list)))
                return damaged_storage("pending commit");
        }
        MLS_TRY_ASSIGN(p.output.commit, decode_field<MLSMessage>(j, "commit"));
        if (!j.at("group_info").is_null()) {
            MLS_TRY_ASSIGN(p.output.group_info, decode_field<GroupInfo>(j, "group_info"));
        }
        if (!j.at("welcome").is_null()) {
            MLS_TRY_ASSIGN(p.output.welcome, decode_field<Welcome>(j, "welcome"));
        }
        for (const auto &cp : j.at("proposals")) {
            CommittedProposal c;
            MLS_TRY_ASSIGN(c.proposal, decode_field<Proposal>(cp, "proposal"));
            MLS_TRY_ASSIGN(c.sender, decode_field<Sender>(cp, "sender"));
            p.proposals.push_back(std::move(c));
        }
        return p;
    } catch (const std::exception &) {
        // The JSON accessors throw on a missing field or a wrong type; this turns such an
        // exception into the same error as the explicit checks above.
        return damaged_storage("pending commit");
    }
}

// The pending commit: the one this object built, or the stored one.
Result<std::shared_ptr<PendingCommit>> group_impl::pending_of(Storage &storage,
                                                              const Group::State &g) {
    // The memo exists only in the object that built the commit. After loading, the value is parsed
    // again on each call and not kept. Callers share the memo's object, so they must copy from it
    // rather than change it.
    if (g.pending_memo)
        return g.pending_memo;
    MLS_TRY_ASSIGN(auto value, storage.get(StateKind::pending_commit, g.context.group_id));
    if (!value)
        return damaged_storage("pending commit: missing");
    MLS_TRY_ASSIGN(auto p, read_pending(*value, g));
    return std::make_shared<PendingCommit>(std::move(p));
}

Result<std::optional<CommitOutput>> Group::pending_commit(Storage &storage) const {
    if (!state_->pending)
        return std::optional<CommitOutput>{};
    MLS_TRY_ASSIGN(auto p, pending_of(storage, *state_));
    return std::optional<CommitOutput>(p->output);
}

Result<std::vector<CommittedProposal>> Group::pending_proposals(Storage &storage) const {
    if (!state_->pending)
        return std::vector<CommittedProposal>{};
    MLS_TRY_ASSIGN(auto p, pending_of(storage, *state_));
    return p->proposals;
}

// Everything is prepared on copies: the applied tree, the private keys and the secret tree. Only
// when the message and the Welcome are complete is the pending commit stored and the group object
// touched, so an error before that point leaves the group unchanged.
Result<CommitOutput> Group::commit(Storage &storage, const CommitOptions &options,
                                   std::optional<std::uint64_t> now) {
    State &g = *state_;
    if (!g.active)
        return fail(Error::Kind::Inactive);
    const Suite &suite = g.suite;
    Sender me{SenderType::member, g.own.value};

    // The proposals: cached ones by reference (leaving out what a committer may not commit),
    // then the given ones by value.
    Commit commit;
    std::vector<CommittedProposal> list;
    bool force_path = options.force_path;
    if (options.include_cached) {
        // Collected in a first pass because the Remove may be cached after the Update. With an
        // Update from leaf 3 followed by a Remove of leaf 3, the Update is left out;
        // apply_proposals would otherwise refuse the pair.
        std::set<std::uint32_t> removed;
        for (const auto &c : g.proposals)
            if (auto *r = std::get_if<Remove>(&std::get<Proposal>(c.content.content.content).value))
                removed.insert(r->removed);
        for (std::size_t i = 0; i < g.proposals.size(); ++i) {
            const auto &c = g.proposals[i];
            const Proposal &p = std::get<Proposal>(c.content.content.content);
            const Sender &s = c.content.content.sender;
            if (p.proposal_type() == proposal_type::update) {
                if (s == me) {
                    force_path = true; // the path renews our leaf instead
                    continue;
                }
                if (removed.contains(s.index))
                    continue;
                // With Updates of leaf 3 at positions 0 and 2, the one at 0 finds the later one
                // and is skipped, and only the one at 2 is committed.
                bool later = false; // only the most recent Update of a leaf
                for (std::size_t k = i + 1; k < g.proposals.size(); ++k)
                    if (g.proposals[k].content.content.sender == s &&
                        std::get<Proposal>(g.proposals[k].content.content.content)
                                .proposal_type() == proposal_type::update)
                        later = true;
                if (later)
                    continue;
            }
            // Someone else has to commit our removal; including it would make apply_proposals
            // refuse the whole list.
            if (auto *r = std::get_if<Remove>(&p.value); r && r->removed == g.own.value)
                continue;
            // The commit and `list` grow in step, one as it is sent and the other resolved for
            // applying, so both have the same order.
            commit.proposals.push_back(ProposalOrRef{c.ref});
            list.push_back(CommittedProposal{p, s});
        }
    }
    for (const auto &p : options.proposals) {
        if (p.proposal_type() == proposal_type::update)
            return bad_proposal("a committer's own Update; force a path instead");
        commit.proposals.push_back(ProposalOrRef{p});
        list.push_back(CommittedProposal{p, me});
    }

    MLS_TRY_ASSIGN(Applied applied,
                   apply_proposals(storage, g, list, g.own, now.value_or(system_now())));
    TreePrivate keys = g.keys;
    Secret commit_secret;
    std::optional<CreatedPath> created;
    if (applied.path_required || force_path) {
        MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, g));
        // Has the new epoch and extensions but still the old confirmed transcript hash: the new
        // hash covers the commit, which cannot exist before its path does. The added leaves are
        // passed too, since newcomers get their path secret from the Welcome and not from the
        // path.
        GroupContext provisional = applied.context;
        provisional.epoch = g.context.epoch + 1;
        MLS_TRY_ASSIGN(created, create_update_path(suite, applied.tree, g.own, *g.tree.leaf(g.own),
                                                   signer.private_key, provisional, applied.added));
        commit.path = created->path;
        commit_secret = created->commit_secret;
        keys = created->keys;
    }

    // Framed and signed in the epoch the commit ends, not the one it starts, because receivers are
    // still there when they check it.
    FramedContent content{g.context.group_id, g.context.epoch, me, options.authenticated_data,
                          commit};
    MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, g));
    MLS_TRY_ASSIGN(AuthenticatedContent auth,
                   sign_content(suite, g.config.handshake_wire_format, std::move(content),
                                signer.private_key, g.context));
    // The confirmation tag is not part of the confirmed transcript hash input.
    MLS_TRY_ASSIGN(auto next, next_epoch(g, applied, auth, commit_secret, std::move(keys),
                                         g.secrets.init_secret));
    next->confirmation_tag = mls::confirmation_tag(suite, next->secrets.confirmation_key,
                                                   next->context.confirmed_transcript_hash);
    // The order is fixed: signature, confirmed hash, tag, interim hash. The tag must be in `auth`
    // before the message is protected below, as it travels with the commit.
    auth.auth.confirmation_tag = next->confirmation_tag;
    MLS_TRY_ASSIGN(next->interim,
                   interim_transcript_hash(suite, next->context.confirmed_transcript_hash,
                                           next->confirmation_tag));

    CommitOutput out;
    // A copy, because protecting a PrivateMessage uses up a key. If a later step fails, the group
    // keeps its old tree and no key is lost.
    SecretTree tree = *g.secret_tree;
    if (g.config.handshake_wire_format == wire_format::public_message) {
        MLS_TRY_ASSIGN(PublicMessage pm,
                       protect_public(suite, auth, g.secrets.membership_key, g.context));
        out.commit.message = std::move(pm);
    } else {
        MLS_TRY_ASSIGN(
            PrivateMessage pm,
            protect_private(suite, auth, tree, g.secrets.sender_data_secret, g.config.padding));
        out.commit.message = std::move(pm);
    }
    if (!applied.added.empty()) {
        // A GroupInfo only for the Welcome; an exported one is made on request.
        MLS_TRY_ASSIGN(out.group_info,
                       make_group_info(storage, *next, g.config.ratchet_tree_extension));
        // The joiner secret of the new epoch is what derive_epoch_secrets started from.
        MLS_TRY_ASSIGN(Secret psk_secret, derive_psk_secret(suite, applied.psks));
        // Takes the same init secret, commit secret, PSKs and new context as next_epoch did. Any
        // difference would lead newcomers into an epoch with other secrets.
        MLS_TRY_ASSIGN(Secret joiner, derive_joiner_secret(suite, g.secrets.init_secret,
                                                           commit_secret, next->context));
        std::vector<PreSharedKeyId> ids;
        for (const auto &p : applied.psks)
            ids.push_back(p.id);
        std::vector<WelcomeRecipient> recipients;
        // Counts Adds only, matching applied.added, which is in Add order. For a Remove followed
        // by two Adds, the Adds get k = 0 and k = 1.
        std::size_t k = 0;
        for (const auto &cp : list) {
            auto *add = std::get_if<Add>(&cp.proposal.value);
            if (!add)
                continue;
            WelcomeRecipient r{add->key_package, std::nullopt};
            if (created) {
                // The newcomer needs the secret of the lowest node above both leaves and derives
                // the ones higher up from it. For own leaf 0 (node 0) and added leaf 2 (node 4),
                // that is node 3. Without a path there is no such secret to give.
                NodeIndex lca = common_ancestor(to_node(g.own), to_node(applied.added[k]));
                r.path_secret = created->path_secrets.at(lca.value);
            }
            recipients.push_back(std::move(r));
            ++k;
        }
        MLS_TRY_ASSIGN(out.welcome,
                       seal_welcome(suite, *out.group_info, joiner, psk_secret, ids, recipients));
    }

    auto pending = std::make_shared<PendingCommit>(PendingCommit{std::move(next), out, list});
    MLS_TRY_ASSIGN(Bytes value, pending_value(g, *pending));
    MLS_TRY(storage.put(StateKind::pending_commit, g.context.group_id, value));
    // The flag and the secret tree must be changed in memory first, because the stored values are
    // made from `g`. The old values are kept for undoing this: after the swap `tree` holds the
    // previous secret tree, and a second swap puts it back.
    bool was_pending = g.pending;
    auto old_memo = g.pending_memo;
    g.pending = true;
    g.pending_memo = std::move(pending);
    std::swap(tree, *g.secret_tree);
    auto sj = g.state_json();
    auto sv = g.secret_tree_value();
    auto r = sj && sv ? storage.put(StateKind::group_state, g.context.group_id, json_bytes(*sj))
                      : Result<void>(std::unexpected(!sj ? sj.error() : sv.error()));
    if (r)
        r = storage.put(StateKind::secret_tree, g.context.group_id, *sv);
    if (!r) {
        g.pending = was_pending;
        g.pending_memo = std::move(old_memo);
        std::swap(tree, *g.secret_tree);
        return std::unexpected(r.error());
    }
    return out;
}

// Replaces the state by the next epoch's, keeping the old message keys and resumption secrets
// when asked. Only the tree's changed nodes are written.
Result<void> group_impl::move_to(Storage &storage, std::unique_ptr<Group::State> &current,
                                 std::unique_ptr<Group::State> next) {
    Group::State &g = *current;
    next->pending = false;
    next->pending_memo.reset();
    next->proposals.clear();
    if (g.config.past_epochs > 0) {
        // The epoch being left goes in at the back and the oldest drop out at the front: with a
        // limit of 2, past epochs 3 and 4 and current epoch 5, the list becomes 3, 4, 5 and then
        // 4, 5.
        next->past = g.past;
        PastEpoch p;
        p.context = g.context;
        p.sender_data_secret = g.secrets.sender_data_secret;
        MLS_TRY_ASSIGN(p.secret_tree, encode_secret_tree(*g.secret_tree));
        // The leaves are copied because the next tree may have removed or replaced them, while
        // late messages must be checked against the keys their senders had then.
        for (LeafIndex m : g.tree.members())
            p.members.emplace_back(m.value, *g.tree.leaf(m));
        next->past.push_back(std::move(p));
        while (next->past.size() > g.config.past_epochs)
            next->past.erase(next->past.begin());
    }
    const Bytes &id = g.context.group_id;
    next->resumption_epochs = g.resumption_epochs;
    if (g.config.resumption_psks > 0 && next->context.group_id == id) {
        MLS_TRY(storage.put(StateKind::resumption_psk, resumption_psk_key(id, g.context.epoch),
                            json_bytes(json{{"psk", hex(g.secrets.resumption_psk)}})));
        next->resumption_epochs.push_back(g.context.epoch);
    }
    // Each dropped epoch also loses its stored secret, so list and storage agree. With a limit of
    // 2 and epochs 7, 8 and 9, the secret of 7 is deleted; with a limit of 0 the list is emptied.
    while (next->resumption_epochs.size() > g.config.resumption_psks) {
        MLS_TRY(storage.remove(StateKind::resumption_psk,
                               resumption_psk_key(id, next->resumption_epochs.front())));
        next->resumption_epochs.erase(next->resumption_epochs.begin());
    }
    MLS_TRY(next->save_all(storage, g.tree_in_rows ? &g.tree : nullptr));
    MLS_TRY(storage.remove(StateKind::pending_commit, id));
    // These keys belong to Updates proposed in the old epoch. If one was committed, its private
    // key is already in the next state; otherwise the proposal has expired with the epoch.
    for (const auto &k : g.own_update_keys)
        MLS_TRY(delete_encryption_key_pair(storage, k));
    // Comes last because `g` and `id` refer into the old state, and because a failed write above
    // must leave the object at its old epoch.
    current = std::move(next);
    return {};
}

Result<void> Group::merge_pending_commit(Storage &storage) {
    if (!state_->pending)
        return fail(Error::Kind::MissingSecret, "no pending commit");
    MLS_TRY_ASSIGN(auto p, pending_of(storage, *state_));
    // Merges a copy, since `p` may be the group's own memo: if move_to fails, the pending commit
    // is still whole and can be merged again.
    return move_to(storage, state_, std::make_unique<State>(*p->next));
}

Result<void> Group::clear_pending_commit(Storage &storage) {
    if (!state_->pending)
        return {};
    // Only the pending commit and its flag go. A message key the commit used up in the secret tree
    // is not given back, as the commit may already have been sent.
    MLS_TRY(storage.remove(StateKind::pending_commit, state_->context.group_id));
    state_->pending = false;
    MLS_TRY_ASSIGN(json sj, state_->state_json());
    auto r = storage.put(StateKind::group_state, state_->context.group_id, json_bytes(sj));
    if (!r)
        state_->pending = true;
    else
        state_->pending_memo.reset();
    return r;
}

Result<void> Group::merge_staged_commit(Storage &storage, StagedCommit staged) {
    // True for a default-constructed StagedCommit or one that has been moved from.
    if (!staged.state_ || !staged.state_->next)
        return fail(Error::Kind::MissingSecret, "an empty staged commit");
    // A commit staged at epoch 5 is refused once the group has merged another and is at 6: its
    // next state was computed from secrets and a tree that are no longer current.
    if (staged.state_->from_epoch != state_->context.epoch)
        return fail(Error::Kind::WrongEpoch, "the group moved on since the commit was staged");
    return move_to(storage, state_, std::move(staged.state_->next));
}

// ---- receiving ----

} // namespace mls
