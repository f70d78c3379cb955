/*
 * Creates, merges and opens the key updates a committer sends along its filtered direct path. A
 * chain of path secrets runs from the lowest path node to the top; each secret gives that node's
 * key pair and the next secret, and the one past the top is the commit secret. The sender encrypts
 * each secret to the resolution of the copath child, so a receiver opens one ciphertext and
 * derives the rest upwards. Both sides set the public nodes through the same helper, which makes
 * their trees and parent hashes agree. A receiver must merge the path before decrypting, because
 * the context it decrypts with carries the new tree hash.
 */
#include "mls/treekem.h"

#include <algorithm>
#include <set>
#include <string>

namespace mls {

namespace {

// Sets the path nodes (keys given, unmerged leaves cleared) from the root down, filling in
// each node's parent hash, and blanks the direct path nodes left out of the filtered path.
// Returns the parent hash the sender's leaf must carry.
Result<Bytes> set_path_nodes(const Suite &suite, Tree &tree, LeafIndex sender,
                             const std::vector<PathStep> &steps,
                             const std::vector<const Bytes *> &keys) {
    tree.blank_path(sender);
    Bytes above;
    // Root first, because each node carries the parent hash computed from the node above it. The
    // topmost path node gets an empty parent hash, and with no steps at all the leaf's is empty
    // too.
    for (std::size_t i = steps.size(); i-- > 0;) {
        ParentNode p;
        p.encryption_key = *keys[i];
        p.parent_hash = above;
        tree.set_node(steps[i].node, Node{std::move(p)});
        MLS_TRY_ASSIGN(above, tree.parent_hash(suite, steps[i].node, steps[i].copath_child));
    }
    return above;
}

// The derivation runs one way, so a member given the secret of one node can compute those above it
// but not those below.
Result<Secret> next_path_secret(const Suite &suite, ByteView secret) {
    return suite.derive_secret(secret, "path");
}

} // namespace

// The separate "node" label keeps key pairs apart from the chain: knowing a node's private key
// does not reveal the next path secret.
Result<HpkeKeyPair> path_key_pair(const Suite &suite, ByteView path_secret) {
    MLS_TRY_ASSIGN(Secret node_secret, suite.derive_secret(path_secret, "node"));
    return suite.derive_key_pair(node_secret);
}

void prune_private(TreePrivate &keys, const Tree &tree) {
    std::erase_if(keys.nodes, [&](const auto &entry) {
        // The width test comes first, so only indices inside the tree are looked up.
        return entry.first >= tree.width() || tree.blank(NodeIndex{entry.first});
    });
}

Result<CreatedPath> create_update_path(const Suite &suite, Tree &tree, LeafIndex sender,
                                       const LeafNode &leaf, ByteView signature_private,
                                       GroupContext context,
                                       const std::vector<LeafIndex> &joiners) {
    CreatedPath out;
    std::vector<PathStep> steps = tree.filtered_direct_path(sender);
    HpkeKeyPair leaf_keys = suite.generate_key_pair();
    out.keys.leaf_private = std::move(leaf_keys.private_key);

    std::vector<Secret> secrets;
    std::vector<Bytes> publics;
    // Only the lowest path node uses a random secret; the others are derived from it. With an
    // empty filtered path, the commit secret is derived straight from this one.
    Secret secret = crypto::random_secret(suite.hash_size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) {
            MLS_TRY_ASSIGN(secret, next_path_secret(suite, secret));
        }
        MLS_TRY_ASSIGN(HpkeKeyPair kp, path_key_pair(suite, secret));
        out.keys.nodes[steps[i].node.value] = std::move(kp.private_key);
        publics.push_back(std::move(kp.public_key));
        out.path_secrets[steps[i].node.value] = secret;
        secrets.push_back(secret);
    }
    MLS_TRY_ASSIGN(out.commit_secret, next_path_secret(suite, secret));

    // The pointers are taken only once publics is complete, since growing it would move the
    // elements.
    std::vector<const Bytes *> keys;
    for (const auto &p : publics)
        keys.push_back(&p);
    MLS_TRY_ASSIGN(Bytes leaf_parent_hash, set_path_nodes(suite, tree, sender, steps, keys));

    LeafNode fresh = leaf;
    fresh.encryption_key = leaf_keys.public_key;
    fresh.leaf_node_source = LeafNodeSource::commit;
    // Must be set before signing, because the leaf's signature covers its parent hash.
    fresh.parent_hash = std::move(leaf_parent_hash);
    fresh.lifetime = {};
    MLS_TRY(sign_leaf_node(suite, fresh, signature_private, context.group_id, sender));
    tree.set_node(to_node(sender), Node{fresh});

    // The tree hash needs the path nodes and the signed leaf in place, and the encryption below
    // needs the finished context. Moving any of these steps would give receivers a different
    // context.
    MLS_TRY_ASSIGN(context.tree_hash, tree.root_hash(suite));
    MLS_TRY_ASSIGN(Bytes context_bytes, encode(context));
    out.path.leaf_node = std::move(fresh);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        UpdatePathNode node;
        node.encryption_key = publics[i];
        // The ciphertexts follow the order of the resolution; decrypt_update_path relies on this
        // to pick its slot.
        for (NodeIndex r : tree.resolution(steps[i].copath_child, joiners)) {
            MLS_TRY_ASSIGN(HpkeCiphertext ct,
                           suite.encrypt_with_label(*tree.encryption_key(r), "UpdatePathNode",
                                                    context_bytes, secrets[i]));
            node.encrypted_path_secret.push_back(std::move(ct));
        }
        out.path.nodes.push_back(std::move(node));
    }
    out.context = std::move(context);
    return out;
}

Result<void> merge_update_path(const Suite &suite, Tree &tree, LeafIndex sender,
                               const UpdatePath &path, const std::vector<LeafIndex> &joiners) {
    if (!tree.leaf(sender))
        return invalid_commit("the committer's leaf is blank");
    std::vector<PathStep> steps = tree.filtered_direct_path(sender);
    if (path.nodes.size() != steps.size())
        return invalid_commit("the path has " + std::to_string(path.nodes.size()) +
                              " nodes, the filtered direct path " + std::to_string(steps.size()));
    // The sender's own old leaf key is checked by the caller (an external joiner's leaf is
    // already in place).
    TreeFacts facts(tree);
    // The sender's own leaf is excluded because this path replaces it.
    auto existing = [&](const Bytes &k) {
        auto at = facts.encryption_key_at(k);
        return at && *at != to_node(sender);
    };
    // Collects the keys of this path, so a key used twice within it is refused even if the tree
    // does not hold it.
    std::set<Bytes> fresh;
    std::vector<const Bytes *> keys;
    auto check_key = [&](const Bytes &k) -> Result<void> {
        if (k.size() != 32)
            return invalid_commit("a path key has the wrong size");
        if (existing(k) || !fresh.insert(k).second)
            return invalid_commit("a path key is already in the tree");
        return {};
    };
    MLS_TRY(check_key(path.leaf_node.encryption_key));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        MLS_TRY(check_key(path.nodes[i].encryption_key));
        // Matching counts here let decrypt_update_path use a position in the resolution as an
        // index into the ciphertexts.
        std::size_t want = tree.resolution(steps[i].copath_child, joiners).size();
        if (path.nodes[i].encrypted_path_secret.size() != want)
            return invalid_commit("path node " + std::to_string(i) + " has " +
                                  std::to_string(path.nodes[i].encrypted_path_secret.size()) +
                                  " ciphertexts for a resolution of " + std::to_string(want));
        keys.push_back(&path.nodes[i].encryption_key);
    }
    MLS_TRY_ASSIGN(Bytes leaf_parent_hash, set_path_nodes(suite, tree, sender, steps, keys));
    // The expected hash is known only after the path nodes are set, which is why this check
    // follows the first change to the tree.
    if (path.leaf_node.leaf_node_source != LeafNodeSource::commit ||
        path.leaf_node.parent_hash != leaf_parent_hash)
        return invalid_commit("the leaf's parent hash does not match the path");
    tree.set_node(to_node(sender), Node{path.leaf_node});
    return {};
}

Result<Secret> decrypt_update_path(const Suite &suite, const Tree &tree, LeafIndex sender,
                                   const UpdatePath &path, LeafIndex receiver, TreePrivate &keys,
                                   const GroupContext &context,
                                   const std::vector<LeafIndex> &joiners) {
    std::vector<PathStep> steps = tree.filtered_direct_path(sender);
    if (path.nodes.size() != steps.size())
        return invalid_commit("the path does not fit the tree");
    NodeIndex me = to_node(receiver);
    std::size_t at = steps.size();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        NodeIndex c = steps[i].copath_child;
        std::uint32_t k = level(c);
        // A node c at level k covers indices c - (2^k - 1) to c + (2^k - 1). The lower bound is
        // tested by adding to `me`, which avoids unsigned subtraction. For sender node 4 in a full
        // eight-leaf tree the copath is 6, 1, 11; receiver node 0 fails for 6 and matches 1, which
        // covers 0 to 2, so `at` is 1.
        if (me.value + ((1u << k) - 1) >= c.value && me.value <= c.value + ((1u << k) - 1)) {
            at = i;
            break;
        }
    }
    if (at == steps.size())
        return fail(Error::Kind::MissingSecret, "this member is not below the path");
    std::vector<NodeIndex> res = tree.resolution(steps[at].copath_child, joiners);
    const Secret *priv = nullptr;
    std::size_t slot = 0;
    // Takes the first resolution node whose private key this member holds, either its own leaf or
    // a parent node above it.
    for (std::size_t j = 0; j < res.size() && !priv; ++j) {
        if (res[j] == me) {
            priv = &keys.leaf_private;
            slot = j;
        } else if (auto f = keys.nodes.find(res[j].value); f != keys.nodes.end()) {
            priv = &f->second;
            slot = j;
        }
    }
    if (!priv)
        return fail(Error::Kind::MissingSecret, "no key of this member opens the path");
    MLS_TRY_ASSIGN(Bytes context_bytes, encode(context));
    const HpkeCiphertext &ct = path.nodes[at].encrypted_path_secret[slot];
    MLS_TRY_ASSIGN(Bytes plain, suite.decrypt_with_label(*priv, "UpdatePathNode", context_bytes,
                                                         ct.kem_output, ct.ciphertext));
    Secret secret = crypto::to_secret(plain);
    crypto::wipe(plain.data(), plain.size());
    if (secret.size() != suite.hash_size())
        return invalid_commit("the path secret has the wrong size");
    // New keys are gathered here first, so a mismatch higher up returns with `keys` unchanged.
    std::map<std::uint32_t, Secret> derived;
    for (std::size_t i = at; i < steps.size(); ++i) {
        if (i > at) {
            MLS_TRY_ASSIGN(secret, next_path_secret(suite, secret));
        }
        MLS_TRY_ASSIGN(HpkeKeyPair kp, path_key_pair(suite, secret));
        if (kp.public_key != path.nodes[i].encryption_key)
            return invalid_commit("a path key does not match its path secret");
        derived[steps[i].node.value] = std::move(kp.private_key);
    }
    MLS_TRY_ASSIGN(Secret commit_secret, next_path_secret(suite, secret));
    // Drops old keys on the whole direct path, including nodes the filtered path left blank. The
    // new keys go in afterwards, or this would erase them.
    for (NodeIndex p : direct_path(to_node(sender), tree.n_leaves()))
        keys.nodes.erase(p.value);
    for (auto &[node, key] : derived)
        keys.nodes[node] = std::move(key);
    return commit_secret;
}

Result<void> join_path_keys(const Suite &suite, const Tree &tree, NodeIndex start,
                            ByteView path_secret, TreePrivate &keys) {
    Secret secret = crypto::to_secret(path_secret);
    std::vector<NodeIndex> nodes{start};
    for (NodeIndex p : direct_path(start, tree.n_leaves()))
        nodes.push_back(p);
    // The given secret belongs to the first non-blank node and is used as it is. Blank nodes are
    // passed over without a derivation, matching the sender's chain, which has no step for them.
    bool first = true;
    for (NodeIndex n : nodes) {
        const Bytes *pub = tree.encryption_key(n);
        if (!pub)
            continue;
        if (!first) {
            MLS_TRY_ASSIGN(secret, next_path_secret(suite, secret));
        }
        first = false;
        MLS_TRY_ASSIGN(HpkeKeyPair kp, path_key_pair(suite, secret));
        if (kp.public_key != *pub)
            return fail(Error::Kind::InvalidWelcome,
                        "the path secret does not give node " + std::to_string(n.value));
        // Stored node by node, so after a failure `keys` may already hold those that matched.
        keys.nodes[n.value] = std::move(kp.private_key);
    }
    return {};
}

} // namespace mls
