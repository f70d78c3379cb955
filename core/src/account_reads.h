// Reads of this device's identity, the account key and people's pinned keys, for the people,
// profile and settings code until the room layer offers them.
#pragma once

#include "core/src/agent.h"
#include "core/src/db.h"
#include "core/src/store_error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace account_reads {

using Bytes = std::vector<std::uint8_t>;

// This device's identity and MLS signature public key; none before one is made.
store::Result<std::optional<std::pair<std::string, Bytes>>> identity_in(db::Connection &conn);
// This account's public key; none without an account key.
store::Result<std::optional<Bytes>> account_key_public_in(db::Connection &conn);
// The stored account key pair text; Db "this store has no account key" without one.
store::Result<Bytes> export_account_key_in(db::Connection &conn);
// The key pair bytes and their public key; Db "not an account key: {}" or "not an Ed25519
// account key".
store::Result<std::pair<Bytes, Bytes>> check_account_key(std::span<const std::uint8_t> bytes);
// The account key pinned for the person; none when the person has no row.
store::Result<std::optional<Bytes>> person_account_key_in(db::Connection &conn,
                                                          std::string_view person);
// The nickname recorded for the person; none without a row or nickname.
store::Result<std::optional<std::string>> person_nickname_in(db::Connection &conn,
                                                             std::string_view person);

} // namespace account_reads
