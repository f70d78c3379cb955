// TreeKEM of RFC 9420 sections 7.4 to 7.6 and 7.9: making an UpdatePath for a member's
// filtered direct path, merging a received one into the tree with its parent-hash check, and
// decrypting the path secret that reaches this member.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "mls/ratchet_tree.h"

namespace mls {

// The private keys of a member's view of the tree: its leaf's HPKE key and the keys of the
// parent nodes it knows, by node index.
struct TreePrivate {
    Secret leaf_private;
    std::map<std::uint32_t, Secret> nodes;
};

// The node HPKE key pair of a path secret: KEM.DeriveKeyPair(DeriveSecret(path_secret, "node")).
Result<HpkeKeyPair> path_key_pair(const Suite &suite, ByteView path_secret);

// Drops the node keys of blank nodes and of nodes outside the tree.
void prune_private(TreePrivate &keys, const Tree &tree);

struct CreatedPath {
    UpdatePath path;
    Secret commit_secret;
    std::map<std::uint32_t, Secret> path_secrets; // by node index of the filtered direct path
    TreePrivate keys;                             // the sender's new leaf and path keys
    GroupContext context;                         // the provisional context that was used
};

// Replaces the sender's leaf and direct path in `tree` with fresh keys and returns the
// UpdatePath (section 7.5). The new leaf takes credential, capabilities and extensions from
// `leaf` and is signed with `signature_private`. `context` is the provisional group context;
// its tree hash is set here. Path secrets are not encrypted to `joiners`. HPKE and signing
// errors pass through; after a failure the tree may be partly changed, so callers work on a
// copy they drop.
Result<CreatedPath> create_update_path(const Suite &suite, Tree &tree, LeafIndex sender,
                                       const LeafNode &leaf, ByteView signature_private,
                                       GroupContext context, const std::vector<LeafIndex> &joiners);

// Checks a received UpdatePath against the sender's filtered direct path (one node each,
// one ciphertext per resolution node not in `joiners`), checks that none of its keys is in
// the tree already (the sender's current leaf aside) and that the leaf's parent hash is the one the
// path gives, then merges it into `tree`. InvalidCommit when any check fails (the tree may then be
// partly changed).
Result<void> merge_update_path(const Suite &suite, Tree &tree, LeafIndex sender,
                               const UpdatePath &path, const std::vector<LeafIndex> &joiners);

// After merge_update_path: decrypts the path secret meant for `receiver` with `keys`, derives
// the keys of the nodes above it, checks them against the path's public keys, stores them in
// `keys` and returns the commit secret. `context` is the provisional group context.
// MissingSecret when no key of this member can open the path, InvalidCommit when a derived
// key does not match, DecryptFailed when HPKE fails.
Result<Secret> decrypt_update_path(const Suite &suite, const Tree &tree, LeafIndex sender,
                                   const UpdatePath &path, LeafIndex receiver, TreePrivate &keys,
                                   const GroupContext &context,
                                   const std::vector<LeafIndex> &joiners);

// A joiner's keys from the path secret of `start` (the lowest common ancestor with the
// committer): the key of that node and of every non-blank ancestor, each checked against the
// tree. InvalidWelcome when a key does not match.
Result<void> join_path_keys(const Suite &suite, const Tree &tree, NodeIndex start,
                            ByteView path_secret, TreePrivate &keys);

} // namespace mls
