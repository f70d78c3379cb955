/*
 * Checks that a 20 byte recovery key turns into a 32 character text and back, and that the 32 byte
 * backup key derived from it matches known values. Fixed keys are read back from several ways of
 * typing them, then bad input is matched against its exact error, and last two random keys go
 * through the same round trip. The tests share no state.
 */
#include "core/backup/recovery_key.h"

#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace {

using backup::RecoveryKey;

RecoveryKey key_of(const std::array<std::uint8_t, 20> &bytes) {
    return RecoveryKey::from_bytes(std::span<const std::uint8_t, 20>(bytes));
}

std::string without(std::string text, char c) {
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
    return text;
}

// Texts and head keys computed with `openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt
// hexkey:... -kdfopt info:"quendal backup v1" HKDF` and an RFC 4648 Base32 encoder mapped onto
// Crockford's alphabet.
TEST(RecoveryKey, KnownTextsAndHeadKeysReadBackHoweverTyped) {
    std::array<std::uint8_t, 20> zeros{}, ones{}, counting{};
    ones.fill(0xff);
    // The bytes 00 01 02 start with the bits 00000 00000 00000 10000, values 0, 0, 0 and 16, which
    // is why this key's text starts with 000G.
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(i);
    struct Case {
        std::array<std::uint8_t, 20> bytes;
        std::string text;
        std::string head_key;
    } cases[] = {
        {zeros, "0000-0000-0000-0000-0000-0000-0000-0000",
         "87d44a1a8b49d149b6e593eb77648cb550062f6547a0e4ec755bfd8e3d6b6350"},
        {ones, "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ",
         "5deffe70dce851b1e6f1855e5f2675ce389056c28cf7d1776098412d5465c10f"},
        {counting, "000G-40R4-0M30-E209-185G-R38E-1W81-24GK",
         "38c1030e37502477918dda88c668d989224b6488f43262150265f60924898232"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto key = key_of(c.bytes);
        EXPECT_EQ(key.to_text(), c.text);
        EXPECT_EQ(encoding::hex(key.backup_key()), c.head_key);

        std::string lower = c.text;
        // The lambda takes unsigned char because std::tolower is undefined for negative values,
        // which a plain char may hold.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        std::string spaced = c.text;
        std::replace(spaced.begin(), spaced.end(), '-', ' ');
        const std::string plain = without(c.text, '-');
        // The cuts at 3 and 23 leave runs of 3, 20 and 9 characters, none of them a group of four,
        // with separators doubled, mixed and at both ends. A parser that expects hyphens at fixed
        // places would fail here.
        const std::string messy = " -" + plain.substr(0, 3) + "--  " + plain.substr(3, 20) + " - " +
                                  plain.substr(23) + "-- ";
        for (const auto &typed : {c.text, lower, spaced, plain, messy}) {
            auto read = RecoveryKey::parse(typed);
            ASSERT_TRUE(read) << typed << ": " << read.error().message();
            EXPECT_TRUE(std::equal(read->bytes().begin(), read->bytes().end(), c.bytes.begin()))
                << typed;
            EXPECT_EQ(encoding::hex(read->backup_key()), c.head_key);
        }
    }
}

TEST(RecoveryKey, ParsingReadsLookAlikesAndRefusesTheFirstBadCharacter) {
    const std::string zeros(32, '0');
    // Four characters of value 1 are the bits 00001 00001 00001 00001: bytes 08 42 10.
    std::array<std::uint8_t, 20> ones{0x08, 0x42, 0x10};
    // Each text is four characters, so 28 zeros bring it to 32. The 20 bits they carry fill two
    // and a half bytes, and the rest of `ones` is zero from its initialiser.
    for (const auto &typed : {"iIlL", "1111", "ILil"}) {
        auto read = RecoveryKey::parse(typed + std::string(28, '0'));
        ASSERT_TRUE(read) << typed;
        EXPECT_TRUE(std::ranges::equal(read->bytes(), ones)) << typed;
    }
    auto read = RecoveryKey::parse("oO" + std::string(30, '0'));
    ASSERT_TRUE(read);
    EXPECT_TRUE(std::ranges::equal(read->bytes(), std::array<std::uint8_t, 20>{}));

    // A small u is reported as a capital, control characters are reported escaped, and a two byte
    // UTF-8 character is shown whole. Hyphens do not count towards the length, so "000-0-0" has 5
    // characters.
    struct Case {
        std::string typed;
        std::string reason;
    } cases[] = {
        {"u" + std::string(31, '0'), "'U' is not a recovery key character"},
        {"U" + std::string(31, '0'), "'U' is not a recovery key character"},
        {zeros + "\n", "'\\n' is not a recovery key character"},
        {std::string(16, '0') + "\t" + std::string(16, '0'),
         "'\\t' is not a recovery key character"},
        {std::string(10, '0') + "\xc3\xa9" + std::string(22, '0'),
         "'\xc3\xa9' is not a recovery key character"},
        {"", "a recovery key is 32 characters, but this one has 0"},
        {std::string(31, '0'), "a recovery key is 32 characters, but this one has 31"},
        {std::string(33, 'z'), "a recovery key is 32 characters, but this one has 33"},
        {"000-0-0", "a recovery key is 32 characters, but this one has 5"},
        // The bad character is reported though the count is wrong too.
        {"00!0", "'!' is not a recovery key character"},
    };
    for (const auto &c : cases) {
        auto read = RecoveryKey::parse(c.typed);
        ASSERT_FALSE(read) << c.typed;
        // `reason` is the bare cause, while message() puts "not a recovery key: " in front of it.
        EXPECT_EQ(read.error().reason, c.reason) << c.typed;
        EXPECT_EQ(read.error().message(), "not a recovery key: " + c.reason);
    }
}

TEST(RecoveryKey, NewKeysAreRandomAndReadBackFromTheirText) {
    auto a = RecoveryKey::make();
    auto b = RecoveryKey::make();
    ASSERT_TRUE(a && b);
    // With 160 bits a chance match is out of the question, so equal keys would mean that make()
    // does not draw fresh bytes.
    EXPECT_FALSE(std::ranges::equal(a->bytes(), b->bytes()));
    const auto text = a->to_text();
    // 32 characters in eight groups of four need seven hyphens, 39 in all.
    EXPECT_EQ(text.size(), 39u);
    auto back = RecoveryKey::parse(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::ranges::equal(back->bytes(), a->bytes()));
    EXPECT_EQ(back->backup_key(), a->backup_key());
    EXPECT_EQ(a->backup_key().size(), 32u);
}

} // namespace
