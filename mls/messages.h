// The message structures of RFC 9420 other than framing: credentials, leaf and parent nodes,
// the ratchet tree, key packages, proposals, commits, update paths, group context, group
// info, group secrets and Welcome. Each has write() and read() for the codec, so
// encode<T>() and decode<T>() apply. These are syntax only: decoding checks structure, not
// signatures, keys or protocol rules, which belong to the group engine.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/suite.h"
#include "mls/tree_math.h"

namespace mls {

using ProtocolVersion = std::uint16_t;
// Default for the version fields of KeyPackage, ReInit and GroupContext. validate_leaf_node
// requires a leaf's capabilities to list the group's version, so a leaf whose versions list is
// empty is refused even for this value.
constexpr ProtocolVersion mls10 = 1;

using ExtensionType = std::uint16_t;
namespace extension_type {
// supports_extension treats types 1 to 5 as supported by every client without being listed. A
// constant added here outside that range needs listing in a leaf's capabilities, unless the range
// is changed with it.
constexpr ExtensionType application_id = 1;
constexpr ExtensionType ratchet_tree = 2;
constexpr ExtensionType required_capabilities = 3;
constexpr ExtensionType external_pub = 4;
constexpr ExtensionType external_senders = 5;
} // namespace extension_type

using ProposalType = std::uint16_t;
namespace proposal_type {
// These seven values are the range that supports_proposal accepts without a listing. They also
// follow the order of the alternatives in Proposal's variant.
constexpr ProposalType add = 1;
constexpr ProposalType update = 2;
constexpr ProposalType remove = 3;
constexpr ProposalType psk = 4;
constexpr ProposalType reinit = 5;
constexpr ProposalType external_init = 6;
constexpr ProposalType group_context_extensions = 7;
} // namespace proposal_type

using CredentialType = std::uint16_t;
namespace credential_type {
// Unlike extensions and proposals, credential types have no implied support: even basic must
// appear in Capabilities::credentials, or the leaf is refused.
constexpr CredentialType basic = 1;
constexpr CredentialType x509 = 2;
} // namespace credential_type

using HashReference = Bytes; // KeyPackageRef and ProposalRef

// extension_data stays opaque at this level. A payload such as RequiredCapabilities is decoded
// from it in a separate step, so an Extension can decode well while its payload does not.
struct Extension {
    ExtensionType extension_type = 0;
    Bytes extension_data;
    bool operator==(const Extension &) const = default;
};

// A basic credential carries `identity`; an X.509 one carries `certificates` (DER, leaf
// first). Other credential types cannot be decoded.
struct Credential {
    CredentialType credential_type = credential_type::basic;
    Bytes identity;
    std::vector<Bytes> certificates;
    bool operator==(const Credential &) const = default;
};

// What a client says it can handle. In validate_leaf_node, versions and cipher_suites must contain
// the group's own values and credentials must contain the leaf's own type, while extensions and
// proposals need only name types beyond the built-in ranges.
struct Capabilities {
    std::vector<ProtocolVersion> versions;
    std::vector<CipherSuite> cipher_suites;
    std::vector<ExtensionType> extensions;
    std::vector<ProposalType> proposals;
    std::vector<CredentialType> credentials;
    bool operator==(const Capabilities &) const = default;
};

// Both ends are inclusive: with not_before 100 and not_after 200, times 100 and 200 pass while 99
// and 201 fail. The default of 0 and 0 therefore admits only time 0, so a key package leaf needs
// real bounds.
struct Lifetime {
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
    bool operator==(const Lifetime &) const = default;
};

// Decides which of LeafNode's optional fields are encoded, and whether group_id and leaf index
// enter the signed bytes. Parent-hash checking also depends on it, as it ignores the parent_hash
// of a leaf that is not of the commit source.
enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };

// Equality compares lifetime and parent_hash whatever the source. A value left in a field that the
// source does not encode is lost in encoding, yet still makes two leaves compare unequal.
struct LeafNode {
    Bytes encryption_key;
    Bytes signature_key;
    Credential credential;
    Capabilities capabilities;
    LeafNodeSource leaf_node_source = LeafNodeSource::key_package;
    Lifetime lifetime; // encoded only for key_package
    Bytes parent_hash; // encoded only for commit
    std::vector<Extension> extensions;
    Bytes signature;
    bool operator==(const LeafNode &) const = default;
};

struct ParentNode {
    Bytes encryption_key;
    Bytes parent_hash;
    // Leaf indices, not node indices: leaf 3 appears here as 3 although it sits at node 6. They
    // name members below this node that were added after its key was set and so do not hold its
    // private key.
    std::vector<std::uint32_t> unmerged_leaves;
    bool operator==(const ParentNode &) const = default;
};

// The value is also the first byte of the input to a node's tree hash, so changing it changes the
// hashes as well as the encoding.
enum class NodeType : std::uint8_t { leaf = 1, parent = 2 };

// The variant's alternative is the sole record of the node's kind. In the tree array leaves belong
// at even indices and parents at odd ones, which the tree checks when it is loaded.
struct Node {
    std::variant<LeafNode, ParentNode> value;
    NodeType node_type() const;
    bool operator==(const Node &) const = default;
};

// optional<Node> ratchet_tree<V>: the nodes in array order, blank nodes empty.
using RatchetTree = std::vector<std::optional<Node>>;

// init_key serves only to deliver the Welcome secrets to the joiner, whereas
// leaf_node.encryption_key is the key that enters the tree. The two are separate keys and must not
// be mixed up.
struct KeyPackage {
    ProtocolVersion version = mls10;
    CipherSuite cipher_suite = 0;
    Bytes init_key;
    LeafNode leaf_node;
    std::vector<Extension> extensions;
    Bytes signature;
    bool operator==(const KeyPackage &) const = default;
};

// Holds one ciphertext for each node in the resolution of the sibling subtree, in resolution
// order. A receiver picks its ciphertext by position, so the order Tree::resolution produces is
// part of the protocol.
struct UpdatePathNode {
    Bytes encryption_key;
    std::vector<HpkeCiphertext> encrypted_path_secret;
    bool operator==(const UpdatePathNode &) const = default;
};

// nodes runs from the lowest to the highest step of the sender's filtered direct path, so its
// length must equal the length of that path.
struct UpdatePath {
    LeafNode leaf_node;
    std::vector<UpdatePathNode> nodes;
    bool operator==(const UpdatePath &) const = default;
};

enum class PskType : std::uint8_t { external = 1, resumption = 2 };
enum class ResumptionPskUsage : std::uint8_t { application = 1, reinit = 2, branch = 3 };

// psktype selects which of the marked fields are encoded; psk_nonce goes with both kinds. Equality
// compares all fields, so stale values in the unused group make otherwise equal ids differ.
struct PreSharedKeyId {
    PskType psktype = PskType::external;
    Bytes psk_id;                                               // external
    ResumptionPskUsage usage = ResumptionPskUsage::application; // resumption
    Bytes psk_group_id;                                         // resumption
    std::uint64_t psk_epoch = 0;                                // resumption
    Bytes psk_nonce;
    bool operator==(const PreSharedKeyId &) const = default;
};

struct Add {
    KeyPackage key_package;
    bool operator==(const Add &) const = default;
};
struct Update {
    LeafNode leaf_node;
    bool operator==(const Update &) const = default;
};
// removed is a leaf index. Its default of 0 names a real leaf, so it cannot stand for "not set".
struct Remove {
    std::uint32_t removed = 0;
    bool operator==(const Remove &) const = default;
};
struct PreSharedKey {
    PreSharedKeyId psk;
    bool operator==(const PreSharedKey &) const = default;
};
// These values describe the group that is to follow, not the current one.
struct ReInit {
    Bytes group_id;
    ProtocolVersion version = mls10;
    CipherSuite cipher_suite = 0;
    std::vector<Extension> extensions;
    bool operator==(const ReInit &) const = default;
};
// kem_output is the outsider's encapsulation to the key that the group publishes in ExternalPub.
struct ExternalInit {
    Bytes kem_output;
    bool operator==(const ExternalInit &) const = default;
};
// The list replaces the group's extensions as a whole, so an extension that should stay has to be
// repeated here.
struct GroupContextExtensions {
    std::vector<Extension> extensions;
    bool operator==(const GroupContextExtensions &) const = default;
};

// A proposal of one of the seven types of RFC 9420; other types cannot be decoded.
struct Proposal {
    std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions>
        value;
    ProposalType proposal_type() const;
    bool operator==(const Proposal &) const = default;
};

// A proposal carried inline or referred to by its ProposalRef.
struct ProposalOrRef {
    std::variant<Proposal, HashReference> value;
    bool operator==(const ProposalOrRef &) const = default;
};

// The order of proposals is kept by the encoding. An absent path and a path with no nodes are
// different values: the latter still carries a new leaf.
struct Commit {
    std::vector<ProposalOrRef> proposals;
    std::optional<UpdatePath> path;
    bool operator==(const Commit &) const = default;
};

// The state members must agree on. validate_tree compares tree_hash with the computed root hash,
// and validate_leaf_node reads version, group_id and extensions from here.
struct GroupContext {
    ProtocolVersion version = mls10;
    CipherSuite cipher_suite = 0;
    Bytes group_id;
    std::uint64_t epoch = 0;
    Bytes tree_hash;
    Bytes confirmed_transcript_hash;
    std::vector<Extension> extensions;
    bool operator==(const GroupContext &) const = default;
};

// extensions belongs to this message, for example to carry the ratchet tree, and is separate from
// group_context.extensions. signer is a leaf index, so finding the public key needs the tree.
struct GroupInfo {
    GroupContext group_context;
    std::vector<Extension> extensions;
    Bytes confirmation_tag;
    std::uint32_t signer = 0;
    Bytes signature;
    bool operator==(const GroupInfo &) const = default;
};

// The wrapper lets GroupSecrets carry the secret as an optional structure, so an absent secret
// differs from an empty one.
struct PathSecret {
    Secret path_secret;
    bool operator==(const PathSecret &) const = default;
};

struct GroupSecrets {
    Secret joiner_secret;
    std::optional<PathSecret> path_secret;
    std::vector<PreSharedKeyId> psks;
    bool operator==(const GroupSecrets &) const = default;
};

// new_member is the reference of the joiner's key package, by which a joiner finds its own entry
// among those in the Welcome.
struct EncryptedGroupSecrets {
    HashReference new_member;
    HpkeCiphertext encrypted_group_secrets;
    bool operator==(const EncryptedGroupSecrets &) const = default;
};

// encrypted_group_info is shared by the joiners, while secrets has an entry for each. cipher_suite
// is in the clear because a joiner needs it before decrypting anything.
struct Welcome {
    CipherSuite cipher_suite = 0;
    std::vector<EncryptedGroupSecrets> secrets;
    Bytes encrypted_group_info;
    bool operator==(const Welcome &) const = default;
};

// Extension payloads defined by RFC 9420.
struct ExternalPub {
    Bytes external_pub;
    bool operator==(const ExternalPub &) const = default;
};
struct ExternalSender {
    Bytes signature_key;
    Credential credential;
    bool operator==(const ExternalSender &) const = default;
};
// Checked against the capabilities of each leaf. Listing an extension type from 1 to 5 or a
// proposal type from 1 to 7 demands nothing more, but a listed credential type must really appear
// in the leaf.
struct RequiredCapabilities {
    std::vector<ExtensionType> extension_types;
    std::vector<ProposalType> proposal_types;
    std::vector<CredentialType> credential_types;
    bool operator==(const RequiredCapabilities &) const = default;
};

// ---- codec (fail with the codec's errors, or UnknownValue for an unknown selector) ----

void write(Writer &w, const HpkeCiphertext &v);
void write(Writer &w, const Extension &v);
void write(Writer &w, const Credential &v);
void write(Writer &w, const Capabilities &v);
void write(Writer &w, const Lifetime &v);
void write(Writer &w, const LeafNode &v);
void write(Writer &w, const ParentNode &v);
void write(Writer &w, const Node &v);
void write(Writer &w, const KeyPackage &v);
void write(Writer &w, const UpdatePathNode &v);
void write(Writer &w, const UpdatePath &v);
void write(Writer &w, const PreSharedKeyId &v);
void write(Writer &w, const Add &v);
void write(Writer &w, const Update &v);
void write(Writer &w, const Remove &v);
void write(Writer &w, const PreSharedKey &v);
void write(Writer &w, const ReInit &v);
void write(Writer &w, const ExternalInit &v);
void write(Writer &w, const GroupContextExtensions &v);
void write(Writer &w, const Proposal &v);
void write(Writer &w, const ProposalOrRef &v);
void write(Writer &w, const Commit &v);
void write(Writer &w, const GroupContext &v);
void write(Writer &w, const GroupInfo &v);
void write(Writer &w, const PathSecret &v);
void write(Writer &w, const GroupSecrets &v);
void write(Writer &w, const EncryptedGroupSecrets &v);
void write(Writer &w, const Welcome &v);
void write(Writer &w, const ExternalPub &v);
void write(Writer &w, const ExternalSender &v);
void write(Writer &w, const RequiredCapabilities &v);

// The static type of v picks the decoder, so the caller declares the target first and passes it
// in. Failure comes back only through the Result.
Result<void> read(Reader &r, HpkeCiphertext &v);
Result<void> read(Reader &r, Extension &v);
Result<void> read(Reader &r, Credential &v);
Result<void> read(Reader &r, Capabilities &v);
Result<void> read(Reader &r, Lifetime &v);
Result<void> read(Reader &r, LeafNode &v);
Result<void> read(Reader &r, ParentNode &v);
Result<void> read(Reader &r, Node &v);
Result<void> read(Reader &r, KeyPackage &v);
Result<void> read(Reader &r, UpdatePathNode &v);
Result<void> read(Reader &r, UpdatePath &v);
Result<void> read(Reader &r, PreSharedKeyId &v);
Result<void> read(Reader &r, Add &v);
Result<void> read(Reader &r, Update &v);
Result<void> read(Reader &r, Remove &v);
Result<void> read(Reader &r, PreSharedKey &v);
Result<void> read(Reader &r, ReInit &v);
Result<void> read(Reader &r, ExternalInit &v);
Result<void> read(Reader &r, GroupContextExtensions &v);
Result<void> read(Reader &r, Proposal &v);
Result<void> read(Reader &r, ProposalOrRef &v);
Result<void> read(Reader &r, Commit &v);
Result<void> read(Reader &r, GroupContext &v);
Result<void> read(Reader &r, GroupInfo &v);
Result<void> read(Reader &r, PathSecret &v);
Result<void> read(Reader &r, GroupSecrets &v);
Result<void> read(Reader &r, EncryptedGroupSecrets &v);
Result<void> read(Reader &r, Welcome &v);
Result<void> read(Reader &r, ExternalPub &v);
Result<void> read(Reader &r, ExternalSender &v);
Result<void> read(Reader &r, RequiredCapabilities &v);

// ---- signed structures ----

// LeafNodeTBS (RFC 9420 section 7.2); group_id and leaf_index are used only for the update
// and commit sources.
Result<Bytes> leaf_node_tbs(const LeafNode &leaf, ByteView group_id, LeafIndex leaf_index);
// Sets leaf.signature from the leaf's own private signature key (BadSize for a bad key) or its
// signer.
Result<void> sign_leaf_node(const Suite &suite, LeafNode &leaf, ByteView signature_private,
                            ByteView group_id, LeafIndex leaf_index);
Result<void> sign_leaf_node(const Suite &suite, LeafNode &leaf, const crypto::Ed25519Signer &signer,
                            ByteView group_id, LeafIndex leaf_index);
// BadSignature when the signature does not verify with leaf.signature_key.
Result<void> verify_leaf_node(const Suite &suite, const LeafNode &leaf, ByteView group_id,
                              LeafIndex leaf_index);

// KeyPackageTBS (RFC 9420 section 10); signed with the leaf node's signature key.
Result<Bytes> key_package_tbs(const KeyPackage &key_package);
// The signed bytes include the whole leaf node with its signature, so sign the leaf first.
// Changing the leaf afterwards invalidates this signature too.
Result<void> sign_key_package(const Suite &suite, KeyPackage &key_package,
                              ByteView signature_private);
Result<void> sign_key_package(const Suite &suite, KeyPackage &key_package,
                              const crypto::Ed25519Signer &signer);
Result<void> verify_key_package(const Suite &suite, const KeyPackage &key_package);

// GroupInfoTBS (RFC 9420 section 12.4.3); signed by the member at leaf `signer`.
Result<Bytes> group_info_tbs(const GroupInfo &group_info);
Result<void> sign_group_info(const Suite &suite, GroupInfo &group_info, ByteView signature_private);
// signer_public is passed in because GroupInfo names its signer only by leaf index; the caller
// looks up that leaf's signature key in the tree.
Result<void> verify_group_info(const Suite &suite, const GroupInfo &group_info,
                               ByteView signer_public);

} // namespace mls
