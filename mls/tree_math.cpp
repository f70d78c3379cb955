/*
 * Computes tree relations from the bits of a node index alone, with no stored tree. The number of
 * trailing one bits is the node's level, and moving up or down changes only the bits around that
 * position. The path functions repeat parent and sibling until the root gives nothing.
 */
#include "mls/tree_math.h"

namespace mls {

std::optional<LeafIndex> to_leaf(NodeIndex node) {
    if (!is_leaf(node))
        return std::nullopt;
    return LeafIndex{node.value / 2};
}

std::uint32_t level(NodeIndex node) {
    std::uint32_t k = 0;
    while (k < 32 && ((node.value >> k) & 1) == 1)
        ++k;
    return k;
}

std::uint32_t node_width(std::uint32_t n_leaves) {
    return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1;
}

NodeIndex root(std::uint32_t n_leaves) {
    std::uint32_t w = node_width(n_leaves);
    std::uint32_t top = 1;
    // Ends at the largest power of two not above the width: 8 leaves give width 15, top 8 and root
    // 7.
    while (top <= w / 2)
        top <<= 1;
    return NodeIndex{top - 1};
}

std::optional<NodeIndex> left(NodeIndex node) {
    std::uint32_t k = level(node);
    if (k == 0)
        return std::nullopt;
    return NodeIndex{node.value ^ (1u << (k - 1))};
}

std::optional<NodeIndex> right(NodeIndex node) {
    std::uint32_t k = level(node);
    if (k == 0)
        return std::nullopt;
    // Node 3 has level 2, so 3 ^ 6 gives 5.
    return NodeIndex{node.value ^ (3u << (k - 1))};
}

std::optional<NodeIndex> parent(NodeIndex node, std::uint32_t n_leaves) {
    if (node.value >= node_width(n_leaves) || node == root(n_leaves))
        return std::nullopt;
    std::uint32_t k = level(node);
    // b tells whether the node is a right child. For node 5, k is 1 and b is 1: 5 | 2 is 7, and
    // clearing bit 2 gives 3.
    std::uint32_t b = (node.value >> (k + 1)) & 1;
    return NodeIndex{(node.value | (1u << k)) ^ (b << (k + 1))};
}

std::optional<NodeIndex> sibling(NodeIndex node, std::uint32_t n_leaves) {
    auto p = parent(node, n_leaves);
    if (!p)
        return std::nullopt;
    return node < *p ? right(*p) : left(*p);
}

std::vector<NodeIndex> direct_path(NodeIndex node, std::uint32_t n_leaves) {
    std::vector<NodeIndex> path;
    while (auto p = parent(node, n_leaves)) {
        path.push_back(*p);
        node = *p;
    }
    return path;
}

std::vector<NodeIndex> copath(NodeIndex node, std::uint32_t n_leaves) {
    std::vector<NodeIndex> path;
    while (auto s = sibling(node, n_leaves)) {
        path.push_back(*s);
        node = *parent(node, n_leaves);
    }
    return path;
}

NodeIndex common_ancestor(NodeIndex a, NodeIndex b) {
    std::uint32_t la = level(a) + 1, lb = level(b) + 1;
    if (la <= lb && (a.value >> lb) == (b.value >> lb))
        return b;
    if (lb <= la && (a.value >> la) == (b.value >> la))
        return a;
    // The nodes now differ, so k ends at 1 or more. Nodes 0 and 6 meet after three shifts, giving
    // 0 + 4 - 1 = 3.
    std::uint32_t x = a.value, y = b.value, k = 0;
    while (x != y) {
        x >>= 1;
        y >>= 1;
        ++k;
    }
    return NodeIndex{(x << k) + (1u << (k - 1)) - 1};
}

} // namespace mls
