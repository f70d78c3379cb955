/*
 * Checks the wire encoding from both ends: values go through Writer or encode and the exact bytes
 * or sizes are compared, then Reader or decode takes them back. Length prefixes are tried alone
 * first, then in front of vector bodies, and last inside optionals and nested vectors. Malformed
 * input has to come back as a failed result with a particular Error kind, so the tests fix which
 * check fires and not just that one does.
 */
#include "mls/codec.h"

#include <gtest/gtest.h>

#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hex;
using test::jhex;

TEST(Codec, DeserializationVectorsDecodeTheirLengths) {
    MLS_LOAD_VECTORS(cases, "deserialization.json");
    ASSERT_FALSE(cases.empty());
    for (const auto &c : cases) {
        Bytes header = jhex(c["vlbytes_header"]);
        Reader r(header);
        auto n = r.length();
        ASSERT_TRUE(n) << c << ": " << n.error().message();
        EXPECT_EQ(*n, test::num(c["length"]));
        // The header must be used up exactly; a right length read from too few bytes is still an
        // error.
        EXPECT_TRUE(r.empty());
    }
}

TEST(Codec, LengthsUseTheShortestForm) {
    struct Case {
        std::uint32_t length;
        std::size_t header_size;
    };
    // Both sides of each size boundary: 63 is the largest length that fits one byte and 16383 the
    // largest for two. A 64-byte body therefore encodes to 2 + 64 = 66 bytes.
    for (auto [length, header_size] :
         {Case{0, 1}, Case{63, 1}, Case{64, 2}, Case{16383, 2}, Case{16384, 4}, Case{100000, 4}}) {
        Writer w;
        w.opaque(Bytes(length, 0xab));
        auto out = std::move(w).take();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size(), header_size + length) << length;
        auto back = decode<Bytes>(*out);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->size(), length);
    }
}

TEST(Codec, RejectsMalformedLengths) {
    struct Case {
        const char *bytes;
        Error::Kind kind;
    };
    const Case cases[] = {
        {"", Error::Kind::Truncated},
        {"40", Error::Kind::Truncated},              // two-byte header cut short
        {"800000", Error::Kind::Truncated},          // four-byte header cut short
        {"c0", Error::Kind::BadLengthPrefix},        // reserved 0b11 prefix
        {"ffffffff", Error::Kind::BadLengthPrefix},  // reserved 0b11 prefix
        {"4000", Error::Kind::NonMinimalLength},     // 0 in two bytes
        {"403f", Error::Kind::NonMinimalLength},     // 63 in two bytes
        {"80003fff", Error::Kind::NonMinimalLength}, // 16383 in four bytes
        {"80000000", Error::Kind::NonMinimalLength}, // 0 in four bytes
    };
    for (const auto &c : cases) {
        Bytes in = hex(c.bytes);
        Reader r(in);
        auto n = r.length();
        ASSERT_FALSE(n) << c.bytes;
        EXPECT_EQ(n.error().kind, c.kind) << c.bytes << ": " << n.error().message();
    }
}

TEST(Codec, RejectsBodiesRunningPastTheEnd) {
    // These prefixes are well formed but promise more than follows: 4040 announces 64 bytes and
    // bfffffff announces 2^30 - 1, with one byte present in both cases.
    for (const char *in : {"01", "05aabbccdd", "4040aa", "bfffffff00"}) {
        Bytes b = hex(in);
        auto v = decode<Bytes>(b);
        ASSERT_FALSE(v) << in;
        EXPECT_EQ(v.error().kind, Error::Kind::Truncated) << in;
    }
}

TEST(Codec, RejectsLeftoverBytes) {
    // The prefix 01 takes aa as the body and leaves bb unread; decode requires the whole input to
    // be used.
    Bytes b = hex("01aabb");
    auto v = decode<Bytes>(b);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, Error::Kind::TrailingData);
}

TEST(Codec, IntegersAreBigEndian) {
    Writer w;
    w.u8(0x01);
    w.u16(0x0203);
    w.u32(0x04050607);
    w.u64(0x08090a0b0c0d0e0f);
    auto out = std::move(w).take();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, hex("0102030405060708090a0b0c0d0e0f"));
    Reader r(*out);
    EXPECT_EQ(r.u8().value(), 0x01);
    EXPECT_EQ(r.u16().value(), 0x0203);
    EXPECT_EQ(r.u32().value(), 0x04050607u);
    EXPECT_EQ(r.u64().value(), 0x08090a0b0c0d0e0fu);
    EXPECT_FALSE(r.u8());
}

TEST(Codec, OptionalsAndNestedVectorsRoundTrip) {
    using Value = std::vector<std::optional<std::vector<std::uint32_t>>>;
    Value v = {std::nullopt, std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{1, 2, 3}};
    auto out = encode(v);
    ASSERT_TRUE(out);
    // Prefixes count bytes, not elements: three uint32 values give 0c, and the outer 11 is 17 = 1
    // + 2 + 14 for the three optionals.
    EXPECT_EQ(*out, hex("11"
                        "00"
                        "0100"
                        "010c000000010000000200000003"));
    auto back = decode<Value>(*out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v);
}

TEST(Codec, RejectsBadPresenceBytesAndSplitElements) {
    // A presence byte is 0 or 1, so 02 is refused even though a value follows it.
    auto bad_presence = decode<std::optional<std::uint8_t>>(hex("0207"));
    ASSERT_FALSE(bad_presence);
    EXPECT_EQ(bad_presence.error().kind, Error::Kind::BadOptional);

    // A vector body of 3 bytes cannot hold whole uint16 elements.
    auto split = decode<std::vector<std::uint16_t>>(hex("03000100"));
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().kind, Error::Kind::Truncated);
}

} // namespace
} // namespace mls
