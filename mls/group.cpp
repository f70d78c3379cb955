// Creating, loading, joining and erasing groups; what a group tells; sending messages and
// proposals.
#include "mls/group_state.h"

#include <string>

#include "crypto/encoding.h"

namespace mls {

// The special members are defaulted here, where group_state.h has made State a complete type,
// which destroying the owned state requires.
Group::Group() = default;
Group::~Group() = default;
Group::Group(Group &&) noexcept = default;
Group &Group::operator=(Group &&) noexcept = default;

// The accessors dereference state_ without a check, so they must not be called on a Group that has
// been moved from. Those returning references point into the state and are valid only as long as
// it lives.
const Bytes &Group::group_id() const {
    return state_->context.group_id;
}
std::uint64_t Group::epoch() const {
    return state_->context.epoch;
}
const GroupContext &Group::context() const {
    return state_->context;
}
const GroupConfig &Group::config() const {
    return state_->config;
}
const Tree &Group::tree() const {
    return state_->tree;
}
LeafIndex Group::own_leaf() const {
    return state_->own;
}
bool Group::active() const {
    return state_->active;
}
bool Group::has_pending_commit() const {
    return state_->pending;
}
const Bytes &Group::confirmation_tag() const {
    return state_->confirmation_tag;
}
const Secret &Group::epoch_authenticator() const {
    return state_->secrets.epoch_authenticator;
}

std::vector<Member> Group::members() const {
    std::vector<Member> out;
    // The tree's list of members gives occupied leaves, so leaf(m) is dereferenced without a null
    // check.
    for (LeafIndex m : state_->tree.members()) {
        const LeafNode *l = state_->tree.leaf(m);
        out.push_back(Member{m, l->credential, l->signature_key, l->encryption_key});
    }
    return out;
}

// Uses the exporter secret of the current epoch, so the same label and context give a different
// secret once the group has moved to another epoch.
Result<Secret> Group::export_secret(std::string_view label, ByteView context,
                                    std::size_t length) const {
    return mls_exporter(state_->suite, state_->secrets.exporter_secret, label, context, length);
}

// Finds the private key by the state's signature_public, which must therefore be set first. The
// state itself supplies only the public half, so signing depends on the pair still being in
// storage.
Result<SignatureKeyPair> group_impl::signer_of(Storage &storage, const Group::State &g) {
    MLS_TRY_ASSIGN(auto pair, load_signature_key_pair(storage, g.signature_public));
    if (!pair)
        return fail(Error::Kind::MissingSecret, "the signature key pair is not stored");
    return std::move(*pair);
}

Result<GroupInfo> group_impl::make_group_info(Storage &storage, const Group::State &g,
                                              bool with_tree) {
    GroupInfo info;
    info.group_context = g.context;
    // Without the extension, a joiner has to get the ratchet tree some other way and hand it to
    // stage_welcome.
    if (with_tree) {
        MLS_TRY_ASSIGN(Extension e, make_ratchet_tree_extension(g.tree));
        info.extensions.push_back(std::move(e));
    }
    info.confirmation_tag = g.confirmation_tag;
    info.signer = g.own.value;
    MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, g));
    // Signing comes last because the signature covers the context, extensions, confirmation tag
    // and signer set above; changing one of them afterwards would invalidate it.
    MLS_TRY(sign_group_info(g.suite, info, signer.private_key));
    return info;
}

Result<GroupInfo> Group::group_info(Storage &storage, bool with_ratchet_tree) const {
    if (!state_->active)
        return fail(Error::Kind::Inactive);
    return make_group_info(storage, *state_, with_ratchet_tree);
}

// Builds a one-member group at epoch 0 and returns it only after it has been saved. The signature
// key pair must already be in storage, and the group id must not be in use there.
Result<Group> Group::create(Storage &storage, const Suite &suite, Bytes group_id,
                            const Credential &credential, ByteView signature_public,
                            const LeafOptions &leaf_options, const GroupConfig &config,
                            std::vector<Extension> context_extensions) {
    MLS_TRY(check_wire_format(config.handshake_wire_format));
    MLS_TRY_ASSIGN(auto existing, storage.get(StateKind::group_state, group_id));
    if (existing)
        return fail(Error::Kind::Storage, "a group with this id is stored already");
    auto g = std::make_unique<State>(suite);
    g->config = config;
    g->signature_public = Bytes(signature_public.begin(), signature_public.end());
    MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, *g));

    HpkeKeyPair leaf_keys = suite.generate_key_pair();
    LeafNode leaf;
    leaf.encryption_key = leaf_keys.public_key;
    leaf.signature_key = g->signature_public;
    leaf.credential = credential;
    leaf.capabilities = leaf_options.capabilities;
    leaf.leaf_node_source = LeafNodeSource::key_package;
    leaf.lifetime = leaf_options.lifetime;
    leaf.extensions = leaf_options.extensions;
    // A leaf from a key package is signed without a group id or leaf index, hence the empty
    // arguments. propose_update passes both, because an update leaf is bound to its place in the
    // group.
    MLS_TRY(sign_leaf_node(suite, leaf, signer.private_key, {}, LeafIndex{}));

    // The tree hash stays empty for now and is filled in below, once the tree exists and the leaf
    // has been validated.
    g->context = GroupContext{mls10, suite.id(), std::move(group_id),          0,
                              {},    {},         std::move(context_extensions)};
    g->tree = Tree::with_leaf(leaf);
    // The leaf is validated against an empty tree, as though it were about to be added. Comparing
    // it with the tree it is already in would make it meet its own keys.
    Tree empty;
    TreeFacts facts(empty);
    MLS_TRY(validate_leaf_node(suite, leaf, LeafNodeSource::key_package, g->context, facts,
                               LeafIndex{}, std::nullopt));
    g->keys.leaf_private = std::move(leaf_keys.private_key);
    // This must come before the key schedule, which takes the context as input: with an empty tree
    // hash, the epoch secrets would belong to a different context.
    MLS_TRY_ASSIGN(g->context.tree_hash, g->tree.root_hash(suite));

    // Section 11: a random epoch secret for epoch 0, with the empty transcript hash.
    Secret init = crypto::random_secret(suite.hash_size());
    MLS_TRY_ASSIGN(EpochSecrets s, derive_epoch_secrets(suite, init, {}, {}, g->context));
    MLS_TRY_ASSIGN(g->secret_tree, SecretTree::make(suite, s.encryption_secret, 1, config.ratchet));
    g->secrets = keys_of(s);
    // The mls:: prefix is needed because the member function Group::confirmation_tag hides the
    // free function inside this class.
    g->confirmation_tag = mls::confirmation_tag(suite, g->secrets.confirmation_key, {});
    // The interim hash takes the confirmation tag as input, so it can only be computed after the
    // tag.
    MLS_TRY_ASSIGN(g->interim, interim_transcript_hash(suite, {}, g->confirmation_tag));
    MLS_TRY(g->save_all(storage));
    Group out;
    out.state_ = std::move(g);
    return out;
}

// Gives an empty optional when no group state is stored under the id, and a Storage error when the
// state is there but one of its companion records is missing or unreadable.
Result<std::optional<Group>> Group::load(Storage &storage, ByteView group_id) {
    MLS_TRY_ASSIGN(auto state, storage.get(StateKind::group_state, group_id));
    if (!state)
        return std::optional<Group>{};
    MLS_TRY_ASSIGN(auto st, storage.get(StateKind::secret_tree, group_id));
    MLS_TRY_ASSIGN(auto props, storage.get(StateKind::proposals, group_id));
    MLS_TRY_ASSIGN(auto past, storage.get(StateKind::past_epochs, group_id));
    // These three records belong to the group state, so the absence of one means damage, not an
    // empty list; an empty list is still a stored record.
    if (!st || !props || !past)
        return damaged_storage("group: a part is missing");
    MLS_TRY_ASSIGN(json sj, parse_stored(*state));
    MLS_TRY_ASSIGN(Bytes stb, sole_hex_field(*st, "secret_tree"));
    MLS_TRY_ASSIGN(auto g, State::from_json(sj, stb));
    MLS_TRY_ASSIGN(g->tree, load_tree(storage, group_id, g->tree_in_rows));
    MLS_TRY_ASSIGN(json pj, parse_stored(*props));
    MLS_TRY_ASSIGN(json past_j, parse_stored(*past));
    // The JSON accessors throw on a missing key or a wrong type. The catch turns that into a
    // Storage error, so no exception of this kind leaves the function.
    try {
        for (const auto &p : pj.at("proposals")) {
            CachedProposal c;
            MLS_TRY_ASSIGN(c.ref, hex_field(p, "ref"));
            MLS_TRY_ASSIGN(c.content, decode_field<AuthenticatedContent>(p, "content"));
            g->proposals.push_back(std::move(c));
        }
        for (const auto &e : past_j.at("epochs")) {
            auto b = encoding::hex_decode(e.get<std::string>());
            if (!b)
                return damaged_storage("past epoch");
            auto p = decode<PastEpoch>(*b);
            if (!p)
                return damaged_storage("past epoch");
            g->past.push_back(std::move(*p));
        }
    } catch (const std::exception &) {
        return damaged_storage("group state");
    }
    Group out;
    out.state_ = std::move(g);
    return std::optional<Group>(std::move(out));
}

// Succeeds also when no group state is stored, and then still removes the other records under the
// id.
Result<void> Group::erase(Storage &storage, ByteView group_id) {
    MLS_TRY_ASSIGN(auto state, storage.get(StateKind::group_state, group_id));
    if (state) {
        auto j = parse_stored(*state);
        // The PSK records are stored one per epoch and only this list tells which exist, so it
        // must be read before the state is removed. With epochs 3 and 4 listed, two records go. A
        // state that cannot be parsed does not stop the rest of the removal.
        if (j && j->contains("resumption_epochs") && (*j)["resumption_epochs"].is_array())
            for (const auto &e : (*j)["resumption_epochs"])
                if (e.is_number_unsigned())
                    MLS_TRY(storage.remove(StateKind::resumption_psk,
                                           resumption_psk_key(group_id, e.get<std::uint64_t>())));
    }
    MLS_TRY(storage.remove_rows(StateKind::tree_node, group_id, 0));
    for (StateKind k : {StateKind::group_state, StateKind::group_tree, StateKind::secret_tree,
                        StateKind::proposals, StateKind::pending_commit, StateKind::past_epochs})
        MLS_TRY(storage.remove(k, group_id));
    return {};
}

// ---- sending ----

Result<MLSMessage> group_impl::frame(Storage &storage, Group::State &g, FramedContent content,
                                     WireFormat wire, SecretTree &tree,
                                     std::optional<Bytes> confirmation,
                                     AuthenticatedContent *signed_out) {
    // Signs the content and wraps it for the chosen wire format. The tree is a separate parameter,
    // not taken from g, so that callers can pass a copy and adopt the advanced keys only when they
    // are ready.
    MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, g));
    MLS_TRY_ASSIGN(AuthenticatedContent auth,
                   sign_content(g.suite, wire, std::move(content), signer.private_key, g.context));
    // The tag is added after signing, which does not cover it, and before protection, which does.
    if (confirmation)
        auth.auth.confirmation_tag = *confirmation;
    // Copies the signed form out so that the caller can compute a proposal reference from it; the
    // protected message alone does not give that directly.
    if (signed_out)
        *signed_out = auth;
    MLSMessage msg;
    // Public messages leave the tree untouched; only the branch below takes a key from it.
    if (wire == wire_format::public_message) {
        MLS_TRY_ASSIGN(PublicMessage pm,
                       protect_public(g.suite, auth, g.secrets.membership_key, g.context));
        msg.message = std::move(pm);
    } else {
        MLS_TRY_ASSIGN(
            PrivateMessage pm,
            protect_private(g.suite, auth, tree, g.secrets.sender_data_secret, g.config.padding));
        msg.message = std::move(pm);
    }
    return msg;
}

Result<MLSMessage> Group::protect(Storage &storage, ByteView data, ByteView aad) {
    State &g = *state_;
    if (!g.active)
        return fail(Error::Kind::Inactive);
    FramedContent content{g.context.group_id, g.context.epoch,
                          Sender{SenderType::member, g.own.value}, Bytes(aad.begin(), aad.end()),
                          Bytes(data.begin(), data.end())};
    // Works on a copy, so a failure before the swap leaves the group at its old generation.
    SecretTree tree = *g.secret_tree;
    MLS_TRY_ASSIGN(MLSMessage msg,
                   frame(storage, g, std::move(content), wire_format::private_message, tree));
    MLS_TRY_ASSIGN(Bytes saved, [&]() -> Result<Bytes> {
        MLS_TRY_ASSIGN(Bytes st, encode_secret_tree(tree));
        return json_bytes(json{{"secret_tree", hex(st)}});
    }());
    // The advanced tree is stored before the message is handed out. Otherwise a restart could load
    // the old tree and encrypt another message with the same key.
    MLS_TRY(storage.put(StateKind::secret_tree, g.context.group_id, saved));
    std::swap(tree, *g.secret_tree);
    return msg;
}

Result<MLSMessage> Group::propose(Storage &storage, const Proposal &proposal, ByteView aad) {
    State &g = *state_;
    if (!g.active)
        return fail(Error::Kind::Inactive);
    // An Update needs a new encryption key whose private half is stored, and only propose_update
    // arranges that.
    if (proposal.proposal_type() == proposal_type::update)
        return bad_proposal("use propose_update for an Update");
    FramedContent content{g.context.group_id, g.context.epoch,
                          Sender{SenderType::member, g.own.value}, Bytes(aad.begin(), aad.end()),
                          proposal};
    // As in protect(), the message is built with a copy. The proposal list is copied as well, so
    // that both can be exchanged together below.
    SecretTree tree = *g.secret_tree;
    AuthenticatedContent auth;
    MLS_TRY_ASSIGN(MLSMessage msg, frame(storage, g, std::move(content),
                                         g.config.handshake_wire_format, tree, {}, &auth));
    MLS_TRY_ASSIGN(Bytes encoded, encode(auth));
    // The proposal is cached under the same reference that other members compute, so a later
    // commit can name it by that reference.
    MLS_TRY_ASSIGN(Bytes ref, g.suite.make_proposal_ref(encoded));
    auto proposals = g.proposals;
    proposals.push_back(CachedProposal{std::move(ref), std::move(auth)});
    std::swap(proposals, g.proposals);
    std::swap(tree, *g.secret_tree);
    // After the swaps above, the locals hold the old values, so swapping again restores the group.
    // The lambda captures by reference and must run while both locals are alive.
    auto undo = [&] {
        std::swap(proposals, g.proposals);
        std::swap(tree, *g.secret_tree);
    };
    // Both values are serialised from the group's current members, which is why the new list and
    // tree are swapped in first.
    auto pv = g.proposals_value();
    auto sv = g.secret_tree_value();
    if (!pv || !sv) {
        undo();
        return std::unexpected(!pv ? pv.error() : sv.error());
    }
    if (auto r = storage.put(StateKind::proposals, g.context.group_id, *pv); !r) {
        undo();
        return std::unexpected(r.error());
    }
    MLS_TRY(storage.put(StateKind::secret_tree, g.context.group_id, *sv));
    return msg;
}

Result<MLSMessage> Group::propose_update(Storage &storage, const LeafOptions &options,
                                         ByteView aad) {
    State &g = *state_;
    if (!g.active)
        return fail(Error::Kind::Inactive);
    MLS_TRY_ASSIGN(SignatureKeyPair signer, signer_of(storage, g));
    HpkeKeyPair keys = g.suite.generate_key_pair();
    // Starts from the current leaf to keep its credential and signature key; the encryption key,
    // capabilities and extensions are replaced.
    LeafNode leaf = *g.tree.leaf(g.own);
    leaf.encryption_key = keys.public_key;
    leaf.capabilities = options.capabilities;
    leaf.extensions = options.extensions;
    leaf.leaf_node_source = LeafNodeSource::update;
    // Only leaves made by a commit carry a parent hash, so an old one must not stay in an update
    // leaf.
    leaf.parent_hash.clear();
    MLS_TRY(sign_leaf_node(g.suite, leaf, signer.private_key, g.context.group_id, g.own));
    // The private key is stored before the message is built, so an Update never goes out without
    // its key being on record. It is not the group's current leaf key until the proposal is
    // committed.
    MLS_TRY(store_encryption_key_pair(storage, keys));
    g.own_update_keys.push_back(keys.public_key);
    MLS_TRY_ASSIGN(json sj, g.state_json());
    MLS_TRY(storage.put(StateKind::group_state, g.context.group_id, json_bytes(sj)));
    // propose() refuses Updates from callers; build the message here.
    Proposal p{Update{std::move(leaf)}};
    FramedContent content{g.context.group_id, g.context.epoch,
                          Sender{SenderType::member, g.own.value}, Bytes(aad.begin(), aad.end()),
                          p};
    SecretTree tree = *g.secret_tree;
    AuthenticatedContent auth;
    MLS_TRY_ASSIGN(MLSMessage msg, frame(storage, g, std::move(content),
                                         g.config.handshake_wire_format, tree, {}, &auth));
    MLS_TRY_ASSIGN(Bytes encoded, encode(auth));
    MLS_TRY_ASSIGN(Bytes ref, g.suite.make_proposal_ref(encoded));
    g.proposals.push_back(CachedProposal{std::move(ref), std::move(auth)});
    std::swap(tree, *g.secret_tree);
    MLS_TRY_ASSIGN(Bytes pv, g.proposals_value());
    MLS_TRY(storage.put(StateKind::proposals, g.context.group_id, pv));
    MLS_TRY_ASSIGN(Bytes sv, g.secret_tree_value());
    MLS_TRY(storage.put(StateKind::secret_tree, g.context.group_id, sv));
    return msg;
}

// Converts a tree kept as one group_tree record into separate tree_node rows. It does nothing when
// there is no such record, so calling it again after success is harmless.
Result<void> upgrade_stored_tree(Storage &storage, ByteView group_id) {
    MLS_TRY_ASSIGN(auto whole, storage.get(StateKind::group_tree, group_id));
    if (!whole)
        return {};
    MLS_TRY_ASSIGN(auto state, storage.get(StateKind::group_state, group_id));
    // Without a group state the tree belongs to no group, and the record is simply removed below.
    if (state) {
        MLS_TRY_ASSIGN(json sj, parse_stored(*state));
        auto id = sj.find("suite");
        if (id == sj.end() || !id->is_number_unsigned())
            return damaged_storage("group state");
        MLS_TRY_ASSIGN(Suite suite, Suite::make(id->get<CipherSuite>()));
        // Clears rows that an interrupted earlier run may have left, so that the tree is read from
        // the whole record.
        MLS_TRY(storage.remove_rows(StateKind::tree_node, group_id, 0));
        bool in_rows = false;
        MLS_TRY_ASSIGN(Tree tree, load_tree(storage, group_id, in_rows));
        MLS_TRY(save_tree(storage, suite, group_id, tree, nullptr));
    }
    // The old record goes last: if a step above fails, it is still there and the conversion can be
    // run again.
    return storage.remove(StateKind::group_tree, group_id);
}

// ---- joining ----

Result<StagedWelcome> Group::stage_welcome(Storage &storage, const Welcome &welcome,
                                           const GroupConfig &config,
                                           const std::optional<RatchetTree> &given_tree) {
    // Decrypts and checks a Welcome and builds the group's state in memory. The group is not
    // saved, and the key package is not deleted, until join() is called with the result.
    MLS_TRY(check_wire_format(config.handshake_wire_format));
    MLS_TRY_ASSIGN(Suite suite, Suite::make(welcome.cipher_suite));
    std::optional<KeyPackageBundle> bundle;
    Bytes ref;
    // A Welcome has one entry for each new member. The first entry whose key package is in our
    // storage is used, and its reference is kept so that join() can delete the package.
    for (const auto &e : welcome.secrets) {
        MLS_TRY_ASSIGN(bundle, load_key_package(storage, e.new_member));
        if (bundle) {
            ref = e.new_member;
            break;
        }
    }
    if (!bundle)
        return fail(Error::Kind::MissingSecret, "the Welcome is for none of our key packages");
    // Checked before decryption, because the package's init key is only meaningful for its own
    // ciphersuite.
    if (bundle->key_package.cipher_suite != welcome.cipher_suite)
        return fail(Error::Kind::InvalidWelcome, "the key package has another ciphersuite");
    MLS_TRY_ASSIGN(GroupSecrets secrets,
                   open_group_secrets(suite, welcome, ref, bundle->init_private));

    std::vector<PskInput> psks;
    int special = 0;
    for (const auto &id : secrets.psks) {
        if (id.psk_nonce.size() != suite.hash_size())
            return fail(Error::Kind::InvalidWelcome, "a PSK nonce has the wrong size");
        // Counts reinit and branch PSKs. At most one is allowed, and its presence requires the new
        // group to be at epoch 1, which is checked once the GroupInfo has been opened.
        if (id.psktype == PskType::resumption && id.usage != ResumptionPskUsage::application)
            ++special;
        // There is no group of our own yet, so the PSK is looked up with an empty context and no
        // past epochs.
        GroupContext none;
        MLS_TRY_ASSIGN(Secret value, resolve_psk(storage, suite, none, {}, id));
        psks.push_back(PskInput{id, std::move(value)});
    }
    if (special > 1)
        return fail(Error::Kind::InvalidWelcome, "more than one reinit or branch PSK");
    MLS_TRY_ASSIGN(Secret psk_secret, derive_psk_secret(suite, psks));
    // The joiner secret and the PSKs together give the key that opens the GroupInfo, so a wrong
    // PSK already shows up as a failure there.
    MLS_TRY_ASSIGN(Secret ws, derive_welcome_secret(suite, secrets.joiner_secret, psk_secret));
    MLS_TRY_ASSIGN(GroupInfo info, open_group_info(suite, welcome, ws));
    if (info.group_context.cipher_suite != bundle->key_package.cipher_suite)
        return fail(Error::Kind::InvalidWelcome, "the group has another ciphersuite");
    MLS_TRY_ASSIGN(PublicGroup pub, public_group(info, given_tree));
    if (special > 0 && pub.context.epoch != 1)
        return fail(Error::Kind::InvalidWelcome, "a reinit or branch group not at epoch 1");

    auto g = std::make_unique<State>(suite);
    g->config = config;
    g->context = pub.context;
    g->tree = std::move(pub.tree);
    std::optional<LeafIndex> own;
    // Our place is found by comparing whole leaf nodes, since the Welcome does not state the
    // index.
    for (LeafIndex m : g->tree.members())
        if (*g->tree.leaf(m) == bundle->key_package.leaf_node)
            own = m;
    if (!own)
        return fail(Error::Kind::InvalidWelcome, "our leaf is not in the tree");
    g->own = *own;
    g->signature_public = bundle->key_package.leaf_node.signature_key;
    g->keys.leaf_private = bundle->encryption_private;
    if (secrets.path_secret) {
        if (*own == pub.signer)
            return fail(Error::Kind::InvalidWelcome, "the Welcome's signer is our own leaf");
        // The path secret belongs to the lowest node above both us and the signer. In the RFC's
        // array layout, leaf 3 is node 6 and leaf 0 is node 0, so with four leaves their common
        // ancestor is node 3, the root.
        NodeIndex lca = common_ancestor(to_node(*own), to_node(pub.signer));
        MLS_TRY(join_path_keys(suite, g->tree, lca, secrets.path_secret->path_secret, g->keys));
    }
    MLS_TRY_ASSIGN(EpochSecrets s,
                   derive_epoch_secrets(suite, secrets.joiner_secret, psk_secret, g->context));
    // Matching the tag shows that we derived the same epoch secrets as the signer, so it is
    // checked before they are put into the state.
    MLS_TRY(verify_confirmation_tag(suite, s.confirmation_key, g->context.confirmed_transcript_hash,
                                    pub.confirmation_tag));
    MLS_TRY_ASSIGN(g->secret_tree, SecretTree::make(suite, s.encryption_secret, g->tree.n_leaves(),
                                                    config.ratchet));
    g->secrets = keys_of(s);
    g->confirmation_tag = pub.confirmation_tag;
    MLS_TRY_ASSIGN(g->interim, interim_transcript_hash(suite, g->context.confirmed_transcript_hash,
                                                       g->confirmation_tag));
    StagedWelcome out;
    out.state_->group = std::move(g);
    out.state_->sender = pub.signer;
    out.state_->psks = secrets.psks;
    out.state_->key_package_ref = ref;
    out.state_->last_resort = is_last_resort(bundle->key_package);
    return out;
}

Result<Group> Group::join(Storage &storage, StagedWelcome staged) {
    // Rejects a StagedWelcome that has been moved from or whose group has already been taken out.
    if (!staged.state_ || !staged.state_->group)
        return fail(Error::Kind::MissingSecret, "an empty staged Welcome");
    auto &g = staged.state_->group;
    // Checked here and not while staging, since a group with this id may be stored between the two
    // calls.
    MLS_TRY_ASSIGN(auto existing, storage.get(StateKind::group_state, g->context.group_id));
    if (existing)
        return fail(Error::Kind::Storage, "a group with this id is stored already");
    // The group is saved before the key package is deleted. If saving fails, the private keys are
    // still there and the Welcome can be staged again.
    MLS_TRY(g->save_all(storage));
    // A last-resort key package stays in storage because it may be used for further Welcomes.
    if (!staged.state_->last_resort)
        MLS_TRY(delete_key_package(storage, staged.state_->key_package_ref));
    Group out;
    out.state_ = std::move(g);
    return out;
}

} // namespace mls
