// The MLS library's storage tables in the store's database, and their own migrations.
//
// Every value the MLS storage writes is compact JSON text (the storage codec), kept as a BLOB
// under its raw key bytes:
//   mls_group_data       (group_id, data_type) -> data: a group's parts (state, secret tree,
//                        proposals, pending commit, past epochs, kept resumption secrets, the
//                        token of its tree's rows), by part name
//   mls_tree_nodes       (group_id, node_index) -> data: one node of a group's ratchet tree
//                        with its tree hash; every write of these rows gives the group a new
//                        random token ("tree_token"), so a cached tree is never taken for a
//                        state that a rollback or another connection left
//   mls_signature_keys   public_key -> key_pair ({"private":[..],"public":[..],
//                        "signature_scheme":"ED25519"})
//   mls_encryption_keys  public_key -> key_pair: HPKE keys of own update proposals
//   mls_key_packages     hash_ref -> key_package: key package bundles with their private keys
//   mls_psks             psk_id -> psk_bundle: pre-shared keys
//   mls_proposals, mls_own_leaf_nodes, mls_epoch_key_pairs: created by the first migration and
//                        kept for stores that have them; the library keeps these items inside
//                        the group's parts
// `mls_migrations` records which of these migrations have run (version, name).
#pragma once

#include "core/records/json.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "crypto/crypto.h"
#include "mls/storage.h"
#include "mls/suite.h"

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
    static std::vector<std::uint8_t> encode(const ::json::Ordered &value);
    static std::expected<::json::Ordered, std::string> decode(std::span<const std::uint8_t> text);
};

// The MLS library's provider for one operation: the room suite's crypto, and storage over the
// store's own connection, so every MLS write belongs to the caller's transaction or savepoint
// and is undone with it. Values are the library's compact JSON texts (see JsonCodec); keys are
// the raw key bytes. A failed statement is an mls::Error of kind Storage with the database's text.
class Provider final : public mls::Storage {
public:
    // `cache`, when given, keeps loaded trees between operations (the store owns it).
    explicit Provider(db::Connection &conn, mls::TreeCache *cache = nullptr);
    const mls::Suite &suite() const;
    mls::Storage &storage() { return *this; }
    db::Connection &connection() { return conn_; }

    mls::Result<std::optional<mls::Bytes>> get(mls::StateKind kind, mls::ByteView key) override;
    mls::Result<void> put(mls::StateKind kind, mls::ByteView key, mls::ByteView value) override;
    mls::Result<void> remove(mls::StateKind kind, mls::ByteView key) override;
    mls::Result<std::vector<std::pair<std::uint32_t, mls::Bytes>>>
    rows(mls::StateKind kind, mls::ByteView group_id) override;
    mls::Result<void> put_row(mls::StateKind kind, mls::ByteView group_id, std::uint32_t index,
                              mls::ByteView value) override;
    mls::Result<void> remove_rows(mls::StateKind kind, mls::ByteView group_id,
                                  std::uint32_t from) override;
    mls::Result<std::optional<mls::Bytes>> rows_token(mls::StateKind kind,
                                                      mls::ByteView group_id) override;
    mls::TreeCache *tree_cache() override { return cache_; }

private:
    mls::Result<void> new_token(mls::ByteView group_id);
    mls::Result<void> remove_token(mls::ByteView group_id);
    db::Connection &conn_;
    mls::TreeCache *cache_;
};

// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, the one suite of every room and key package.
const mls::Suite &room_suite();

// Whether the MLS storage holds the state of any group; false before migrate_mls has run.
store::Result<bool> any_group_stored_in(db::Connection &conn);

} // namespace rooms
