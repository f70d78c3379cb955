// Readers of one field of a relay answer, the relay's text encodings, the client's clock and two
// small path and identity helpers. Reader failures are Error::Protocol with fixed texts.
#pragma once

#include "core/net/error.h"
#include "core/records/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net {

using Bytes = std::vector<std::uint8_t>;

// The value under `key`; null when the answer is not an object or the key is missing.
const ::json::Sorted &field(const ::json::Sorted &answer, std::string_view key);

// A text; else "an answer has no text {key}".
Result<std::string_view> field_str(const ::json::Sorted &answer, std::string_view key);
// A whole number from 0 to 2^64 - 1; else "an answer has no whole number {key}".
Result<std::uint64_t> field_u64(const ::json::Sorted &answer, std::string_view key);
// A whole number up to 4,294,967,295; larger: "an answer's {key} is too large: {n}".
Result<std::uint32_t> count_field(const ::json::Sorted &answer, std::string_view key);
// Missing or null: none; a signed 64-bit whole number: it; another number:
// "an answer's {key} is not a whole number"; another type: "an answer's {key} is not a number".
Result<std::optional<std::int64_t>> opt_field_ms(const ::json::Sorted &answer, std::string_view key);
// Missing or null: none; true or false: it; else "an answer's {key} is not true or false".
Result<std::optional<bool>> opt_field_bool(const ::json::Sorted &answer, std::string_view key);
// Base64 bytes; not a text: "an answer has no text {key}"; not base64:
// "the {key} in an answer is not base64".
Result<Bytes> frame_bytes(const ::json::Sorted &answer, std::string_view key);

// Standard base64, always padded.
std::string b64(std::span<const std::uint8_t> bytes);
// Strict standard base64 with padding; nothing for anything else (no whitespace).
std::optional<Bytes> b64_decode(std::string_view text);
// Lower-case hexadecimal, two digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);
// Even length, digits of either case; nothing for anything else.
std::optional<Bytes> hex_decode(std::string_view text);

// Digits with one optional leading '+', within 64 bits; else none.
std::optional<std::uint64_t> decimal_u64(std::string_view text);

// The wall clock in whole milliseconds since 1970, or Error::Connection
// "the system clock is before 1970: {}".
Result<std::int64_t> now_ms();

// The path with the suffix appended to its text, no separator: "a/b" + ".part" is "a/b.part".
std::filesystem::path sidecar(const std::filesystem::path &path, std::string_view suffix);

// The text before the first '/'; without one, Error::Protocol "not an identity: {}" (quoted).
Result<std::string_view> person_of(std::string_view identity);

} // namespace net
