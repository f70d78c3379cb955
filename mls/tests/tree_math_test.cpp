/*
 * Checks the tree index arithmetic in two ways. The first test walks each node of every tree size
 * in the vector file and compares left, right, parent and sibling with the listed values, a JSON
 * null standing for a relation that does not exist. The second uses hand-picked nodes for the
 * path, ancestor and leaf conversions the vectors do not cover.
 */
#include "mls/tree_math.h"

#include <gtest/gtest.h>

#include "mls/tests/vectors.h"

namespace mls {
namespace {

std::optional<std::uint32_t> value(std::optional<NodeIndex> n) {
    return n ? std::optional<std::uint32_t>(n->value) : std::nullopt;
}

std::optional<std::uint32_t> expected(const nlohmann::json &j) {
    return j.is_null() ? std::nullopt : std::optional<std::uint32_t>(j.get<std::uint32_t>());
}

TEST(TreeMath, MatchesVectors) {
    MLS_LOAD_VECTORS(cases, "tree-math.json");
    ASSERT_FALSE(cases.empty());
    for (const auto &c : cases) {
        auto n = static_cast<std::uint32_t>(test::num(c["n_leaves"]));
        SCOPED_TRACE("n_leaves " + std::to_string(n));
        // Fatal on mismatch, because the loop below uses node_width(n) to index the vector's
        // arrays.
        ASSERT_EQ(node_width(n), test::num(c["n_nodes"]));
        EXPECT_EQ(root(n).value, test::num(c["root"]));
        for (std::uint32_t i = 0; i < node_width(n); ++i) {
            NodeIndex x{i};
            EXPECT_EQ(value(left(x)), expected(c["left"][i])) << i;
            EXPECT_EQ(value(right(x)), expected(c["right"][i])) << i;
            EXPECT_EQ(value(parent(x, n)), expected(c["parent"][i])) << i;
            EXPECT_EQ(value(sibling(x, n)), expected(c["sibling"][i])) << i;
        }
    }
}

TEST(TreeMath, PathsAndCommonAncestors) {
    // The eight-leaf tree of RFC 9420 appendix C.
    auto ids = [](const std::vector<NodeIndex> &v) {
        std::vector<std::uint32_t> out;
        for (auto n : v)
            out.push_back(n.value);
        return out;
    };
    // Node 4 is leaf 2: its parents are 5, 3 and the root 7, and the copath takes the other child
    // of each, 6, 1 and 11.
    EXPECT_EQ(ids(direct_path(NodeIndex{4}, 8)), (std::vector<std::uint32_t>{5, 3, 7}));
    EXPECT_EQ(ids(copath(NodeIndex{4}, 8)), (std::vector<std::uint32_t>{6, 1, 11}));
    EXPECT_TRUE(direct_path(NodeIndex{7}, 8).empty());
    EXPECT_TRUE(copath(NodeIndex{0}, 1).empty());
    EXPECT_EQ(common_ancestor(NodeIndex{0}, NodeIndex{6}).value, 3u);
    EXPECT_EQ(common_ancestor(NodeIndex{8}, NodeIndex{14}).value, 11u);
    EXPECT_EQ(common_ancestor(NodeIndex{2}, NodeIndex{12}).value, 7u);
    // A node counts as its own ancestor, so a parent and its child give the parent.
    EXPECT_EQ(common_ancestor(NodeIndex{5}, NodeIndex{4}).value, 5u);
    EXPECT_EQ(common_ancestor(NodeIndex{6}, NodeIndex{6}).value, 6u);
    EXPECT_FALSE(parent(NodeIndex{15}, 8)); // outside the tree
    EXPECT_EQ(to_leaf(NodeIndex{6})->value, 3u);
    EXPECT_FALSE(to_leaf(NodeIndex{5}));
}

} // namespace
} // namespace mls
