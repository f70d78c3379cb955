/*
 * Turns bytes into hexadecimal or base64 text and back. The encoders accept any bytes; the
 * decoders give either the whole result or nothing, never a part. Base64 works in groups of three
 * bytes and four characters, in both directions. Both decoders rest on one convention: a digit
 * helper yields -1 for a character outside its alphabet, and the decoder turns that into an empty
 * optional.
 */
#include "crypto/encoding.h"

#include <array>

namespace encoding {

namespace {
constexpr char hex_digits[] = "0123456789abcdef";
constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(hex_digits[b >> 4]);
        out.push_back(hex_digits[b & 15]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    // Large values (a group's tree) pass through here on every load: one table look-up per
    // digit, written in place.
    static const auto table = [] {
        // Indexed by the unsigned byte value, so bytes from 0x80 up have an entry too, and it is
        // -1 as for other non-digits. The element type must stay signed to hold that -1.
        std::array<std::int8_t, 256> t{};
        for (int c = 0; c < 256; ++c)
            t[c] = static_cast<std::int8_t>(hex_value(static_cast<char>(c)));
        return t;
    }();
    std::vector<std::uint8_t> out(text.size() / 2);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    int bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = table[in[2 * i]], lo = table[in[2 * i + 1]];
        // OR keeps the sign bit of a -1, so one bad digit leaves bad negative to the end: "0g"
        // gives 0 | -1 = -1. The byte stored for such a pair is meaningless and is dropped with
        // out.
        bad |= hi | lo;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (bad < 0) return std::nullopt;
    return out;
}

std::string b64(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t b0 = bytes[i], b1 = n > 1 ? bytes[i + 1] : 0, b2 = n > 2 ? bytes[i + 2] : 0;
        out.push_back(b64_alphabet[b0 >> 2]);
        out.push_back(b64_alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(n > 1 ? b64_alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=');
        out.push_back(n > 2 ? b64_alphabet[b2 & 63] : '=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (last && k >= 2 && c == '=') {
                v[k] = 0;
                ++pads;
                continue;
            }
            v[k] = b64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // For "YWI=" the values are 24, 22, 8 and 0, so word is 0x616200 and the single pad leaves
        // 0x61 and 0x62.
        std::uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(word >> 16));
        if (pads < 2) out.push_back(static_cast<std::uint8_t>(word >> 8));
        if (pads < 1) out.push_back(static_cast<std::uint8_t>(word));
    }
    return out;
}

}  // namespace encoding
