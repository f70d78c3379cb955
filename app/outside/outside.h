// Outside agents' connector lines: the request line a connector prints for the owner to paste,
// its checks and preview, and the identity line handed back to the connector. Pure text work.
#pragma once

#include "core/records/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace outside {

using Bytes = std::vector<std::uint8_t>;

// What the agents view shows before the owner adds the agent.
struct OutsidePreview {
    std::string name;
    std::string provider;
    std::string provider_words;
    std::optional<std::string> model;
    std::string fingerprint;

    // {"name","provider","providerWords","model","fingerprint"} in that order; no "model"
    // without one.
    ::json::Ordered to_value() const;
};

// A checked request line; every field as written in the line.
struct OutsideRequest {
    std::string key; // the connector's signature key, lower-case hex
    std::string name;
    std::string provider;
    std::optional<std::string> model;

    // Name, provider and model copied, the provider in words and the key's fingerprint.
    OutsidePreview preview() const;
};

// "quendal-connector-request:1:{key}:{name}:{provider}[:{model}]", trimmed, every field
// checked; the first failing check's sentence otherwise.
std::expected<OutsideRequest, std::string> parse_request_line(std::string_view line);

// Nothing, or "the line names no signature key", "the signature key is too long" (over 256
// bytes), "the signature key must be lower-case hex of even length".
std::expected<void, std::string> check_public_key(std::string_view key);
// Nothing for 1 to 40 letters, digits, spaces, '-' and '_'; otherwise the sentence naming the
// length or the first character that is not allowed.
std::expected<void, std::string> check_name(std::string_view name);
// Nothing for exactly "anthropic", "ollama-local", "ollama-cloud" or "other"; otherwise "the
// provider must be one of anthropic, ollama-local, ollama-cloud, other".
std::expected<void, std::string> check_provider(std::string_view provider);
// Nothing for 1 to 64 letters, digits, '.', '-', '_', '/' and ':'; otherwise the sentence naming
// the emptiness, the length or the first character that is not allowed.
std::expected<void, std::string> check_model(std::string_view model);

// The device name of an outside agent: the checked name with every space turned into '-'; the
// name check's sentence, or the cleaned-name sentence when that is no identity part.
std::expected<std::string, std::string> cleaned_name(std::string_view name);

// The bytes of an even number of digits 0-9 and a-f; none for anything else, the empty text
// included.
std::optional<Bytes> decode_lower_hex(std::string_view text);

// The first 10 bytes of SHA-256 of the bytes in lower-case hex, in five groups of four joined by
// spaces (24 characters).
std::string fingerprint(std::span<const std::uint8_t> bytes);

// "quendal-connector-identity:1:" the identity's bytes in hex, ':' and the first 10 bytes of
// SHA-256 of the account's public key in hex. Holds no key and no secret.
std::string identity_line(std::string_view identity, std::span<const std::uint8_t> account_key);

// The words shown for a provider word: "Anthropic", "Ollama on the owner's computer", "Ollama
// cloud", "other", and "another provider" for any other text.
std::string_view provider_words(std::string_view provider);

} // namespace outside
