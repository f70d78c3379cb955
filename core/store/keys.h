// This device's identity, the account key and the keys pinned for other people, as read from
// the store's connection. The `_in` reads run inside the caller's transaction or savepoint.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"
#include "crypto/crypto.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rooms {

using Bytes = std::vector<std::uint8_t>;

struct OwnIdentity {
    std::string identity; // "person/device" or an agent identity
    Bytes signature_key;  // the public half of the device's MLS signature key pair
};

// An account key pair in its stored form, with its public key.
struct AccountKey {
    crypto::Secret key_pair; // {"private":[...],"public":[...],"signature_scheme":"ED25519"}
    Bytes public_key;        // 32 bytes
};

// This device's identity and signature public key; none before an identity was made.
store::Result<std::optional<OwnIdentity>> identity_in(db::Connection &conn);

// Reads a key pair in its stored form and gives it back with its public key. Db "not an account
// key: {}" when it does not read as one, "not an Ed25519 account key" for another scheme.
store::Result<AccountKey> check_account_key(std::span<const std::uint8_t> key_pair);

// The stored form of an Ed25519 key pair: compact JSON with "private", "public" (32 numbers
// each) and "signature_scheme" "ED25519", in that order.
crypto::Secret stored_key_pair(const crypto::Ed25519KeyPair &pair);
// The Ed25519 key pair of a stored form, or the reason it is not one.
std::expected<crypto::Ed25519KeyPair, std::string>
read_key_pair(std::span<const std::uint8_t> text);

// Stores the account key pair when the store has none and pins it for the own person when the
// store has an identity. Db "this history belongs to another account key" when another key is
// stored; check_account_key's refusals. Opens no transaction of its own.
store::Result<void> import_account_key_in(db::Connection &conn,
                                          std::span<const std::uint8_t> key_pair);

// Trust on first use: pins the person's account key unless one is pinned, then records the
// nickname once. Db "{}'s account key changed; not trusted" when another key is pinned (the pin
// stays); the nickname refusals of pin_person_nickname_in.
store::Result<void> pin_person_key_in(db::Connection &conn, std::string_view person,
                                      std::span<const std::uint8_t> account_key,
                                      std::optional<std::string_view> nickname, std::int64_t at);
// Records the nickname of a pinned person. Db when another person holds it ("the server gave the
// nickname {} to two people; not trusted"), when the person was recorded with another one ("the
// server named {} differently than before ({}); not trusted") or has no pin ("no pinned key for
// {}; the nickname {} cannot be recorded").
store::Result<void> pin_person_nickname_in(db::Connection &conn, std::string_view person,
                                           std::string_view nickname);

// This account's own public key; none while the store has no account key.
store::Result<std::optional<Bytes>> account_key_public_in(db::Connection &conn);

// The account public key pinned for a person; none for a person never seen.
store::Result<std::optional<Bytes>> person_account_key_in(db::Connection &conn,
                                                          std::string_view person);

// The nickname recorded for a person; none for an unknown person or one without a nickname.
store::Result<std::optional<std::string>> person_nickname_in(db::Connection &conn,
                                                             std::string_view person);

} // namespace rooms
