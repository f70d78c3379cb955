/*
 * Checks the derivation of message keys, from the encryption secret down to the key and nonce of
 * one generation. A SecretTree holds a handshake and an application ratchet for each leaf, and the
 * Ratchet fixture tests a HashRatchet alone. The calls work together in a fixed way: next hands
 * out the sender's next key and advances, peek derives a receiver's key without changing state,
 * and consume then uses that generation up. Separating peek from consume lets a caller try a key
 * before committing to it.
 */
#include "mls/secret_tree.h"

#include <gtest/gtest.h>

#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hexs;
using test::jhex;

using test::str;

TEST(SecretTree, SecretTreeVectors) {
    MLS_LOAD_VECTORS(cases, "secret-tree.json");
    int checked = 0;
    for (const auto &c : cases) {
        // Cases for suites that Suite::make does not accept are passed over; the count at the end
        // makes sure that some were run.
        auto suite = Suite::make(static_cast<CipherSuite>(test::num(c["cipher_suite"])));
        if (!suite)
            continue;
        ++checked;
        const auto &sd = c["sender_data"];
        auto keys =
            sender_data_keys(*suite, jhex(sd["sender_data_secret"]), jhex(sd["ciphertext"]));
        ASSERT_TRUE(keys);
        EXPECT_EQ(hexs(keys->key), str(sd["key"]));
        EXPECT_EQ(hexs(keys->nonce), str(sd["nonce"]));

        // The tree size is not a field of its own in the vector; it is the number of entries in
        // the leaves array.
        auto n = static_cast<std::uint32_t>(c["leaves"].size());
        auto tree = SecretTree::make(*suite, jhex(c["encryption_secret"]), n);
        ASSERT_TRUE(tree) << tree.error().message();
        for (std::uint32_t i = 0; i < n; ++i) {
            for (const auto &g : c["leaves"][i]) {
                auto generation = static_cast<std::uint32_t>(test::num(g["generation"]));
                SCOPED_TRACE("leaf " + std::to_string(i) + " generation " +
                             std::to_string(generation));
                // The name is the prefix of the JSON fields, so "handshake" leads to
                // "handshake_key" and "handshake_nonce".
                for (auto [kind, name] : {std::pair{RatchetKind::handshake, "handshake"},
                                          std::pair{RatchetKind::application, "application"}}) {
                    auto key = tree->peek(LeafIndex{i}, kind, generation);
                    ASSERT_TRUE(key) << key.error().message();
                    EXPECT_EQ(hexs(key->key), str(g[std::string(name) + "_key"]));
                    EXPECT_EQ(hexs(key->nonce), str(g[std::string(name) + "_nonce"]));
                    // Consuming moves this ratchet on, so later generations of the same leaf are
                    // derived from advanced state and not from the start again.
                    ASSERT_TRUE(tree->consume(LeafIndex{i}, kind, generation));
                }
            }
        }
    }
    // An exact count fails both when cases go missing and when more suites start to be accepted.
    EXPECT_EQ(checked, 3);
}

class Ratchet : public ::testing::Test {
protected:
    Suite suite = Suite::make(1).value();
    // The first limit is how many generations behind the newest used one keep their skipped keys;
    // the second is how far ahead of the next generation a request may reach.
    RatchetLimits limits{5, 1000};
    // Each ratchet starts from the same secret, so two of them give equal keys for equal
    // generations. The tests rely on this to compare one with another.
    HashRatchet fresh() const { return HashRatchet(suite, Secret(32, 0x42), limits); }
};

TEST_F(Ratchet, SendingAndReceivingAgree) {
    HashRatchet sender = fresh(), receiver = fresh();
    for (std::uint32_t g = 0; g < 3; ++g) {
        auto sent = sender.next();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->generation, g);
        auto got = receiver.peek(g);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->key, sent->key);
        EXPECT_EQ(got->nonce, sent->nonce);
        ASSERT_TRUE(receiver.consume(g));
    }
}

TEST_F(Ratchet, KeysAreSingleUse) {
    HashRatchet r = fresh();
    ASSERT_TRUE(r.consume(0));
    auto again = r.peek(0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Error::Kind::GenerationConsumed);
    EXPECT_EQ(r.consume(0).error().kind, Error::Kind::GenerationConsumed);
}

// Peeking at generation 7 has to derive past 0 to 6. If that work were kept in the ratchet,
// next_generation would move.
TEST_F(Ratchet, PeekingChangesNothing) {
    HashRatchet r = fresh();
    auto first = r.peek(7);
    ASSERT_TRUE(first);
    EXPECT_EQ(r.next_generation(), 0u);
    auto zero = r.peek(0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(r.peek(7)->key, first->key);
}

TEST_F(Ratchet, OutOfOrderWithinTheWindow) {
    // The reference ratchet supplies the expected keys: twelve calls to next give generations 0 to
    // 11, so keys[g] belongs to generation g.
    HashRatchet r = fresh(), reference = fresh();
    std::vector<RatchetKey> keys;
    for (int i = 0; i < 12; ++i)
        keys.push_back(reference.next().value());

    ASSERT_TRUE(r.consume(10));
    // The window keeps generations 5..9; older ones are gone.
    for (std::uint32_t g : {9u, 5u, 7u}) {
        auto k = r.peek(g);
        ASSERT_TRUE(k) << g;
        EXPECT_EQ(k->key, keys[g].key);
        ASSERT_TRUE(r.consume(g));
    }
    // Two different causes share one error kind: 4 and 0 are older than the window, as 10 - 5 = 5
    // is the oldest kept, while 7 and 10 have been used.
    for (std::uint32_t g : {4u, 0u, 7u, 10u}) {
        auto k = r.peek(g);
        ASSERT_FALSE(k) << g;
        EXPECT_EQ(k.error().kind, Error::Kind::GenerationConsumed) << g;
    }
    // Moving on drops what falls out of the window.
    ASSERT_TRUE(r.consume(11));
    EXPECT_FALSE(r.peek(5));
    // Generation 6 was skipped but not used, and after 11 it is the oldest still in the window (11
    // - 5 = 6).
    EXPECT_EQ(r.peek(6)->key, keys[6].key);
}

TEST_F(Ratchet, MaximumForwardDistance) {
    HashRatchet r = fresh();
    ASSERT_TRUE(r.consume(3));
    // The distance counts from the next generation, which is 4 after consuming 3. So 1004 is the
    // last one allowed and 1005 is refused.
    EXPECT_TRUE(r.peek(4 + 1000));
    auto far = r.peek(4 + 1001);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().kind, Error::Kind::GenerationTooFar);
    EXPECT_EQ(r.consume(4 + 1001).error().kind, Error::Kind::GenerationTooFar);
    // A refused consume must leave the ratchet where it was, or a single wild generation number
    // would break the messages that follow.
    EXPECT_EQ(r.next_generation(), 4u);
}

TEST(SecretTreeLeaves, LeavesAreIndependentAndBounded) {
    auto suite = Suite::make(1).value();
    auto tree = SecretTree::make(suite, Bytes(32, 1), 3).value();
    auto a = tree.next(LeafIndex{0}, RatchetKind::application).value();
    auto b = tree.next(LeafIndex{2}, RatchetKind::application).value();
    auto h = tree.next(LeafIndex{0}, RatchetKind::handshake).value();
    EXPECT_NE(a.key, b.key);
    EXPECT_NE(a.key, h.key);
    // Deriving leaf 2 deleted its ancestors but leaf 1 is still reachable.
    EXPECT_TRUE(tree.next(LeafIndex{1}, RatchetKind::handshake));
    // Leaves are numbered from 0, so in a tree of three, index 3 is the first one outside.
    auto outside = tree.next(LeafIndex{3}, RatchetKind::handshake);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, Error::Kind::InvalidSender);
    EXPECT_FALSE(SecretTree::make(suite, Bytes(32, 1), 0));
    EXPECT_FALSE(SecretTree::make(suite, Bytes(31, 1), 2));
}

} // namespace
} // namespace mls
