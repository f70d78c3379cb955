/*
 * Converts a recovery key between its 20 secret bytes and the text a person types, and derives the
 * head key from those bytes. Parsing turns characters into 5-bit values and packs them into bytes
 * only once exactly 32 were found. Writing splits the bytes in the same bit order, so the text
 * parses back to an equal key. Restoring calls from_bytes, then backup_key, to open a backup's
 * head.
 */
#include "core/backup/recovery_key.h"

#include "core/records/quoted.h"
#include "core/records/utf8.h"

namespace backup {

namespace {

constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Part of the derivation: another label gives another head key for the same recovery key, and
// heads already sealed would no longer open.
constexpr std::string_view label = "quendal backup v1";
constexpr std::size_t characters = 32;

// The character as a character literal: in single quotes, escaped as the quoted form escapes
// it, with the single quote escaped in place of the double quote.
std::string char_literal(std::string_view utf8_char) {
    if (utf8_char == "'")
        return "'\\''";
    std::string inner = quoted::quote(utf8_char);
    inner = inner.substr(1, inner.size() - 2);
    if (inner == "\\\"")
        inner = "\"";
    return "'" + inner + "'";
}

// The 5-bit value of an upper-cased character, with the readings of I, L and O.
int value_of(char32_t c) {
    if (c == U'I' || c == U'L')
        return 1;
    if (c == U'O')
        return 0;
    // Must come before the cast to char, which could cut a wider code point down to a valid
    // letter: U+0141 would become 0x41, "A".
    if (c > 0x7f)
        return -1;
    auto at = alphabet.find(static_cast<char>(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

} // namespace

RecoveryKey::~RecoveryKey() {
    crypto::wipe(bytes_.data(), bytes_.size());
}

std::expected<RecoveryKey, std::string> RecoveryKey::make() {
    RecoveryKey key;
    if (!crypto::fill_random(key.bytes_))
        return std::unexpected(
            std::string("the system's random source failed; no recovery key can be made"));
    return key;
}

RecoveryKey RecoveryKey::from_bytes(std::span<const std::uint8_t, size> bytes) {
    RecoveryKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
}

std::expected<RecoveryKey, BackupError> RecoveryKey::parse(std::string_view text) {
    std::array<std::uint8_t, characters> values{};
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto c = utf8::at(text, at);
        const std::string_view raw = text.substr(c.offset, c.size);
        at += c.size;
        if (c.code == U' ' || c.code == U'-')
            continue;
        char32_t upper = (c.code >= U'a' && c.code <= U'z') ? c.code - 32 : c.code;
        int v = value_of(upper);
        if (v < 0) {
            std::string shown =
                upper == c.code ? std::string(raw) : std::string(1, static_cast<char>(upper));
            std::fill(values.begin(), values.end(), 0);
            return std::unexpected(
                BackupError{char_literal(shown) + " is not a recovery key character"});
        }
        // Characters past the 32nd are counted but not stored, which keeps the write in bounds
        // while the error can still give the full count.
        if (kept < characters)
            values[kept] = static_cast<std::uint8_t>(v);
        ++kept;
    }
    if (kept != characters) {
        std::fill(values.begin(), values.end(), 0);
        return std::unexpected(BackupError{"a recovery key is 32 characters, but this one has " +
                                           std::to_string(kept)});
    }
    RecoveryKey key;
    // 32 groups of 5 bits, the first character holding the top bits of byte 0.
    std::uint64_t acc = 0;
    int bits = 0;
    std::size_t out = 0;
    for (auto v : values) {
        // Bits already written stay in acc and are cut off by the cast to a byte. Two Z's are 31
        // and 31: acc is 1023 with 10 bits, so 1023 >> 2 writes 0xff and 2 bits wait.
        acc = (acc << 5) | v;
        bits += 5;
        while (bits >= 8) {
            bits -= 8;
            key.bytes_[out++] = static_cast<std::uint8_t>(acc >> bits);
        }
    }
    crypto::wipe(values.data(), values.size());
    return key;
}

std::string RecoveryKey::to_text() const {
    std::string out;
    out.reserve(39);
    std::uint64_t acc = 0;
    int bits = 0;
    std::size_t written = 0;
    for (auto b : bytes_) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            // Checked before the character is added, so no hyphen leads or trails: 32 characters
            // and 7 hyphens make 39.
            if (written > 0 && written % 4 == 0)
                out.push_back('-');
            out.push_back(alphabet[(acc >> bits) & 0x1f]);
            ++written;
        }
    }
    return out;
}

crypto::Secret RecoveryKey::backup_key() const {
    // The output length is far below HKDF's limit, so the derivation cannot fail.
    return *crypto::hkdf({}, bytes_, crypto::view(label), 32);
}

} // namespace backup
