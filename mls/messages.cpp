/*
 * Encodes and decodes the MLS structures, and makes and checks the signatures over them. Each
 * write has a read that takes the same fields in the same order; where a type or source code
 * decides which fields follow, the reader takes that code first and branches on it. Nested
 * structures go through the overloads for their own types, down to the primitives of Writer and
 * Reader. For leaf nodes, key packages and group infos, one helper writes everything but the
 * signature, and both the wire form and the signed bytes are built on it.
 */
#include "mls/messages.h"

#include <string>

namespace mls {

namespace {

std::unexpected<Error> unknown(const char *what, unsigned value) {
    return fail(Error::Kind::UnknownValue, std::string(what) + " " + std::to_string(value));
}

// The fold over && reads the fields from left to right and stops at the first failure, whose error
// stays in `result`. In read_all(r, a, b, c) a failing b leaves c untouched. The argument order is
// therefore the wire order and must match the corresponding write.
template <class... T> Result<void> read_all(Reader &r, T &...fields) {
    Result<void> result;
    static_cast<void>(((result = read(r, fields)).has_value() && ...));
    return result;
}

} // namespace

NodeType Node::node_type() const {
    return std::holds_alternative<LeafNode>(value) ? NodeType::leaf : NodeType::parent;
}

ProposalType Proposal::proposal_type() const {
    // The code is the variant's position plus one: index 0 gives 1 and index 2 gives 3. The
    // alternatives must stand in the order of the proposal_type constants, or a proposal would be
    // written under a code that read() turns into another type.
    return static_cast<ProposalType>(value.index() + 1);
}

// ---- small structures ----

void write(Writer &w, const HpkeCiphertext &v) {
    write(w, v.kem_output);
    write(w, v.ciphertext);
}
Result<void> read(Reader &r, HpkeCiphertext &v) {
    return read_all(r, v.kem_output, v.ciphertext);
}

void write(Writer &w, const Extension &v) {
    write(w, v.extension_type);
    write(w, v.extension_data);
}
Result<void> read(Reader &r, Extension &v) {
    return read_all(r, v.extension_type, v.extension_data);
}

void write(Writer &w, const Credential &v) {
    write(w, v.credential_type);
    if (v.credential_type == credential_type::x509)
        write(w, v.certificates);
    else
        write(w, v.identity);
}
Result<void> read(Reader &r, Credential &v) {
    // The type decides how the rest is parsed. An unknown type ends the parse, since nothing here
    // tells where its body would stop.
    MLS_TRY(read(r, v.credential_type));
    switch (v.credential_type) {
    case credential_type::basic:
        return read(r, v.identity);
    case credential_type::x509:
        return read(r, v.certificates);
    default:
        return unknown("credential type", v.credential_type);
    }
}

void write(Writer &w, const Capabilities &v) {
    write(w, v.versions);
    write(w, v.cipher_suites);
    write(w, v.extensions);
    write(w, v.proposals);
    write(w, v.credentials);
}
Result<void> read(Reader &r, Capabilities &v) {
    // The five lists are told apart by position alone, so this order and that of the writer must
    // change together.
    return read_all(r, v.versions, v.cipher_suites, v.extensions, v.proposals, v.credentials);
}

void write(Writer &w, const Lifetime &v) {
    write(w, v.not_before);
    write(w, v.not_after);
}
Result<void> read(Reader &r, Lifetime &v) {
    return read_all(r, v.not_before, v.not_after);
}

// ---- tree nodes ----

namespace {

// The fields that LeafNode and LeafNodeTBS share.
void write_leaf_content(Writer &w, const LeafNode &v) {
    write(w, v.encryption_key);
    write(w, v.signature_key);
    write(w, v.credential);
    write(w, v.capabilities);
    w.u8(static_cast<std::uint8_t>(v.leaf_node_source));
    // Key package leaves carry a lifetime and commit leaves a parent hash; an update leaf has
    // neither, and its extensions follow the source byte directly.
    if (v.leaf_node_source == LeafNodeSource::key_package)
        write(w, v.lifetime);
    else if (v.leaf_node_source == LeafNodeSource::commit)
        write(w, v.parent_hash);
    write(w, v.extensions);
}

} // namespace

void write(Writer &w, const LeafNode &v) {
    write_leaf_content(w, v);
    write(w, v.signature);
}
Result<void> read(Reader &r, LeafNode &v) {
    // The read is split in three because the source byte must be known before the reader can tell
    // whether a lifetime, a parent hash or nothing comes next.
    MLS_TRY(read_all(r, v.encryption_key, v.signature_key, v.credential, v.capabilities));
    MLS_TRY(read_enum(r, v.leaf_node_source, LeafNodeSource::key_package, LeafNodeSource::commit,
                      "leaf node source"));
    // A field that the source does not select keeps whatever `v` held before. MLS_TRY stands
    // unbraced between if and else, so it has to expand to a single statement.
    if (v.leaf_node_source == LeafNodeSource::key_package)
        MLS_TRY(read(r, v.lifetime));
    else if (v.leaf_node_source == LeafNodeSource::commit)
        MLS_TRY(read(r, v.parent_hash));
    return read_all(r, v.extensions, v.signature);
}

void write(Writer &w, const ParentNode &v) {
    write(w, v.encryption_key);
    write(w, v.parent_hash);
    write(w, v.unmerged_leaves);
}
Result<void> read(Reader &r, ParentNode &v) {
    return read_all(r, v.encryption_key, v.parent_hash, v.unmerged_leaves);
}

void write(Writer &w, const Node &v) {
    w.u8(static_cast<std::uint8_t>(v.node_type()));
    // The visit picks the write overload for the alternative held. The type byte ahead of it comes
    // from the same variant, so the two agree.
    std::visit([&](const auto &node) { write(w, node); }, v.value);
}
Result<void> read(Reader &r, Node &v) {
    NodeType type{};
    // read_enum takes the lowest and highest accepted values, so a type added to NodeType also
    // needs this range and the branch below extended.
    MLS_TRY(read_enum(r, type, NodeType::leaf, NodeType::parent, "node type"));
    if (type == NodeType::leaf)
        return read(r, v.value.emplace<LeafNode>());
    // emplace discards what the variant held and gives the reader a fresh node to fill. If that
    // read fails, `v` is left with the partly filled node.
    return read(r, v.value.emplace<ParentNode>());
}

// ---- key packages and update paths ----

namespace {

// These are the fields the key package signature covers. The leaf is written through its full
// overload, so its own signature is among them.
void write_key_package_content(Writer &w, const KeyPackage &v) {
    write(w, v.version);
    write(w, v.cipher_suite);
    write(w, v.init_key);
    write(w, v.leaf_node);
    write(w, v.extensions);
}

} // namespace

void write(Writer &w, const KeyPackage &v) {
    write_key_package_content(w, v);
    write(w, v.signature);
}
Result<void> read(Reader &r, KeyPackage &v) {
    return read_all(r, v.version, v.cipher_suite, v.init_key, v.leaf_node, v.extensions,
                    v.signature);
}

void write(Writer &w, const UpdatePathNode &v) {
    write(w, v.encryption_key);
    write(w, v.encrypted_path_secret);
}
Result<void> read(Reader &r, UpdatePathNode &v) {
    return read_all(r, v.encryption_key, v.encrypted_path_secret);
}

void write(Writer &w, const UpdatePath &v) {
    write(w, v.leaf_node);
    write(w, v.nodes);
}
Result<void> read(Reader &r, UpdatePath &v) {
    return read_all(r, v.leaf_node, v.nodes);
}

// ---- proposals and commits ----

void write(Writer &w, const PreSharedKeyId &v) {
    w.u8(static_cast<std::uint8_t>(v.psktype));
    // An external PSK is named by its id, a resumption PSK by usage, group and epoch. The nonce
    // closes both forms, so it is written outside the branches.
    if (v.psktype == PskType::external) {
        write(w, v.psk_id);
    } else {
        w.u8(static_cast<std::uint8_t>(v.usage));
        write(w, v.psk_group_id);
        write(w, v.psk_epoch);
    }
    write(w, v.psk_nonce);
}
Result<void> read(Reader &r, PreSharedKeyId &v) {
    MLS_TRY(read_enum(r, v.psktype, PskType::external, PskType::resumption, "PSK type"));
    if (v.psktype == PskType::external) {
        MLS_TRY(read(r, v.psk_id));
    } else {
        MLS_TRY(read_enum(r, v.usage, ResumptionPskUsage::application, ResumptionPskUsage::branch,
                          "resumption PSK usage"));
        MLS_TRY(read_all(r, v.psk_group_id, v.psk_epoch));
    }
    return read(r, v.psk_nonce);
}

// The proposal bodies from here to GroupContextExtensions are written without their type code; the
// Proposal overload puts it in front. Encoding a body on its own therefore gives bytes that the
// Proposal reader cannot take.
void write(Writer &w, const Add &v) {
    write(w, v.key_package);
}
Result<void> read(Reader &r, Add &v) {
    return read(r, v.key_package);
}
void write(Writer &w, const Update &v) {
    write(w, v.leaf_node);
}
Result<void> read(Reader &r, Update &v) {
    return read(r, v.leaf_node);
}
void write(Writer &w, const Remove &v) {
    write(w, v.removed);
}
Result<void> read(Reader &r, Remove &v) {
    return read(r, v.removed);
}
void write(Writer &w, const PreSharedKey &v) {
    write(w, v.psk);
}
Result<void> read(Reader &r, PreSharedKey &v) {
    return read(r, v.psk);
}

void write(Writer &w, const ReInit &v) {
    write(w, v.group_id);
    write(w, v.version);
    write(w, v.cipher_suite);
    write(w, v.extensions);
}
Result<void> read(Reader &r, ReInit &v) {
    return read_all(r, v.group_id, v.version, v.cipher_suite, v.extensions);
}

void write(Writer &w, const ExternalInit &v) {
    write(w, v.kem_output);
}
Result<void> read(Reader &r, ExternalInit &v) {
    return read(r, v.kem_output);
}
void write(Writer &w, const GroupContextExtensions &v) {
    write(w, v.extensions);
}
Result<void> read(Reader &r, GroupContextExtensions &v) {
    return read(r, v.extensions);
}

void write(Writer &w, const Proposal &v) {
    write(w, v.proposal_type());
    // Each alternative needs its own write overload, so adding one to the variant without it fails
    // to compile. The switch in read() gives no such help and must be extended by hand.
    std::visit([&](const auto &p) { write(w, p); }, v.value);
}
Result<void> read(Reader &r, Proposal &v) {
    ProposalType type = 0;
    MLS_TRY(read(r, type));
    switch (type) {
    case proposal_type::add:
        return read(r, v.value.emplace<Add>());
    case proposal_type::update:
        return read(r, v.value.emplace<Update>());
    case proposal_type::remove:
        return read(r, v.value.emplace<Remove>());
    case proposal_type::psk:
        return read(r, v.value.emplace<PreSharedKey>());
    case proposal_type::reinit:
        return read(r, v.value.emplace<ReInit>());
    case proposal_type::external_init:
        return read(r, v.value.emplace<ExternalInit>());
    case proposal_type::group_context_extensions:
        return read(r, v.value.emplace<GroupContextExtensions>());
    default:
        // A proposal body has no overall length in front, so an unknown one cannot be skipped and
        // the whole parse fails.
        return unknown("proposal type", type);
    }
}

void write(Writer &w, const ProposalOrRef &v) {
    if (const auto *p = std::get_if<Proposal>(&v.value)) {
        // Code 1 marks a proposal carried inline and code 2 a reference to one by hash. The reader
        // below maps them back and rejects other values, such as 0 or 3.
        w.u8(1);
        write(w, *p);
    } else {
        w.u8(2);
        write(w, std::get<HashReference>(v.value));
    }
}
Result<void> read(Reader &r, ProposalOrRef &v) {
    MLS_TRY_ASSIGN(std::uint8_t type, r.u8());
    switch (type) {
    case 1:
        return read(r, v.value.emplace<Proposal>());
    case 2:
        return read(r, v.value.emplace<HashReference>());
    default:
        return unknown("proposal-or-reference type", type);
    }
}

void write(Writer &w, const Commit &v) {
    write(w, v.proposals);
    write(w, v.path);
}
Result<void> read(Reader &r, Commit &v) {
    return read_all(r, v.proposals, v.path);
}

// ---- group state and joining ----

void write(Writer &w, const GroupContext &v) {
    // The key schedule uses this encoding as the context of the joiner and epoch secrets. Changing
    // the order or set of fields would change every secret derived from them and split this member
    // from the others.
    write(w, v.version);
    write(w, v.cipher_suite);
    write(w, v.group_id);
    write(w, v.epoch);
    write(w, v.tree_hash);
    write(w, v.confirmed_transcript_hash);
    write(w, v.extensions);
}
Result<void> read(Reader &r, GroupContext &v) {
    return read_all(r, v.version, v.cipher_suite, v.group_id, v.epoch, v.tree_hash,
                    v.confirmed_transcript_hash, v.extensions);
}

namespace {

// The signature is left out so that group_info_tbs can share this function with the wire encoding.
// The confirmation tag and the signer are inside, so both are signed.
void write_group_info_content(Writer &w, const GroupInfo &v) {
    write(w, v.group_context);
    write(w, v.extensions);
    write(w, v.confirmation_tag);
    write(w, v.signer);
}

} // namespace

void write(Writer &w, const GroupInfo &v) {
    write_group_info_content(w, v);
    write(w, v.signature);
}
Result<void> read(Reader &r, GroupInfo &v) {
    return read_all(r, v.group_context, v.extensions, v.confirmation_tag, v.signer, v.signature);
}

void write(Writer &w, const PathSecret &v) {
    write(w, v.path_secret);
}
Result<void> read(Reader &r, PathSecret &v) {
    return read(r, v.path_secret);
}

void write(Writer &w, const GroupSecrets &v) {
    write(w, v.joiner_secret);
    write(w, v.path_secret);
    write(w, v.psks);
}
Result<void> read(Reader &r, GroupSecrets &v) {
    return read_all(r, v.joiner_secret, v.path_secret, v.psks);
}

void write(Writer &w, const EncryptedGroupSecrets &v) {
    // The new member's reference precedes the ciphertext, which lets a joiner find its own entry
    // in a Welcome without trying to decrypt the others.
    write(w, v.new_member);
    write(w, v.encrypted_group_secrets);
}
Result<void> read(Reader &r, EncryptedGroupSecrets &v) {
    return read_all(r, v.new_member, v.encrypted_group_secrets);
}

void write(Writer &w, const Welcome &v) {
    write(w, v.cipher_suite);
    write(w, v.secrets);
    write(w, v.encrypted_group_info);
}
Result<void> read(Reader &r, Welcome &v) {
    return read_all(r, v.cipher_suite, v.secrets, v.encrypted_group_info);
}

void write(Writer &w, const ExternalPub &v) {
    write(w, v.external_pub);
}
Result<void> read(Reader &r, ExternalPub &v) {
    return read(r, v.external_pub);
}

void write(Writer &w, const ExternalSender &v) {
    write(w, v.signature_key);
    write(w, v.credential);
}
Result<void> read(Reader &r, ExternalSender &v) {
    return read_all(r, v.signature_key, v.credential);
}

void write(Writer &w, const RequiredCapabilities &v) {
    write(w, v.extension_types);
    write(w, v.proposal_types);
    write(w, v.credential_types);
}
Result<void> read(Reader &r, RequiredCapabilities &v) {
    return read_all(r, v.extension_types, v.proposal_types, v.credential_types);
}

// ---- signed structures ----

Result<Bytes> leaf_node_tbs(const LeafNode &leaf, ByteView group_id, LeafIndex leaf_index) {
    Writer w;
    write_leaf_content(w, leaf);
    // Update and commit leaves are signed for one place in one group, so such a leaf signed for
    // index 3 does not verify at index 4. A key package leaf is made before any group is known,
    // and both arguments are ignored for it.
    if (leaf.leaf_node_source != LeafNodeSource::key_package) {
        w.opaque(group_id);
        w.u32(leaf_index.value);
    }
    // The write calls return void, so a failed encoding comes to light here, in the Result of
    // take().
    return std::move(w).take();
}

Result<void> sign_leaf_node(const Suite &suite, LeafNode &leaf, ByteView signature_private,
                            ByteView group_id, LeafIndex leaf_index) {
    MLS_TRY_ASSIGN(Bytes tbs, leaf_node_tbs(leaf, group_id, leaf_index));
    // The signature covers the leaf as it stands now; changing a covered field afterwards means
    // signing again. The label keeps a signature over one kind of structure from passing for
    // another, and verify_leaf_node must use the same one.
    MLS_TRY_ASSIGN(leaf.signature, suite.sign_with_label(signature_private, "LeafNodeTBS", tbs));
    return {};
}

// Takes an already expanded key, which spares a caller with several signatures to make from
// expanding the seed each time. The signed bytes and label are those of the overload above.
Result<void> sign_leaf_node(const Suite &suite, LeafNode &leaf, const crypto::Ed25519Signer &signer,
                            ByteView group_id, LeafIndex leaf_index) {
    MLS_TRY_ASSIGN(Bytes tbs, leaf_node_tbs(leaf, group_id, leaf_index));
    MLS_TRY_ASSIGN(leaf.signature, suite.sign_with_label(signer, "LeafNodeTBS", tbs));
    return {};
}

Result<void> verify_leaf_node(const Suite &suite, const LeafNode &leaf, ByteView group_id,
                              LeafIndex leaf_index) {
    // The signed bytes are rebuilt from the received fields, so the group id and index must be
    // those the signer used. The key is the leaf's own, which shows that its holder signed the
    // leaf.
    MLS_TRY_ASSIGN(Bytes tbs, leaf_node_tbs(leaf, group_id, leaf_index));
    return suite.verify_with_label(leaf.signature_key, "LeafNodeTBS", tbs, leaf.signature);
}

Result<Bytes> key_package_tbs(const KeyPackage &key_package) {
    Writer w;
    write_key_package_content(w, key_package);
    return std::move(w).take();
}

Result<void> sign_key_package(const Suite &suite, KeyPackage &key_package,
                              ByteView signature_private) {
    // The leaf must already carry its final signature, because the bytes built here include it.
    // Signing the leaf again with a different result would invalidate this signature.
    MLS_TRY_ASSIGN(Bytes tbs, key_package_tbs(key_package));
    MLS_TRY_ASSIGN(key_package.signature,
                   suite.sign_with_label(signature_private, "KeyPackageTBS", tbs));
    return {};
}

Result<void> sign_key_package(const Suite &suite, KeyPackage &key_package,
                              const crypto::Ed25519Signer &signer) {
    MLS_TRY_ASSIGN(Bytes tbs, key_package_tbs(key_package));
    MLS_TRY_ASSIGN(key_package.signature, suite.sign_with_label(signer, "KeyPackageTBS", tbs));
    return {};
}

Result<void> verify_key_package(const Suite &suite, const KeyPackage &key_package) {
    MLS_TRY_ASSIGN(Bytes tbs, key_package_tbs(key_package));
    // The key package has no signature key of its own; the one in its leaf serves for both
    // signatures.
    return suite.verify_with_label(key_package.leaf_node.signature_key, "KeyPackageTBS", tbs,
                                   key_package.signature);
}

Result<Bytes> group_info_tbs(const GroupInfo &group_info) {
    Writer w;
    write_group_info_content(w, group_info);
    return std::move(w).take();
}

Result<void> sign_group_info(const Suite &suite, GroupInfo &group_info,
                             ByteView signature_private) {
    // The confirmation tag has to be filled in before this call, as it is part of the signed
    // bytes.
    MLS_TRY_ASSIGN(Bytes tbs, group_info_tbs(group_info));
    MLS_TRY_ASSIGN(group_info.signature,
                   suite.sign_with_label(signature_private, "GroupInfoTBS", tbs));
    return {};
}

Result<void> verify_group_info(const Suite &suite, const GroupInfo &group_info,
                               ByteView signer_public) {
    MLS_TRY_ASSIGN(Bytes tbs, group_info_tbs(group_info));
    // Unlike the leaf and key package checks, this one gets its key from the caller, who must pass
    // the key belonging to the `signer` named in the group info.
    return suite.verify_with_label(signer_public, "GroupInfoTBS", tbs, group_info.signature);
}

} // namespace mls
