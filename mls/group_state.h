// The parts of a group that its units share: the state kept between calls, the staged objects'
// contents and the helpers of more than one unit. Included only by the group's own units.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mls/group.h"

namespace mls {

namespace group_impl {

using nlohmann::json;

std::unexpected<Error> bad_proposal(std::string detail);
std::string hex(ByteView b);
std::uint64_t system_now();
Result<Secret> secret_of(const json &j, const char *name);

template <class T> Result<T> decode_field(const json &j, const char *name) {
    MLS_TRY_ASSIGN(Bytes b, hex_field(j, name));
    auto v = decode<T>(b);
    if (!v)
        return damaged_storage(std::string("field ") + name);
    return std::move(*v);
}

template <class T> Result<std::string> hex_of(const T &v) {
    MLS_TRY_ASSIGN(Bytes b, encode(v));
    return hex(b);
}

bool path_required(ProposalType t);

struct EpochKeys {
    Secret init_secret;
    Secret sender_data_secret;
    Secret exporter_secret;
    Secret external_secret;
    Secret confirmation_key;
    Secret membership_key;
    Secret resumption_psk;
    Secret epoch_authenticator;
};

EpochKeys keys_of(EpochSecrets &s);

// The message keys of an earlier epoch, with what is needed to check a late message.
struct PastEpoch {
    GroupContext context;
    Secret sender_data_secret;
    Bytes secret_tree; // encoded
    std::vector<std::pair<std::uint32_t, LeafNode>> members;
};

void write(Writer &w, const PastEpoch &p);
Result<void> read(Reader &r, PastEpoch &p);

struct CachedProposal {
    Bytes ref;
    AuthenticatedContent content;
};

json config_json(const GroupConfig &c);
Result<GroupConfig> config_of(const json &j);
Result<void> check_wire_format(WireFormat w);
// The bytes of a stored value of one hex field, {"<name>":"<hex>"}.
Result<Bytes> sole_hex_field(ByteView text, std::string_view name);
// A stored tree node: {"hash":"<hex>","node":"<hex of optional<Node>>"}.
Result<Bytes> node_row(const Tree &tree, NodeIndex at);
Result<Tree::StoredNode> read_node_row(std::uint32_t index, ByteView text);
// Writes the rows of the tree's nodes that differ from `base` (every node without one) and
// drops the rows past its end.
Result<void> save_tree(Storage &storage, const Suite &suite, ByteView group_id, const Tree &tree,
                       const Tree *base);
// The stored tree, from the storage's cache when its rows have not changed since it was kept.
Result<Tree> load_tree(Storage &storage, ByteView group_id, bool &in_rows);

// A proposal list applied to a copy of the tree and context.
struct Applied {
    GroupContext context;
    Tree tree;
    std::vector<LeafIndex> added;
    std::vector<LeafIndex> removed;
    std::vector<PskInput> psks;
    bool path_required = false;
    bool self_removed = false;
    std::optional<ReInit> reinit;
    std::optional<Bytes> external_init;
    std::optional<Secret> own_leaf_private; // when an own Update is committed
};

Result<Secret> resolve_psk(Storage &storage, const Suite &suite, const GroupContext &context,
                           ByteView current_resumption, const PreSharedKeyId &id);
Result<void> check_psk_id(const Suite &suite, const PreSharedKeyId &id);

} // namespace group_impl

using namespace group_impl;

struct Group::State {
    explicit State(const Suite &s) : suite(s) {}
    Suite suite;
    GroupConfig config;
    GroupContext context;
    Tree tree;
    TreePrivate keys;
    LeafIndex own;
    Bytes signature_public;
    EpochKeys secrets;
    Bytes interim;
    Bytes confirmation_tag;
    std::optional<SecretTree> secret_tree;
    bool active = true;
    bool pending = false;
    std::vector<Bytes> own_update_keys; // public keys of own Update proposals of the epoch
    std::vector<CachedProposal> proposals;
    std::vector<PastEpoch> past;
    // The epochs whose resumption secrets are kept in the storage, oldest first.
    std::vector<std::uint64_t> resumption_epochs;
    // Whether the storage keeps the tree by node (stores written earlier hold it whole).
    bool tree_in_rows = true;
    // The pending commit as this object built it, so that merging it reads nothing back.
    std::shared_ptr<struct PendingCommit> pending_memo;

    Result<json> state_json() const;
    // From the parsed state and the encoded secret tree; the tree is set apart.
    static Result<std::unique_ptr<State>> from_json(const json &state, ByteView secret_tree);
    Result<Bytes> secret_tree_value() const;
    Result<Bytes> proposals_value() const;
    Result<Bytes> past_value() const;
    // Every part; the tree's rows only where they differ from `base` when it is given.
    Result<void> save_all(Storage &storage, const Tree *base = nullptr) const;
};

struct StagedCommit::State {
    std::uint64_t from_epoch = 0;
    std::vector<CommittedProposal> proposals;
    std::vector<LeafIndex> added;
    std::vector<LeafIndex> removed;
    bool has_path = false;
    std::optional<LeafNode> path_leaf;
    bool removes_self = false;
    std::unique_ptr<Group::State> next;
};

struct StagedWelcome::State {
    std::unique_ptr<Group::State> group;
    LeafIndex sender;
    std::vector<PreSharedKeyId> psks;
    Bytes key_package_ref;
    bool last_resort = false;
};

// A pending commit: the next epoch's state and what the commit gave out.
struct PendingCommit {
    std::unique_ptr<Group::State> next;
    CommitOutput output;
    std::vector<CommittedProposal> proposals;
};

namespace group_impl {

// The checks of proposal lists and their application; `committer` is the sender's leaf (for
// an external commit, nothing).
Result<Applied> apply_proposals(Storage &storage, const Group::State &g,
                                const std::vector<CommittedProposal> &list,
                                std::optional<LeafIndex> committer, std::uint64_t now);
// The new epoch from an applied list: key schedule, transcript hashes and private keys.
Result<std::unique_ptr<Group::State>> next_epoch(const Group::State &g, Applied &applied,
                                                 const AuthenticatedContent &commit,
                                                 ByteView commit_secret, TreePrivate keys,
                                                 ByteView init_secret);
Result<SignatureKeyPair> signer_of(Storage &storage, const Group::State &g);
Result<GroupInfo> make_group_info(Storage &storage, const Group::State &g, bool with_tree);
Result<MLSMessage> frame(Storage &storage, Group::State &g, FramedContent content, WireFormat wire,
                         SecretTree &tree, std::optional<Bytes> confirmation = {},
                         AuthenticatedContent *signed_out = nullptr);
Result<Bytes> pending_value(const Group::State &current, const PendingCommit &p);
Result<PendingCommit> read_pending(ByteView value, const Group::State &current);
Result<std::shared_ptr<PendingCommit>> pending_of(Storage &storage, const Group::State &g);
// Replaces the state by the next epoch's, keeping the old message keys and resumption secrets
// when asked.
Result<void> move_to(Storage &storage, std::unique_ptr<Group::State> &current,
                     std::unique_ptr<Group::State> next);

} // namespace group_impl

} // namespace mls
