/*
 * Checks that saved state comes back unchanged and that damaged state is reported as
 * Error::Kind::Storage. The first test encodes a partly used SecretTree and compares it with its
 * decoded copy; the second puts key pairs and PSKs through MemoryStorage and looks at the stored
 * bytes.
 */
#include "mls/storage.h"

#include <gtest/gtest.h>

namespace mls {
namespace {

TEST(Storage, SecretTreeSurvivesEncoding) {
    auto suite = Suite::make(1).value();
    Bytes secret(32, 7);
    auto tree = SecretTree::make(suite, secret, 4, RatchetLimits{5, 1000}).value();
    // Jumping straight to generation 3 leaves 0 to 2 as skipped keys, so the encoding has to carry
    // those as well as the ratchet position.
    ASSERT_TRUE(tree.consume(LeafIndex{1}, RatchetKind::application, 3));
    ASSERT_TRUE(tree.next(LeafIndex{2}, RatchetKind::handshake));
    auto bytes = encode_secret_tree(tree).value();
    auto back = decode_secret_tree(suite, bytes, RatchetLimits{5, 1000}).value();
    // Encoding the decoded tree again must give identical bytes, which would show up state that
    // was lost or reordered.
    EXPECT_EQ(encode_secret_tree(back).value(), bytes);
    // Skipped keys, used keys and untouched leaves behave the same after a round trip.
    for (SecretTree *t : {&tree, &back}) {
        EXPECT_TRUE(t->peek(LeafIndex{1}, RatchetKind::application, 1));
        EXPECT_EQ(t->peek(LeafIndex{1}, RatchetKind::application, 3).error().kind,
                  Error::Kind::GenerationConsumed);
        EXPECT_EQ(t->peek(LeafIndex{2}, RatchetKind::handshake, 0).error().kind,
                  Error::Kind::GenerationConsumed);
    }
    EXPECT_EQ(tree.peek(LeafIndex{3}, RatchetKind::application, 9).value().key,
              back.peek(LeafIndex{3}, RatchetKind::application, 9).value().key);

    // The cuts leave no input, a few bytes, and all but the last byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, bytes.size() - 1}) {
        auto r = decode_secret_tree(suite, ByteView(bytes).first(cut), RatchetLimits{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::Storage);
    }
}

TEST(Storage, ValuesAreJsonAndRoundTrip) {
    auto suite = Suite::make(1).value();
    MemoryStorage s;
    auto sig = suite.generate_signature_key_pair();
    ASSERT_TRUE(store_signature_key_pair(s, sig));
    EXPECT_EQ(load_signature_key_pair(s, sig.public_key).value()->private_key, sig.private_key);
    ASSERT_TRUE(store_psk(s, Bytes{1, 2}, Bytes(32, 9)));
    EXPECT_EQ(*load_psk(s, Bytes{1, 2}).value(), Secret(32, 9));
    // An unknown id is not an error: the load succeeds and holds an empty optional.
    EXPECT_FALSE(load_psk(s, Bytes{1, 3}).value());
    ASSERT_TRUE(delete_psk(s, Bytes{1, 2}));
    EXPECT_FALSE(load_psk(s, Bytes{1, 2}).value());
    for (const auto &[key, value] : s.values()) {
        // With exceptions turned off, bad JSON gives a discarded value, for which is_object is
        // false.
        auto j = nlohmann::json::parse(value.begin(), value.end(), nullptr, false);
        EXPECT_TRUE(j.is_object());
        EXPECT_EQ(j.dump(), std::string(value.begin(), value.end())); // compact
    }
    // A damaged value is a storage fault, not a crash.
    ASSERT_TRUE(s.put(StateKind::signature_key_pair, sig.public_key, Bytes{'{', '"'}));
    EXPECT_EQ(load_signature_key_pair(s, sig.public_key).error().kind, Error::Kind::Storage);
    ASSERT_TRUE(s.put(StateKind::signature_key_pair, sig.public_key,
                      crypto::to_bytes(crypto::view(R"({"private":"zz","public":""})"))));
    // This value does parse as a JSON object, so the refusal has to come from reading its fields.
    EXPECT_EQ(load_signature_key_pair(s, sig.public_key).error().kind, Error::Kind::Storage);
}

} // namespace
} // namespace mls
