// Synced settings: named JSON values shared by one person's devices, signed with the account
// key and sealed under a key derived from it, and taken in by a counter that grows with every
// change. These are the pieces that work without the store; the store's methods build on them.
#pragma once

#include "core/records/json.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "crypto/crypto.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

using Bytes = std::vector<std::uint8_t>;

// The account's Ed25519 key pair as read from its stored form
// {"private":[32 numbers],"public":[32 numbers],"signature_scheme":"ED25519"}.
struct KeyPair {
    crypto::Secret seed;
    Bytes public_key;
};

// Reads the stored key pair. Db "the stored account key is damaged: {}" when it is not JSON, its
// halves are not 32 bytes or do not belong together; the errors of private_bytes pass through.
store::Result<KeyPair> key_pair(std::span<const std::uint8_t> stored);
// The bytes of the stored key pair's "private" list. Db "the stored account key is damaged: {}",
// "the stored account key has no private half" or "the stored account key's private half is not
// bytes".
store::Result<crypto::Secret> private_bytes(std::span<const std::uint8_t> stored);
// HKDF-SHA256 (no salt) of the private half with info "quendal settings v1": 32 bytes.
store::Result<crypto::Secret> settings_key(std::span<const std::uint8_t> stored);

// Signs "quendal setting v1:" + setting text, builds {"setting":...,"sig":...} and seals it with
// AES-256-GCM under a fresh 12-byte nonce: nonce || ciphertext || tag. Fails only as Db.
store::Result<Bytes> seal_body(const KeyPair &key, crypto::ByteView settings_key,
                               std::string_view setting_text);
// Opens sealed bytes offered under `name` and checks the signature; gives the setting text.
// Every failure is Refused, with a text that begins "setting {name}: ".
store::Result<std::string> open_body(const KeyPair &key, crypto::ByteView settings_key,
                                     std::string_view name, crypto::ByteView sealed);
// Whether `sig` is the Ed25519 signature of "quendal setting v1:" + text under the public key.
bool verify(crypto::ByteView public_key, std::string_view setting_text, crypto::ByteView sig);

// Hexadecimal digits (either case) to bytes; none for an odd length or another character.
std::optional<Bytes> hex_decode(std::string_view text);

// Writes one stored setting; an existing name gets the new counter, value and at.
store::Result<void> store_setting(db::Connection &conn, std::string_view name, std::int64_t counter,
                                  const ::json::Sorted &value, std::int64_t at);
// Raises the relay version of taken settings to `version` (never lowers it).
store::Result<void> note_settings_version_in(db::Connection &conn, std::uint64_t version);

} // namespace settings
