// The ratchet tree of RFC 9420 section 7: a full, left-balanced binary tree of leaf and
// parent nodes held in array form, with resolution, filtered direct paths, tree hashes
// (section 7.8), parent hashes (section 7.9), adding, updating and removing leaves
// (section 12.1) and the checks a joiner or a member runs on a tree (sections 7.3, 7.9.2 and
// 12.4.3.1). Node hashes are cached and recomputed only along changed paths; copies of a tree
// share their unchanged nodes, hashes and key index.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "mls/messages.h"
#include "mls/suite.h"
#include "mls/tree_math.h"

namespace mls {

// A step of a filtered direct path: the parent node and its child off the path.
struct PathStep {
    NodeIndex node;
    NodeIndex copath_child;
};

class Tree {
public:
    Tree();
    // A tree holding one leaf.
    static Tree with_leaf(LeafNode leaf);
    // The tree of a ratchet_tree value (section 12.4.3.3). InvalidTree for an empty list, a
    // blank last node, a node of the wrong type for its place or a tree too large.
    static Result<Tree> from_nodes(const RatchetTree &nodes);
    // A tree of exactly `nodes` (a full width, blanks included) with the tree hashes known for
    // them (an empty hash where none is known). InvalidTree when the width is not 2n-1 or a
    // node has the wrong type for its place.
    static Result<Tree> from_stored(RatchetTree nodes, std::vector<Bytes> hashes);
    // Changes this tree as stored changes give it: the new width, then each listed node with
    // its hash (an empty hash where none is known), placed as it is. InvalidTree for a width
    // that is not 2n-1, an index outside it or a node of the wrong type for its place.
    struct StoredNode {
        std::uint32_t index = 0;
        std::optional<Node> node;
        Bytes hash;
    };
    Result<void> restore(std::uint32_t width, std::vector<StoredNode> nodes);
    // The ratchet_tree value: every node in array order, trailing blanks left out.
    RatchetTree to_nodes() const;

    // The number of leaves, a power of two (0 for the empty tree).
    std::uint32_t n_leaves() const { return n_leaves_; }
    std::uint32_t width() const { return static_cast<std::uint32_t>(nodes_.size()); }
    bool blank(NodeIndex node) const;
    // The node at an index, or nullptr when it is blank or outside the tree.
    const Node *node(NodeIndex node) const;
    // The leaf at an index, or nullptr when it is blank or outside the tree.
    const LeafNode *leaf(LeafIndex leaf) const;
    // The parent node at an index, or nullptr when it is blank, a leaf or outside the tree.
    const ParentNode *parent_node(NodeIndex node) const;
    // The HPKE public key of a non-blank node (nullptr for a blank one).
    const Bytes *encryption_key(NodeIndex node) const;
    // The non-blank leaves in index order.
    std::vector<LeafIndex> members() const;

    // The resolution of a node (section 4.1.1), leaving out the leaves in `exclude`.
    std::vector<NodeIndex> resolution(NodeIndex node,
                                      const std::vector<LeafIndex> &exclude = {}) const;
    // The filtered direct path of a leaf (section 4.1.2), leaf to root.
    std::vector<PathStep> filtered_direct_path(LeafIndex leaf) const;

    // The tree hash of the root, or of one node. The empty tree has no hash (BadSize).
    Result<Bytes> root_hash(const Suite &suite) const;
    Result<Bytes> node_hash(const Suite &suite, NodeIndex node) const;
    // The cached tree hash of a node; empty when it is not known.
    Bytes cached_hash(NodeIndex node) const;
    // The tree hash of a node with the leaves of `blanked` taken out (section 7.9).
    Result<Bytes> original_tree_hash(const Suite &suite, NodeIndex node,
                                     const std::vector<std::uint32_t> &blanked) const;
    // The parent hash of a parent node P with copath child S (section 7.9).
    Result<Bytes> parent_hash(const Suite &suite, NodeIndex p, NodeIndex s) const;

    // The nodes whose value or cached hash differs from `base` (by identity: a copy of a tree
    // shares its unchanged nodes), and every node past the end of `base`.
    std::vector<NodeIndex> changed_since(const Tree &base) const;

    // Adds a leaf at the leftmost blank place, extending the tree when there is none, and
    // records it as unmerged above it (section 12.1.1). Returns its index.
    LeafIndex add_leaf(LeafNode leaf);
    // Replaces a leaf and blanks its direct path (section 12.1.2).
    void update_leaf(LeafIndex leaf, LeafNode node);
    // Blanks a leaf and its direct path, then truncates the tree (section 12.1.3).
    void remove_leaf(LeafIndex leaf);
    // Sets one node as it is (for merging an update path).
    void set_node(NodeIndex node, std::optional<Node> value);
    // Blanks every node on a leaf's direct path.
    void blank_path(LeafIndex leaf);
    // Grows the tree until it has at least n leaves.
    void extend_to(std::uint32_t n_leaves);

    // Checks that every non-blank parent node is parent-hash valid (section 7.9.2); InvalidTree
    // otherwise.
    Result<void> verify_parent_hashes(const Suite &suite) const;
    // The structural checks of section 12.4.3.1 other than parent hashes and leaves: unmerged
    // leaves that are non-blank descendants, also listed on every non-blank node between, and
    // encryption keys that appear in one node only. InvalidTree otherwise.
    Result<void> verify_structure() const;

    bool operator==(const Tree &other) const;

    // Where keys were placed in this tree and its copies, by key; shared between copies, only
    // ever added to. A lookup checks each candidate against the tree that asks.
    struct KeyIndex;

private:
    friend class TreeFacts;
    using Slot = std::shared_ptr<const Node>;
    struct Hash {
        std::array<std::uint8_t, 32> bytes{};
        bool known = false;
    };
    void place(NodeIndex node, Slot value);
    void count_leaf(const LeafNode &leaf, int delta);
    void touch(NodeIndex node);
    void truncate();
    Result<Bytes> hash_of(const Suite &suite, NodeIndex node,
                          const std::vector<std::uint32_t> *blanked) const;
    std::uint32_t n_leaves_ = 0;
    // Nodes are immutable once placed, so copies of a tree share them.
    std::vector<Slot> nodes_;
    mutable std::vector<Hash> hashes_; // cached tree hashes
    std::shared_ptr<KeyIndex> index_;
    std::map<CredentialType, std::uint32_t> supported_; // how many members list each type
    std::map<CredentialType, std::uint32_t> in_use_;
    std::uint32_t members_ = 0;
};

// What leaf node validation needs to know about the members of a tree, answered from the
// tree's key index so that checking one leaf does not walk the whole tree. It borrows the
// tree, which must outlive it, and follows the tree's later changes.
class TreeFacts {
public:
    explicit TreeFacts(const Tree &tree) : tree_(&tree) {}
    // The node holding an encryption key, or the leaf holding a signature key.
    std::optional<NodeIndex> encryption_key_at(const Bytes &key) const;
    std::optional<LeafIndex> signature_key_at(const Bytes &key) const;
    // Whether every member lists a credential type, and the types the members use.
    bool all_support(CredentialType type) const;
    const std::map<CredentialType, std::uint32_t> &in_use() const { return tree_->in_use_; }

private:
    const Tree *tree_;
};

// Leaf node validation of section 7.3 for a leaf at `index` of a group: signature (with the
// group id for the update and commit sources), source, capabilities against the group's
// required capabilities and extensions, credential types against the other members, and
// unique keys (a key found at `index` itself is the one being replaced). `now` in seconds
// since 1970 checks the lifetime of a key_package leaf when given. Fails with
// InvalidLeafNode or BadSignature.
Result<void> validate_leaf_node(const Suite &suite, const LeafNode &leaf, LeafNodeSource source,
                                const GroupContext &context, const TreeFacts &facts,
                                LeafIndex index, std::optional<std::uint64_t> now);

// The full check of a tree a joiner receives (section 12.4.3.1): its hash against
// context.tree_hash, parent hashes, structure and every leaf (without lifetimes), the leaves
// spread over worker threads. Fails with InvalidTree, InvalidLeafNode or BadSignature; with
// several bad leaves, the lowest one's failure.
Result<void> validate_tree(const Suite &suite, const Tree &tree, const GroupContext &context);

// How many threads the checks of a large tree may use: 0 (the default) for one per core, 1
// for the calling thread alone.
void set_worker_threads(unsigned n);

// Whether the capabilities support an extension, proposal or credential type; the default
// types of RFC 9420 section 7.2 are always supported.
bool supports_extension(const Capabilities &caps, ExtensionType type);
bool supports_proposal(const Capabilities &caps, ProposalType type);
bool supports_credential(const Capabilities &caps, CredentialType type);

// The required_capabilities extension of a list, when there is one.
Result<std::optional<RequiredCapabilities>> required_capabilities(const std::vector<Extension> &e);

} // namespace mls
