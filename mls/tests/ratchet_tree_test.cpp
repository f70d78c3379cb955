/*
 * Checks the ratchet tree against MLS test vectors, against hand-damaged copies of a good tree,
 * and by growing and shrinking a small one. In the vector tests, hex from JSON is decoded to a
 * node list, turned into a Tree, then changed or validated and compared through its encoded nodes,
 * resolutions and hashes. Bad input can be refused at two stages: Tree::from_nodes rejects a
 * malformed layout, and validate_tree rejects well-formed nodes whose contents do not fit
 * together. Vector cases for suites other than 1 are skipped.
 */
#include "mls/ratchet_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hexs;
using test::jhex;

// Uses EXPECT because a fatal ASSERT returns without a value, which a function returning a Tree
// does not allow. If decoding fails, the empty node list goes on to from_nodes, which refuses it,
// so the caller gets a default Tree and the test is already marked as failed.
Tree tree_of(const nlohmann::json &j) {
    auto nodes = decode<RatchetTree>(jhex(j));
    EXPECT_TRUE(nodes) << nodes.error().message();
    auto tree = Tree::from_nodes(nodes.value_or(RatchetTree{}));
    EXPECT_TRUE(tree) << tree.error().message();
    return tree.value_or(Tree{});
}

TEST(RatchetTree, TreeOperationVectors) {
    MLS_LOAD_VECTORS(cases, "tree-operations.json");
    auto suite = Suite::make(1).value();
    int n = 0;
    for (const auto &c : cases) {
        if (test::num(c["cipher_suite"]) != 1)
            continue;
        SCOPED_TRACE("case " + std::to_string(n++));
        Tree tree = tree_of(c["tree_before"]);
        // Hashing before the change matters: any hash the tree keeps from here on must be
        // refreshed by the operation, or the comparisons further down fail.
        EXPECT_EQ(hexs(tree.root_hash(suite).value()), c["tree_hash_before"].get<std::string>());
        auto proposal = decode<Proposal>(jhex(c["proposal"]));
        ASSERT_TRUE(proposal) << proposal.error().message();
        LeafIndex sender{static_cast<std::uint32_t>(test::num(c["proposal_sender"]))};
        // An Add finds its own place and a Remove carries its target index in the proposal, so the
        // sender index is needed just for an Update, which replaces the sender's own leaf.
        if (auto *add = std::get_if<Add>(&proposal->value))
            tree.add_leaf(add->key_package.leaf_node);
        else if (auto *upd = std::get_if<Update>(&proposal->value))
            tree.update_leaf(sender, upd->leaf_node);
        else if (auto *rem = std::get_if<Remove>(&proposal->value))
            tree.remove_leaf(LeafIndex{rem->removed});
        else
            FAIL() << "unexpected proposal type";
        // Comparing the encoding covers blanks, unmerged leaves and the length of the node list,
        // not just the leaf that was touched.
        EXPECT_EQ(hexs(encode(tree.to_nodes()).value()), c["tree_after"].get<std::string>());
        EXPECT_EQ(hexs(tree.root_hash(suite).value()), c["tree_hash_after"].get<std::string>());
        // The cached hashes agree with a tree built afresh from the same nodes.
        Tree fresh = Tree::from_nodes(tree.to_nodes()).value();
        EXPECT_EQ(fresh.root_hash(suite).value(), tree.root_hash(suite).value());
    }
    // Without this, a vector file with no suite 1 cases would skip the whole loop and still pass.
    EXPECT_GT(n, 0);
}

TEST(RatchetTree, TreeValidationVectors) {
    MLS_LOAD_VECTORS(cases, "tree-validation.json");
    auto suite = Suite::make(1).value();
    int n = 0;
    for (const auto &c : cases) {
        if (test::num(c["cipher_suite"]) != 1)
            continue;
        SCOPED_TRACE("case " + std::to_string(n++));
        Tree tree = tree_of(c["tree"]);
        const auto &res = c["resolutions"];
        const auto &hashes = c["tree_hashes"];
        // Both arrays are read by node index, so they need one entry per node, parents and blanks
        // included. The fatal size checks also keep the loop below from indexing past their end.
        ASSERT_EQ(res.size(), tree.width());
        ASSERT_EQ(hashes.size(), tree.width());
        for (std::uint32_t i = 0; i < tree.width(); ++i) {
            std::vector<std::uint32_t> got;
            for (NodeIndex r : tree.resolution(NodeIndex{i}))
                got.push_back(r.value);
            // This compares vectors, so the order of the nodes in a resolution counts as well as
            // which nodes are in it.
            EXPECT_EQ(got, res[i].get<std::vector<std::uint32_t>>()) << "node " << i;
            EXPECT_EQ(hexs(tree.node_hash(suite, NodeIndex{i}).value()),
                      hashes[i].get<std::string>())
                << "node " << i;
        }
        // The context takes its tree hash from the tree itself, so the hash comparison in
        // validate_tree holds and the result depends on the other checks.
        GroupContext context{mls10, 1, jhex(c["group_id"]), 0, tree.root_hash(suite).value(),
                             {},    {}};
        auto valid = validate_tree(suite, tree, context);
        EXPECT_TRUE(valid) << valid.error().message();
    }
    EXPECT_GT(n, 0);
}

// Trees from the validation vectors, broken in ways a joiner must notice.
TEST(RatchetTree, ValidationRefusesDamagedTrees) {
    MLS_LOAD_VECTORS(cases, "tree-validation.json");
    auto suite = Suite::make(1).value();
    // A case with parent nodes and unmerged leaves: the "unmerged leaves" tree.
    const nlohmann::json *chosen = nullptr;
    for (const auto &c : cases) {
        if (test::num(c["cipher_suite"]) != 1)
            continue;
        Tree t = tree_of(c["tree"]);
        // Parents sit at odd node indices, hence the start at 1 and the step of 2. The search does
        // not stop at a hit, so the last matching case is the one used.
        for (std::uint32_t i = 1; i < t.width(); i += 2)
            if (auto *p = t.parent_node(NodeIndex{i}); p && !p->unmerged_leaves.empty())
                chosen = &c;
    }
    ASSERT_NE(chosen, nullptr);
    Tree good = tree_of((*chosen)["tree"]);
    Bytes group_id = jhex((*chosen)["group_id"]);
    // The tree hash is computed anew from whatever tree is passed in. A damaged tree thus agrees
    // with its context, and its refusal cannot be put down to a mere tree hash mismatch.
    auto check = [&](const Tree &t) {
        GroupContext context{mls10, 1, group_id, 0, t.root_hash(suite).value(), {}, {}};
        return validate_tree(suite, t, context);
    };
    // The undamaged tree has to pass first, otherwise the refusals below would prove nothing about
    // the damage.
    ASSERT_TRUE(check(good));

    struct Damage {
        const char *what;
        std::function<void(RatchetTree &)> apply;
        Error::Kind kind;
    };
    // Returns a reference into the node list, so an edit through it changes the list directly. It
    // picks the first parent that has unmerged leaves; the chosen case has one, so the throw is
    // there to end the function on the other path.
    auto first_parent = [](RatchetTree &nodes) -> ParentNode & {
        for (std::size_t i = 1; i < nodes.size(); i += 2)
            if (nodes[i] && !std::get<ParentNode>(nodes[i]->value).unmerged_leaves.empty())
                return std::get<ParentNode>(nodes[i]->value);
        throw std::logic_error("no parent");
    };
    // Each entry makes one small edit. Flipping a bit with ^= 1 is certain to change the byte, and
    // copying node 0 to node 2 makes leaf 1 a duplicate of leaf 0, since leaves sit at even
    // indices.
    std::vector<Damage> damages = {
        {"parent key changed", [&](RatchetTree &n) { first_parent(n).encryption_key[0] ^= 1; },
         Error::Kind::InvalidTree},
        {"unmerged leaf dropped", [&](RatchetTree &n) { first_parent(n).unmerged_leaves.clear(); },
         Error::Kind::InvalidTree},
        {"unmerged leaf outside",
         [&](RatchetTree &n) { first_parent(n).unmerged_leaves.push_back(1000); },
         Error::Kind::InvalidTree},
        // A changed leaf also changes the sibling tree hashes its parents were signed over.
        {"leaf signature broken",
         [&](RatchetTree &n) { std::get<LeafNode>(n[0]->value).signature[3] ^= 1; },
         Error::Kind::InvalidTree},
        {"leaf credential changed",
         [&](RatchetTree &n) { std::get<LeafNode>(n[0]->value).credential.identity.push_back(1); },
         Error::Kind::InvalidTree},
        {"duplicate leaf", [&](RatchetTree &n) { n[2] = n[0]; }, Error::Kind::InvalidTree},
    };
    for (const auto &d : damages) {
        SCOPED_TRACE(d.what);
        // Each round starts from a new node list of the good tree, so damage from one entry does
        // not carry over to the next.
        RatchetTree nodes = good.to_nodes();
        d.apply(nodes);
        auto t = Tree::from_nodes(nodes);
        // The layout is still acceptable after the edit, which shows that the refusal below comes
        // from validate_tree and not from from_nodes.
        ASSERT_TRUE(t);
        auto r = check(*t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, d.kind) << r.error().message();
    }
    // A tree hash that is not the context's is refused too.
    GroupContext wrong{mls10, 1, group_id, 0, Bytes(32, 0), {}, {}};
    EXPECT_EQ(validate_tree(suite, good, wrong).error().kind, Error::Kind::InvalidTree);
}

TEST(RatchetTree, MalformedNodeListsAreRefused) {
    LeafNode leaf;
    leaf.encryption_key = Bytes(32, 1);
    ParentNode parent;
    parent.encryption_key = Bytes(32, 2);
    struct Case {
        const char *what;
        RatchetTree nodes;
    };
    // Position decides the expected type: even indices hold leaves and odd ones parents. The third
    // list puts a parent at index 0, and the fourth has the right length of 3 but a leaf at index
    // 1.
    std::vector<Case> cases = {
        {"empty", {}},
        {"blank last", {Node{leaf}, std::nullopt}},
        {"parent at a leaf place", {Node{parent}}},
        {"leaf at a parent place", {Node{leaf}, Node{leaf}, Node{leaf}}},
    };
    for (const auto &c : cases) {
        auto t = Tree::from_nodes(c.nodes);
        ASSERT_FALSE(t) << c.what;
        EXPECT_EQ(t.error().kind, Error::Kind::InvalidTree) << c.what;
    }
}

// Follows the leaf count through 1, 2, 4, 2 and 1: it doubles when a new leaf does not fit and
// halves once the right half is blank.
TEST(RatchetTree, AddRemoveExtendsAndTruncates) {
    auto suite = Suite::make(1).value();
    auto leaf = [](std::uint8_t k) {
        LeafNode l;
        l.encryption_key = Bytes(32, k);
        l.signature_key = Bytes(32, k);
        return l;
    };
    Tree t = Tree::with_leaf(leaf(1));
    EXPECT_EQ(t.add_leaf(leaf(2)).value, 1u);
    EXPECT_EQ(t.add_leaf(leaf(3)).value, 2u);
    // Three leaves do not fit in a tree of two, so the count goes to 4 and leaf 3 stays blank.
    EXPECT_EQ(t.n_leaves(), 4u);
    t.remove_leaf(LeafIndex{1});
    EXPECT_EQ(t.add_leaf(leaf(4)).value, 1u); // leftmost blank first
    t.remove_leaf(LeafIndex{2});
    // With leaf 2 gone, leaves 2 and 3 are both blank, so the right half is cut off.
    EXPECT_EQ(t.n_leaves(), 2u);
    t.remove_leaf(LeafIndex{1});
    EXPECT_EQ(t.n_leaves(), 1u);
    EXPECT_EQ(t.members().size(), 1u);
    Tree fresh = Tree::from_nodes(t.to_nodes()).value();
    EXPECT_EQ(fresh.root_hash(suite).value(), t.root_hash(suite).value());
}

} // namespace
} // namespace mls
