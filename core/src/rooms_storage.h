// The MLS library's storage tables in the store's database, and their own migrations.
//
// Every key and value the MLS storage writes is encoded by the storage codec (compact JSON text)
// and kept as a BLOB:
//   mls_group_data       (group_id, data_type) -> data: a group's state items (context, tree,
//                        transcript hashes, confirmation tag, secrets, own leaf index, config)
//   mls_proposals        (group_id, proposal_ref) -> proposal: queued proposals of a group
//   mls_own_leaf_nodes   (group_id, position) -> leaf_node: this member's leaf nodes, in the
//                        order written (position is a plain counter)
//   mls_epoch_key_pairs  (group_id, epoch, leaf_index) -> key_pairs: per-epoch encryption keys
//   mls_signature_keys   public_key -> key_pair
//   mls_encryption_keys  public_key -> key_pair
//   mls_key_packages     hash_ref -> key_package: key package bundles with their private keys
//   mls_psks             psk_id -> psk_bundle: pre-shared keys
// `mls_migrations` records which of these migrations have run (version, name).
#pragma once

#include "core/src/db.h"
#include "core/src/json.h"
#include "core/src/store_error.h"
#include "crypto/crypto.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rooms {

// Runs the MLS storage migrations that `mls_migrations` does not list yet, each with its record,
// inside one transaction (a savepoint when the caller holds one). Fails with Db "MLS tables: {}".
store::Result<void> migrate_mls(db::Connection &conn);

// The encoding of every value the MLS storage writes: compact JSON text, no framing. Decoding
// reads it with the strict JSON reader; the error is the reader's text.
struct JsonCodec {
    static std::vector<std::uint8_t> encode(const json::Ordered &value);
    static std::expected<json::Ordered, std::string> decode(std::span<const std::uint8_t> text);
};

// Stores a signature key pair in the MLS storage under its public key, in the key pair's stored
// form. Db with the database's text when the write fails.
store::Result<void> put_signature_key_in(db::Connection &conn, const crypto::Ed25519KeyPair &pair);
// The signature key pair stored under a public key; none when there is none. Db "{}: {}" with
// "stored signature key" when the stored value is not an Ed25519 key pair.
store::Result<std::optional<crypto::Ed25519KeyPair>>
signature_key_in(db::Connection &conn, std::span<const std::uint8_t> public_key);

// Whether the MLS storage holds the state of any group; false before migrate_mls has run.
store::Result<bool> any_group_stored_in(db::Connection &conn);

} // namespace rooms
