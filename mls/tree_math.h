// Index arithmetic of the array-represented, left-balanced binary tree of RFC 9420 appendix C.
// Leaves sit at even node indices (leaf i at node 2i), parents at odd ones. Trees in MLS are
// full: n_leaves is a power of two. A relation that does not exist (the parent of the root,
// the children of a leaf, any node outside the tree) is std::nullopt.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace mls {

struct NodeIndex {
    std::uint32_t value = 0;
    auto operator<=>(const NodeIndex &) const = default;
};

struct LeafIndex {
    std::uint32_t value = 0;
    auto operator<=>(const LeafIndex &) const = default;
};

inline NodeIndex to_node(LeafIndex leaf) {
    return NodeIndex{leaf.value * 2};
}
inline bool is_leaf(NodeIndex node) {
    return node.value % 2 == 0;
}
// The leaf at a node; nothing for a parent node.
std::optional<LeafIndex> to_leaf(NodeIndex node);

// The height of a node above the leaves (leaves are level 0).
std::uint32_t level(NodeIndex node);
// The number of nodes of a tree with n_leaves leaves (0 for an empty tree).
std::uint32_t node_width(std::uint32_t n_leaves);
// The root of a tree with n_leaves >= 1 leaves.
NodeIndex root(std::uint32_t n_leaves);

std::optional<NodeIndex> left(NodeIndex node);
std::optional<NodeIndex> right(NodeIndex node);
std::optional<NodeIndex> parent(NodeIndex node, std::uint32_t n_leaves);
std::optional<NodeIndex> sibling(NodeIndex node, std::uint32_t n_leaves);

// The ancestors of a node from its parent up to the root; empty for the root.
std::vector<NodeIndex> direct_path(NodeIndex node, std::uint32_t n_leaves);
// The siblings of the node and of each of its ancestors below the root, leaf to root.
std::vector<NodeIndex> copath(NodeIndex node, std::uint32_t n_leaves);
// The lowest node that is an ancestor of (or equal to) both nodes.
NodeIndex common_ancestor(NodeIndex a, NodeIndex b);

} // namespace mls
