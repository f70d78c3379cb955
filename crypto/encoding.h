// Hexadecimal and base64 (RFC 4648 standard alphabet, padded) text codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace encoding {

// Lower-case hexadecimal, two digits per byte, high half first.
std::string hex(std::span<const std::uint8_t> bytes);
// Even length, digits 0-9, a-f or A-F; nothing for anything else. The empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Base64, always padded, no line breaks.
std::string b64(std::span<const std::uint8_t> bytes);
// Length a multiple of 4; alphabet characters only, except that the third and fourth
// characters of the last group may each be '=' (read as 0; one '=' gives 2 bytes, two give 1).
// Dropped bits are not examined; whitespace is refused. Nothing for anything else.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text);

}  // namespace encoding
