// Where the library keeps its state: a small key-value interface that the caller implements
// (the store puts it on its own database connection, so the caller's transaction covers every
// write), typed reads and writes of the values kept outside groups, and an in-memory store for
// tests. Every value written is compact JSON text; byte fields are lower-case hex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mls/key_package.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/suite.h"

namespace mls {

// What a stored value is. Group parts are keyed by the group id, the others as noted.
enum class StateKind : std::uint8_t {
    signature_key_pair = 1,  // by signature public key
    key_package = 2,         // a KeyPackageBundle, by KeyPackageRef
    encryption_key_pair = 3, // an HPKE key pair of an own Update proposal, by public key
    psk = 4,                 // an external pre-shared key, by psk_id
    group_state = 5,         // context, own leaf, keys, epoch secrets, transcript hash
    group_tree = 6,          // the public ratchet tree
    secret_tree = 7,         // the remaining message keys of the epoch
    proposals = 8,           // proposals received in the epoch, with their references
    pending_commit = 9,      // an own commit built but not yet merged
    past_epochs = 10,        // message keys of earlier epochs kept for late messages
    resumption_psk = 11,     // by group id followed by the epoch as 8 big-endian bytes
    tree_node = 12,          // rows: one node of the ratchet tree with its tree hash, by index
};

// Trees a storage has handed out, by group, each under the token its rows had then. A storage
// that changes a token with every change of the rows (inside the caller's transaction, so that
// a rollback brings the old token back with the old rows) may offer one; loading then reuses
// the tree instead of reading and decoding every node.
class TreeCache {
public:
    TreeCache();
    ~TreeCache();
    // The tree kept for the group under exactly this token, if any.
    std::optional<Tree> find(ByteView group_id, ByteView token) const;
    void keep(ByteView group_id, Bytes token, const Tree &tree);
    void clear();

private:
    struct Entry;
    std::map<Bytes, std::unique_ptr<Entry>> entries_;
};

// The caller's storage. A failure is returned as an Error of kind Storage; the library passes
// it on unchanged, so a caller can tell storage faults from refused input.
class Storage {
public:
    virtual ~Storage() = default;
    // The value under (kind, key), or nothing when there is none.
    virtual Result<std::optional<Bytes>> get(StateKind kind, ByteView key) = 0;
    // Writes or replaces the value under (kind, key).
    virtual Result<void> put(StateKind kind, ByteView key, ByteView value) = 0;
    // Deletes the value under (kind, key); deleting a missing value succeeds.
    virtual Result<void> remove(StateKind kind, ByteView key) = 0;

    // Values kept one row per index under a group id (the nodes of a ratchet tree): every
    // row of the group in ascending index order; writing or replacing one row; deleting the
    // rows whose index is `from` or more.
    virtual Result<std::vector<std::pair<std::uint32_t, Bytes>>> rows(StateKind kind,
                                                                      ByteView group_id) = 0;
    virtual Result<void> put_row(StateKind kind, ByteView group_id, std::uint32_t index,
                                 ByteView value) = 0;
    virtual Result<void> remove_rows(StateKind kind, ByteView group_id, std::uint32_t from) = 0;

    // A token that changes with every change of the group's rows of this kind, and a cache of
    // loaded trees keyed by it; none by default, and then every load reads the rows.
    virtual Result<std::optional<Bytes>> rows_token(StateKind kind, ByteView group_id);
    virtual TreeCache *tree_cache() { return nullptr; }
};

// Storage in a map, for tests and throw-away public views. Copying it copies the state.
class MemoryStorage : public Storage {
public:
    Result<std::optional<Bytes>> get(StateKind kind, ByteView key) override;
    Result<void> put(StateKind kind, ByteView key, ByteView value) override;
    Result<void> remove(StateKind kind, ByteView key) override;
    Result<std::vector<std::pair<std::uint32_t, Bytes>>> rows(StateKind kind,
                                                              ByteView group_id) override;
    Result<void> put_row(StateKind kind, ByteView group_id, std::uint32_t index,
                         ByteView value) override;
    Result<void> remove_rows(StateKind kind, ByteView group_id, std::uint32_t from) override;
    // The number of bytes stored under a key of any kind, and of all values.
    std::size_t size_of(ByteView key) const;
    std::size_t total_size() const;
    const std::map<std::pair<StateKind, Bytes>, Bytes> &values() const { return values_; }

private:
    std::map<std::pair<StateKind, Bytes>, Bytes> values_;
    std::map<std::pair<StateKind, Bytes>, std::map<std::uint32_t, Bytes>> rows_;
};

// ---- values kept outside groups (Storage errors pass through; a stored value that does
// not parse fails with Storage too) ----

Result<void> store_signature_key_pair(Storage &storage, const SignatureKeyPair &pair);
Result<std::optional<SignatureKeyPair>> load_signature_key_pair(Storage &storage,
                                                                ByteView public_key);
Result<void> delete_signature_key_pair(Storage &storage, ByteView public_key);

// Stores a bundle under its KeyPackageRef and returns the reference.
Result<Bytes> store_key_package(Storage &storage, const Suite &suite,
                                const KeyPackageBundle &bundle);
Result<std::optional<KeyPackageBundle>> load_key_package(Storage &storage, ByteView ref);
Result<void> delete_key_package(Storage &storage, ByteView ref);

Result<void> store_encryption_key_pair(Storage &storage, const HpkeKeyPair &pair);
Result<std::optional<HpkeKeyPair>> load_encryption_key_pair(Storage &storage, ByteView public_key);
Result<void> delete_encryption_key_pair(Storage &storage, ByteView public_key);

// External pre-shared keys, by psk_id.
Result<void> store_psk(Storage &storage, ByteView psk_id, ByteView psk);
Result<std::optional<Secret>> load_psk(Storage &storage, ByteView psk_id);
Result<void> delete_psk(Storage &storage, ByteView psk_id);

// ---- encodings shared with the group module ----

// The remaining secrets and ratchets of a secret tree, and back. Decoding fails with Storage
// for damaged bytes.
Result<Bytes> encode_secret_tree(const SecretTree &tree);
Result<SecretTree> decode_secret_tree(const Suite &suite, ByteView bytes, RatchetLimits limits);

// Compact JSON text of a value; the parsed JSON of a stored value (Storage when it does not
// parse); a hex field of a stored object (Storage when missing or not hex).
Bytes json_bytes(const nlohmann::json &value);
Result<nlohmann::json> parse_stored(ByteView text);
Result<Bytes> hex_field(const nlohmann::json &object, const char *name);

// The key of a resumption PSK: group id then the epoch, 8 bytes big-endian.
Bytes resumption_psk_key(ByteView group_id, std::uint64_t epoch);

} // namespace mls
