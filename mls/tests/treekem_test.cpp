/*
 * Runs the TreeKEM path code against the interoperability vectors and against itself. For each
 * vector path, every other member merges it, decrypts its path secret and must reach the listed
 * commit secret. The same sender then creates a path of its own, which the others must merge to
 * the same root hash and decrypt to the same commit secret. A second test damages a valid path in
 * several ways and expects the merge to refuse it. Merging and decrypting change their arguments,
 * so each run works on copies of the tree and keys.
 */
#include "mls/treekem.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hexs;
using test::jhex;

// One member of a vector case: its place in the tree, the private keys it decrypts with, and the
// signature key needed when it acts as sender.
struct Member {
    LeafIndex index;
    TreePrivate keys;
    Secret signature_private;
};

TEST(TreeKem, TreeKemVectors) {
    MLS_LOAD_VECTORS(cases, "treekem.json");
    auto suite = Suite::make(1).value();
    int n = 0;
    for (const auto &c : cases) {
        if (test::num(c["cipher_suite"]) != 1)
            continue;
        SCOPED_TRACE("case " + std::to_string(n++));
        auto nodes = decode<RatchetTree>(jhex(c["ratchet_tree"]));
        ASSERT_TRUE(nodes);
        Tree tree = Tree::from_nodes(*nodes).value();
        // The tree hash stays empty here because it depends on the path: the received-path check
        // fills it in after the merge, and create_update_path sets it itself.
        GroupContext base{mls10,
                          1,
                          jhex(c["group_id"]),
                          test::num(c["epoch"]),
                          {},
                          jhex(c["confirmed_transcript_hash"]),
                          {}};

        std::vector<Member> members;
        for (const auto &lp : c["leaves_private"]) {
            Member m;
            m.index = LeafIndex{static_cast<std::uint32_t>(test::num(lp["index"]))};
            m.keys.leaf_private = crypto::to_secret(jhex(lp["encryption_priv"]));
            m.signature_private = crypto::to_secret(jhex(lp["signature_priv"]));
            for (const auto &ps : lp["path_secrets"]) {
                auto node = static_cast<std::uint32_t>(test::num(ps["node"]));
                // The vector lists path secrets, not keys, so the pair is derived and its public
                // half compared with the tree before the private half is kept.
                auto kp = path_key_pair(suite, jhex(ps["path_secret"])).value();
                ASSERT_NE(tree.encryption_key(NodeIndex{node}), nullptr);
                EXPECT_EQ(*tree.encryption_key(NodeIndex{node}), kp.public_key);
                m.keys.nodes[node] = std::move(kp.private_key);
            }
            members.push_back(std::move(m));
        }

        for (const auto &up : c["update_paths"]) {
            LeafIndex sender{static_cast<std::uint32_t>(test::num(up["sender"]))};
            SCOPED_TRACE("sender " + std::to_string(sender.value));
            auto path = decode<UpdatePath>(jhex(up["update_path"]));
            ASSERT_TRUE(path) << path.error().message();

            // Each update path of a case starts from the same original tree, so they must not
            // build on one another.
            Tree after = tree;
            auto merged = merge_update_path(suite, after, sender, *path, {});
            ASSERT_TRUE(merged) << merged.error().message();
            EXPECT_EQ(hexs(after.root_hash(suite).value()),
                      up["tree_hash_after"].get<std::string>());
            GroupContext context = base;
            // The ciphertexts are bound to the encoded context, so decryption needs the tree hash
            // from after the merge.
            context.tree_hash = after.root_hash(suite).value();

            for (const auto &m : members) {
                if (m.index == sender)
                    continue;
                // decrypt_update_path stores new node keys in its argument; the copy leaves the
                // member's original keys for the next path.
                TreePrivate keys = m.keys;
                auto commit =
                    decrypt_update_path(suite, after, sender, *path, m.index, keys, context, {});
                ASSERT_TRUE(commit) << commit.error().message();
                EXPECT_EQ(hexs(*commit), up["commit_secret"].get<std::string>());
                const auto &expected = up["path_secrets"][m.index.value];
                ASSERT_FALSE(expected.is_null());
                // The lowest common ancestor is the first node whose secret the receiver learns,
                // so its stored private key must be the one the vector's path secret gives.
                NodeIndex lca = common_ancestor(to_node(m.index), to_node(sender));
                auto kp = path_key_pair(suite, jhex(expected)).value();
                EXPECT_EQ(hexs(keys.nodes.at(lca.value)), hexs(kp.private_key));
            }

            // A path of our own from the same sender reaches every other member.
            Member *me = nullptr;
            for (auto &m : members)
                if (m.index == sender)
                    me = &m;
            ASSERT_NE(me, nullptr);
            Tree mine = tree;
            auto created = create_update_path(suite, mine, sender, *tree.leaf(sender),
                                              me->signature_private, base, {});
            ASSERT_TRUE(created) << created.error().message();
            EXPECT_TRUE(mine.verify_parent_hashes(suite));
            for (const auto &m : members) {
                if (m.index == sender)
                    continue;
                Tree theirs = tree;
                ASSERT_TRUE(merge_update_path(suite, theirs, sender, created->path, {}));
                EXPECT_EQ(theirs.root_hash(suite).value(), mine.root_hash(suite).value());
                TreePrivate keys = m.keys;
                // Uses the context returned with the path, since it carries the tree hash the
                // sender encrypted under.
                auto commit = decrypt_update_path(suite, theirs, sender, created->path, m.index,
                                                  keys, created->context, {});
                ASSERT_TRUE(commit) << commit.error().message();
                EXPECT_EQ(*commit, created->commit_secret);
            }
        }
    }
    // Guards against passing without having run a single case of this suite.
    EXPECT_GT(n, 0);
}

// A path whose shape, keys or parent hash is off is refused before anything is decrypted.
TEST(TreeKem, DamagedPathsAreRefused) {
    MLS_LOAD_VECTORS(cases, "treekem.json");
    const auto &c = cases[0];
    auto tree = Tree::from_nodes(decode<RatchetTree>(jhex(c["ratchet_tree"])).value()).value();
    auto suite = Suite::make(1).value();
    const auto &up = c["update_paths"][0];
    LeafIndex sender{static_cast<std::uint32_t>(test::num(up["sender"]))};
    UpdatePath good = decode<UpdatePath>(jhex(up["update_path"])).value();
    // The damage functions index the first and last path node, so an empty path would be out of
    // range.
    ASSERT_FALSE(good.nodes.empty());

    struct Case {
        const char *what;
        std::function<void(UpdatePath &)> damage;
    };
    // The first two fail the node and ciphertext counts. The changed node key still has the right
    // size but alters the parent hash chain, so it fails at the leaf's parent hash, as the altered
    // hash itself does. The reused leaf key is caught as a duplicate within the path.
    std::vector<Case> damages = {
        {"node missing", [](UpdatePath &p) { p.nodes.pop_back(); }},
        {"ciphertext missing", [](UpdatePath &p) { p.nodes[0].encrypted_path_secret.pop_back(); }},
        {"node key changed", [](UpdatePath &p) { p.nodes.back().encryption_key[5] ^= 1; }},
        {"leaf parent hash changed", [](UpdatePath &p) { p.leaf_node.parent_hash[0] ^= 1; }},
        {"leaf key reused",
         [](UpdatePath &p) { p.leaf_node.encryption_key = p.nodes[0].encryption_key; }},
    };
    for (const auto &d : damages) {
        UpdatePath path = good;
        d.damage(path);
        // A refused merge may already have changed the tree, so each case gets its own copy.
        Tree t = tree;
        auto r = merge_update_path(suite, t, sender, path, {});
        ASSERT_FALSE(r) << d.what;
        EXPECT_EQ(r.error().kind, Error::Kind::InvalidCommit) << d.what;
    }
}

} // namespace
} // namespace mls
