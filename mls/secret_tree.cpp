/*
 * Derives message keys and nonces from an epoch's encryption secret and gives up secrets as they
 * are used. SecretTree starts with the root secret alone; a leaf's first use splits nodes down to
 * that leaf and turns its secret into two HashRatchets, which later calls find again. A
 * HashRatchet steps forward by generation and holds some skipped keys for late messages. peek()
 * yields a key without using it up and consume() then retires it, while next() does both at once.
 * sender_data_keys() stands apart and keeps no state.
 */
#include "mls/secret_tree.h"

#include <limits>
#include <string>
#include <vector>

namespace mls {

HashRatchet::HashRatchet(const Suite &suite, Secret secret, RatchetLimits limits)
    : suite_(suite), secret_(std::move(secret)), limits_(limits) {}

// The secret passed in must already be the ratchet secret of this generation; nothing here steps
// or checks it.
Result<RatchetKey> HashRatchet::key_at(ByteView secret, std::uint32_t generation) const {
    RatchetKey out;
    out.generation = generation;
    MLS_TRY_ASSIGN(out.key,
                   suite_.derive_tree_secret(secret, "key", generation, suite_.key_size()));
    MLS_TRY_ASSIGN(out.nonce,
                   suite_.derive_tree_secret(secret, "nonce", generation, suite_.nonce_size()));
    return out;
}

Result<void> HashRatchet::check_reachable(std::uint32_t generation) const {
    // Behind the ratchet the secret is gone, so a key exists only if it was kept in skipped_.
    if (generation < next_generation_) {
        if (!skipped_.contains(generation))
            return fail(Error::Kind::GenerationConsumed,
                        "generation " + std::to_string(generation));
        return {};
    }
    // The subtraction cannot wrap, as generation is at least next_generation_ here. With next 3
    // and a distance of 1000, 1003 passes and 1004 fails. The highest 32-bit value is refused
    // because consume() stores generation + 1, which would wrap to 0.
    if (generation - next_generation_ > limits_.max_forward_distance ||
        generation == std::numeric_limits<std::uint32_t>::max())
        return fail(Error::Kind::GenerationTooFar, "generation " + std::to_string(generation) +
                                                       ", next " +
                                                       std::to_string(next_generation_));
    return {};
}

// The key is derived before consume() replaces the secret it comes from.
Result<RatchetKey> HashRatchet::next() {
    std::uint32_t generation = next_generation_;
    MLS_TRY(check_reachable(generation));
    MLS_TRY_ASSIGN(RatchetKey key, key_at(secret_, generation));
    MLS_TRY(consume(generation));
    return key;
}

Result<RatchetKey> HashRatchet::peek(std::uint32_t generation) const {
    MLS_TRY(check_reachable(generation));
    if (generation < next_generation_) {
        const RatchetKey &k = skipped_.at(generation);
        return RatchetKey{k.generation, k.key, k.nonce};
    }
    // Steps a local copy, so the ratchet stays put and consume() repeats the walk later. With next
    // 3 and generation 5, the loop steps over 3 and 4.
    Secret secret = secret_;
    for (std::uint32_t g = next_generation_; g < generation; ++g) {
        MLS_TRY_ASSIGN(secret, suite_.derive_tree_secret(secret, "secret", g, suite_.hash_size()));
    }
    return key_at(secret, generation);
}

Result<void> HashRatchet::consume(std::uint32_t generation) {
    MLS_TRY(check_reachable(generation));
    // Using a late key leaves next_generation_ and the other skipped keys alone.
    if (generation < next_generation_) {
        skipped_.erase(generation);
        return {};
    }
    // Derive everything first so that a failure leaves the ratchet as it was.
    Secret secret = secret_;
    std::map<std::uint32_t, RatchetKey> skipped;
    // Consuming generation 10 with a window of 5 keeps skipped keys from 5 on; the test avoids
    // unsigned underflow for low generations.
    std::uint32_t oldest_kept =
        generation > limits_.out_of_order_window ? generation - limits_.out_of_order_window : 0;
    // The bound is inclusive so that the secret ends up one past the consumed generation, whose
    // own key is not stored.
    for (std::uint32_t g = next_generation_; g <= generation; ++g) {
        if (g < generation && g >= oldest_kept) {
            MLS_TRY_ASSIGN(RatchetKey key, key_at(secret, g));
            skipped.emplace(g, std::move(key));
        }
        MLS_TRY_ASSIGN(secret, suite_.derive_tree_secret(secret, "secret", g, suite_.hash_size()));
    }
    secret_ = std::move(secret);
    next_generation_ = generation + 1;
    // No generation can collide: the new entries start at the old next_generation_ and the earlier
    // ones lie below it.
    skipped_.merge(skipped);
    skipped_.erase(skipped_.begin(), skipped_.lower_bound(oldest_kept));
    return {};
}

Result<SecretTree> SecretTree::make(const Suite &suite, ByteView encryption_secret,
                                    std::uint32_t n_leaves, RatchetLimits limits) {
    // The upper bound lets the doubling below stop at 2^31; past that the shift would overflow to
    // 0 and never reach n_leaves. Five leaves round up to 8.
    if (n_leaves == 0 || n_leaves > (1u << 31))
        return fail(Error::Kind::BadSize, "secret tree of " + std::to_string(n_leaves) + " leaves");
    if (encryption_secret.size() != suite.hash_size())
        return fail(Error::Kind::BadSize, "encryption secret");
    SecretTree tree(suite, n_leaves, limits);
    while (tree.tree_leaves_ < n_leaves)
        tree.tree_leaves_ <<= 1;
    tree.nodes_.emplace(root(tree.tree_leaves_).value, crypto::to_secret(encryption_secret));
    return tree;
}

Result<HashRatchet *> SecretTree::ratchet(LeafIndex leaf, RatchetKind kind) {
    // Checked against the real leaf count, so in a tree of 5 leaves rounded up to 8, leaves 5 to 7
    // are refused.
    if (leaf.value >= n_leaves_)
        return fail(Error::Kind::InvalidSender, "leaf " + std::to_string(leaf.value) +
                                                    " outside a tree of " +
                                                    std::to_string(n_leaves_));
    auto found = leaves_.find(leaf.value);
    if (found == leaves_.end()) {
        // Walk down from the lowest ancestor whose secret is still held, deriving both
        // children of each node and deleting the node itself.
        NodeIndex target = to_node(leaf);
        // Ordered from the leaf up to the root, so the first held node found is the lowest.
        std::vector<NodeIndex> path{target};
        for (NodeIndex n : direct_path(target, tree_leaves_))
            path.push_back(n);
        std::size_t start = 0;
        while (start < path.size() && !nodes_.contains(path[start].value))
            ++start;
        if (start == path.size())
            return fail(Error::Kind::GenerationConsumed, "secret tree node");
        // Both children are stored, since the one off the path serves other leaves. With 4 leaves,
        // first use of leaf 2 splits node 3 into 1 and 5, then 5 into 4 and 6; leaf 3 later finds
        // node 6 ready.
        for (std::size_t i = start; i > 0; --i) {
            NodeIndex node = path[i];
            auto secret = nodes_.extract(node.value);
            MLS_TRY_ASSIGN(Secret l,
                           suite_.expand_with_label(secret.mapped(), "tree", crypto::view("left"),
                                                    suite_.hash_size()));
            MLS_TRY_ASSIGN(Secret r,
                           suite_.expand_with_label(secret.mapped(), "tree", crypto::view("right"),
                                                    suite_.hash_size()));
            nodes_.insert_or_assign(left(node)->value, std::move(l));
            nodes_.insert_or_assign(right(node)->value, std::move(r));
        }
        auto leaf_secret = nodes_.extract(target.value);
        MLS_TRY_ASSIGN(Secret hs, suite_.expand_with_label(leaf_secret.mapped(), "handshake", {},
                                                           suite_.hash_size()));
        MLS_TRY_ASSIGN(Secret app, suite_.expand_with_label(leaf_secret.mapped(), "application", {},
                                                            suite_.hash_size()));
        found = leaves_
                    .emplace(leaf.value, std::pair{HashRatchet(suite_, std::move(hs), limits_),
                                                   HashRatchet(suite_, std::move(app), limits_)})
                    .first;
    }
    // The pointer stays valid when other leaves are added, as std::map does not move its entries.
    return kind == RatchetKind::handshake ? &found->second.first : &found->second.second;
}

Result<RatchetKey> SecretTree::next(LeafIndex leaf, RatchetKind kind) {
    MLS_TRY_ASSIGN(HashRatchet * r, ratchet(leaf, kind));
    return r->next();
}

// Unlike HashRatchet::peek() this is not const: a leaf's first use, even a peek, replaces node
// secrets with ratchets.
Result<RatchetKey> SecretTree::peek(LeafIndex leaf, RatchetKind kind, std::uint32_t generation) {
    MLS_TRY_ASSIGN(HashRatchet * r, ratchet(leaf, kind));
    return r->peek(generation);
}

Result<void> SecretTree::consume(LeafIndex leaf, RatchetKind kind, std::uint32_t generation) {
    MLS_TRY_ASSIGN(HashRatchet * r, ratchet(leaf, kind));
    return r->consume(generation);
}

Result<SenderDataKeys> sender_data_keys(const Suite &suite, ByteView sender_data_secret,
                                        ByteView ciphertext) {
    // A ciphertext shorter than the hash size is used whole; first() must not be asked for more
    // bytes than there are.
    ByteView sample = ciphertext.first(std::min(ciphertext.size(), suite.hash_size()));
    SenderDataKeys out;
    MLS_TRY_ASSIGN(out.key,
                   suite.expand_with_label(sender_data_secret, "key", sample, suite.key_size()));
    MLS_TRY_ASSIGN(out.nonce, suite.expand_with_label(sender_data_secret, "nonce", sample,
                                                      suite.nonce_size()));
    return out;
}

} // namespace mls
