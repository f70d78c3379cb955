// An MLS group member (RFC 9420 sections 11 and 12) for ciphersuite 0x0001: creating a group,
// proposals, commits kept as a pending commit until merged or cleared, processing received
// PublicMessage and PrivateMessage traffic, Welcomes for newcomers and joining from one,
// GroupInfo export and the exporter.
//
// Every change of state is written through a Storage as it happens, in parts (group state,
// tree, secret tree, proposals, pending commit, past epochs), so that a failed caller
// transaction rolls it back; loading reads the parts again. A call that fails changes neither
// the object nor the storage, except when the storage itself fails midway.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "mls/framing.h"
#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "mls/ratchet_tree.h"
#include "mls/storage.h"
#include "mls/treekem.h"
#include "mls/welcome.h"

namespace mls {

// Policy of a group, fixed by the application; kept with the group's state.
struct GroupConfig {
    // How own proposals and commits are framed (public_message or private_message). Both
    // framings are accepted from others.
    WireFormat handshake_wire_format = wire_format::public_message;
    // Zero bytes added to every PrivateMessage.
    std::uint32_t padding = 0;
    // Out-of-order window and maximum forward distance of the sender ratchets.
    RatchetLimits ratchet;
    // How many earlier epochs keep their message keys for late application messages.
    std::uint32_t past_epochs = 0;
    // How many earlier epochs keep their resumption secret (sections 8.4 and 8.6), so that a
    // commit or a Welcome can name it as a resumption PSK.
    std::uint32_t resumption_psks = 0;
    // Whether Welcomes and GroupInfos carry the ratchet_tree extension.
    bool ratchet_tree_extension = true;
    bool operator==(const GroupConfig &) const = default;
};

// The own leaf of a new group or of an own update: its capabilities and extensions.
struct LeafOptions {
    Lifetime lifetime; // used only when the group is created
    Capabilities capabilities = default_capabilities();
    std::vector<Extension> extensions;
};

struct Member {
    LeafIndex index;
    Credential credential;
    Bytes signature_key;
    Bytes encryption_key;
};

// A commit this member built, kept until it is merged or cleared.
struct CommitOutput {
    MLSMessage commit;
    std::optional<Welcome> welcome; // present when the commit adds someone
    // The group after the commit, signed; made only for a Welcome (Group::group_info gives
    // one on request).
    std::optional<GroupInfo> group_info;
};

struct CommitOptions {
    // Proposals carried by value, after those taken from the cache by reference.
    std::vector<Proposal> proposals;
    // Whether received proposals of this epoch are committed (by reference).
    bool include_cached = true;
    // A path even where section 12.4 does not require one.
    bool force_path = false;
    Bytes authenticated_data;
};

// A proposal as it takes effect in a commit, with who proposed it.
struct CommittedProposal {
    Proposal proposal;
    Sender sender;
};

// A received commit, checked and ready to merge; nothing of it is applied until then.
class StagedCommit {
public:
    StagedCommit();
    ~StagedCommit();
    StagedCommit(StagedCommit &&) noexcept;
    StagedCommit &operator=(StagedCommit &&) noexcept;
    // The proposals in the order the commit lists them.
    const std::vector<CommittedProposal> &proposals() const;
    // The leaves the commit adds (in Add order) and removes, in the trees before and after.
    const std::vector<LeafIndex> &added() const;
    const std::vector<LeafIndex> &removed() const;
    bool has_path() const;
    // The committer's new leaf from the commit's update path; null without a path.
    const LeafNode *path_leaf() const;
    // Whether this member is removed by the commit.
    bool removes_self() const;
    std::uint64_t new_epoch() const;
    // The confirmation tag of the new epoch.
    const Bytes &confirmation_tag() const;

private:
    friend class Group;
    struct State;
    std::unique_ptr<State> state_;
};

// What a received message was.
struct ApplicationMessage {
    Bytes data;
};
struct ProposalMessage {
    Proposal proposal;
    Bytes reference; // its ProposalRef, under which it is cached
};

struct Processed {
    Sender sender;
    // The sender's credential and signature key (for a member: its leaf before the message).
    Credential credential;
    Bytes signature_key;
    Bytes authenticated_data;
    WireFormat wire_format = wire_format::public_message;
    std::uint64_t epoch = 0;
    std::variant<ApplicationMessage, ProposalMessage, StagedCommit> content;
};

// A Welcome checked and opened but not yet turned into a group (the first step of joining).
class StagedWelcome {
public:
    StagedWelcome();
    ~StagedWelcome();
    StagedWelcome(StagedWelcome &&) noexcept;
    StagedWelcome &operator=(StagedWelcome &&) noexcept;
    const GroupContext &context() const;
    // The leaf of the member who made the Welcome (the GroupInfo's signer), and our own.
    LeafIndex sender() const;
    LeafIndex own_leaf() const;
    const Tree &tree() const;
    const Bytes &confirmation_tag() const;
    const std::vector<PreSharedKeyId> &psks() const;

private:
    friend class Group;
    struct State;
    std::unique_ptr<State> state_;
};

class Group {
public:
    Group();
    ~Group();
    Group(Group &&) noexcept;
    Group &operator=(Group &&) noexcept;

    // A new group at epoch 0 with this member alone (section 11). The signature key pair must
    // be in the storage already (MissingSecret otherwise); a group already stored under the
    // id fails with Storage.
    static Result<Group> create(Storage &storage, const Suite &suite, Bytes group_id,
                                const Credential &credential, ByteView signature_public,
                                const LeafOptions &leaf, const GroupConfig &config,
                                std::vector<Extension> context_extensions = {});
    // The stored group, or nothing when the storage holds none with this id.
    static Result<std::optional<Group>> load(Storage &storage, ByteView group_id);
    // Deletes every stored part of a group.
    static Result<void> erase(Storage &storage, ByteView group_id);

    // Opens a Welcome with a key package held in the storage, resolves its PSKs from the
    // storage, decrypts and checks the GroupInfo and the tree (from the ratchet_tree extension
    // unless `tree` is given) and derives the epoch. Nothing is written. MissingSecret for an
    // unknown key package or PSK, InvalidWelcome, decryption, signature and tree errors.
    static Result<StagedWelcome> stage_welcome(Storage &storage, const Welcome &welcome,
                                               const GroupConfig &config,
                                               const std::optional<RatchetTree> &tree = {});
    // Turns a staged Welcome into a group and stores it; the key package's private part is
    // deleted unless it is a last-resort one. Storage when a group with the id is stored.
    static Result<Group> join(Storage &storage, StagedWelcome staged);

    // ---- the state ----
    const Bytes &group_id() const;
    std::uint64_t epoch() const;
    const GroupContext &context() const;
    const GroupConfig &config() const;
    const Tree &tree() const;
    LeafIndex own_leaf() const;
    std::vector<Member> members() const;
    // False once a merged commit removed this member (or reinitialised the group).
    bool active() const;
    bool has_pending_commit() const;
    const Bytes &confirmation_tag() const;
    const Secret &epoch_authenticator() const;
    // MLS-Exporter (section 8.5); BadSize for a length the KDF cannot give.
    Result<Secret> export_secret(std::string_view label, ByteView context,
                                 std::size_t length) const;
    // This epoch's GroupInfo signed by this member, with the ratchet_tree extension when
    // asked and no other extension. MissingSecret when the signature key is not stored.
    Result<GroupInfo> group_info(Storage &storage, bool with_ratchet_tree) const;
    // The pending commit, when there is one.
    Result<std::optional<CommitOutput>> pending_commit(Storage &storage) const;
    // The proposals of the pending commit (empty without one).
    Result<std::vector<CommittedProposal>> pending_proposals(Storage &storage) const;

    // ---- sending ----
    // An application message as a PrivateMessage. Inactive for a removed member.
    Result<MLSMessage> protect(Storage &storage, ByteView data, ByteView authenticated_data = {});
    // A proposal sent by this member, cached for a later commit. For an Update use
    // propose_update, which makes and keeps the new leaf key.
    Result<MLSMessage> propose(Storage &storage, const Proposal &proposal,
                               ByteView authenticated_data = {});
    Result<MLSMessage> propose_update(Storage &storage, const LeafOptions &leaf,
                                      ByteView authenticated_data = {});
    // Builds a commit of the cached and given proposals with a path where section 12.4 needs
    // one and keeps it as the pending commit; the group stays at its epoch. Replaces an
    // earlier pending commit. Invalid proposal lists fail with InvalidProposal (or the key
    // package and leaf errors); PSKs missing from the storage with MissingSecret.
    Result<CommitOutput> commit(Storage &storage, const CommitOptions &options = {},
                                std::optional<std::uint64_t> now = {});
    // Moves to the pending commit's epoch. MissingSecret when there is none.
    Result<void> merge_pending_commit(Storage &storage);
    // Drops the pending commit; succeeds when there is none.
    Result<void> clear_pending_commit(Storage &storage);

    // ---- receiving ----
    // Processes a PublicMessage or PrivateMessage of the group (sections 6 and 12): checks
    // group, epoch, sender, membership tag or decryption, signature; application data comes
    // back and uses up its key; a proposal is checked and cached; a commit is fully checked
    // (proposal list, path, confirmation tag) and returned staged. `now` (seconds since 1970,
    // the system clock by default) checks the lifetimes of added key packages. WrongGroup,
    // WrongEpoch, Inactive, InvalidSender, InvalidProposal, InvalidCommit and the framing and
    // crypto errors; a refused message changes nothing.
    Result<Processed> process(Storage &storage, const MLSMessage &message,
                              std::optional<std::uint64_t> now = {});
    // Applies a staged commit of this epoch: the group moves on, a pending commit of its own
    // is dropped. WrongEpoch when the group has moved since staging.
    Result<void> merge_staged_commit(Storage &storage, StagedCommit staged);

    // The state itself; opaque outside group.cpp.
    struct State;

private:
    std::unique_ptr<State> state_;
};

// Rewrites a group's tree stored whole (as stores written before trees were kept by node hold
// it) as one row per node with its hash; nothing to do when there is no such value.
Result<void> upgrade_stored_tree(Storage &storage, ByteView group_id);

} // namespace mls
