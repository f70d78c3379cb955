/*
 * Checks both codecs with fixed examples, malformed text and round trips. An expected empty
 * optional means the text must be refused, which is distinct from an empty byte vector, the right
 * answer for empty text. The round trips only show that encoder and decoder agree with each other;
 * the fixed examples tie them to the real formats.
 */
#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodeAndDecodeCases) {
    EXPECT_EQ(encoding::b64({}), "");
    EXPECT_EQ(encoding::b64(Bytes{0}), "AA==");
    EXPECT_EQ(encoding::b64(b("abc")), "YWJj");
    EXPECT_EQ(encoding::b64(b("ab")), "YWI=");
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"YWJj", b("abc")},
        {"YWI=", b("ab")},
        {"YQ==", b("a")},
        {"YWJ", std::nullopt},
        {"YW=j", Bytes{0x61, 0x60}},  // '=' in the third place counts as 0
        {"Y=Jj", std::nullopt},
        {"YWJj\n", std::nullopt},
        {"YW-j", std::nullopt},
        {"YW_j", std::nullopt},
        {"YQ==YWJj", std::nullopt},  // padding only in the last group
        {" YWJ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(encoding::b64_decode(c.text), c.bytes) << c.text;
    // Lengths 0 to 39 meet each remainder modulo 3, so groups with no, one and two pads are all
    // decoded. Adding n makes the contents differ between lengths.
    for (int n = 0; n < 40; ++n) {
        Bytes data;
        for (int i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + n));
        EXPECT_EQ(encoding::b64_decode(encoding::b64(data)), data);
    }
}

TEST(Hex, EncodeAndDecodeCases) {
    EXPECT_EQ(encoding::hex(Bytes{0, 171, 255}), "00abff");
    EXPECT_EQ(encoding::hex({}), "");
    // Decoding takes both letter cases, even mixed, while encoding writes lower case only.
    EXPECT_EQ(encoding::hex_decode("00ABff"), (Bytes{0, 171, 255}));
    EXPECT_EQ(encoding::hex_decode(""), Bytes{});
    EXPECT_EQ(encoding::hex_decode("abc"), std::nullopt);
    EXPECT_EQ(encoding::hex_decode("0g"), std::nullopt);
    EXPECT_EQ(encoding::hex_decode(" 0"), std::nullopt);
    // A bad digit anywhere, including bytes above 0x7f, refuses the whole text.
    for (std::string_view bad : {"g0", "0G", "00ff0/", "00ff:0", "\xff" "0", "0\x80", "000\xb0"})
        EXPECT_EQ(encoding::hex_decode(bad), std::nullopt)
            << encoding::hex(Bytes(bad.begin(), bad.end()));
    Bytes all;
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(encoding::hex_decode(encoding::hex(all)), all);
}

}  // namespace
