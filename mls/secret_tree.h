// The secret tree and the per-sender hash ratchets of RFC 9420 section 9, and the sender-data
// keys of section 6.3.2. Secrets are deleted as soon as they are consumed (section 9.2): a
// tree node once its children are derived, a ratchet secret once the next one is, and a
// message key once it is used. Keys of skipped generations are kept for out-of-order
// delivery, within a window of generations behind the newest one.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "mls/suite.h"
#include "mls/tree_math.h"

namespace mls {

enum class RatchetKind { handshake, application };

struct RatchetLimits {
    // How many generations behind the newest one a skipped key is kept for.
    std::uint32_t out_of_order_window = 5;
    // How far past the next expected generation a received generation may be.
    std::uint32_t max_forward_distance = 1000;
    bool operator==(const RatchetLimits &) const = default;
};

struct RatchetKey {
    std::uint32_t generation = 0;
    Secret key;   // AEAD.Nk bytes
    Secret nonce; // AEAD.Nn bytes
};

// One hash ratchet: application_ratchet_secret_[N]_[j] or handshake_ratchet_secret_[N]_[j].
class HashRatchet {
public:
    HashRatchet(const Suite &suite, Secret secret, RatchetLimits limits);

    // The key of the next unused generation, which is then deleted; for sending. Fails with
    // GenerationTooFar once the generation counter is exhausted.
    Result<RatchetKey> next();
    // The key of a generation without using it up. GenerationConsumed for a generation that
    // was used or dropped from the window, GenerationTooFar beyond the maximum distance.
    Result<RatchetKey> peek(std::uint32_t generation) const;
    // Uses up a generation: deletes its key, steps the ratchet past it keeping skipped keys
    // inside the window. Fails as peek() does.
    Result<void> consume(std::uint32_t generation);
    // The first generation that has not been derived yet.
    std::uint32_t next_generation() const { return next_generation_; }

private:
    friend struct SecretTreeCodec; // storage encoding, mls/storage.cpp
    Result<RatchetKey> key_at(ByteView secret, std::uint32_t generation) const;
    Result<void> check_reachable(std::uint32_t generation) const;
    Suite suite_;
    Secret secret_; // the ratchet secret of next_generation_
    std::uint32_t next_generation_ = 0;
    RatchetLimits limits_;
    std::map<std::uint32_t, RatchetKey> skipped_;
};

class SecretTree {
public:
    // The tree of an epoch's encryption_secret over n_leaves >= 1 leaves; BadSize for an
    // empty tree or a secret that is not Nh bytes.
    static Result<SecretTree> make(const Suite &suite, ByteView encryption_secret,
                                   std::uint32_t n_leaves, RatchetLimits limits = {});

    std::uint32_t n_leaves() const { return n_leaves_; }
    // The per-leaf ratchet calls of HashRatchet; InvalidSender for a leaf outside the tree.
    Result<RatchetKey> next(LeafIndex leaf, RatchetKind kind);
    Result<RatchetKey> peek(LeafIndex leaf, RatchetKind kind, std::uint32_t generation);
    Result<void> consume(LeafIndex leaf, RatchetKind kind, std::uint32_t generation);

private:
    friend struct SecretTreeCodec; // storage encoding, mls/storage.cpp
    SecretTree(const Suite &suite, std::uint32_t n_leaves, RatchetLimits limits)
        : suite_(suite), n_leaves_(n_leaves), limits_(limits) {}
    Result<HashRatchet *> ratchet(LeafIndex leaf, RatchetKind kind);
    Suite suite_;
    std::uint32_t n_leaves_;
    std::uint32_t tree_leaves_ = 1; // n_leaves_ rounded up to a power of two
    RatchetLimits limits_;
    std::map<std::uint32_t, Secret> nodes_; // node secrets not yet consumed
    std::map<std::uint32_t, std::pair<HashRatchet, HashRatchet>> leaves_; // handshake, app
};

struct SenderDataKeys {
    Secret key;
    Secret nonce;
};

// sender_data_key and sender_data_nonce of RFC 9420 section 6.3.2 for a content ciphertext.
Result<SenderDataKeys> sender_data_keys(const Suite &suite, ByteView sender_data_secret,
                                        ByteView ciphertext);

} // namespace mls
