// One identity's local encrypted database: opening, keying and the reads and writes of the
// rest of the program. A Store is used by one thread at a time and starts no threads.
#pragma once

#include "core/src/db.h"
#include "core/src/role_record.h"
#include "core/src/store_error.h"
#include "core/src/store_roles.h"
#include "core/src/store_rooms.h"
#include "core/src/store_files.h"
#include "core/src/store_search.h"
#include "crypto/crypto.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

using Bytes = std::vector<std::uint8_t>;

// The folder of kept files for a database path: its parent joined with "files" ("." when the
// path has no parent).
std::filesystem::path files_dir_of(const std::filesystem::path &db_path);

class Store {
public:
    // Opens an existing store (`existing` true) or creates a new one, keys it with the raw
    // 32-byte key, proves the key, switches to a write-ahead log and migrates the schema.
    // NotFound / AlreadyExists / WrongKey leave the file as it was.
    static Result<Store> open(const std::filesystem::path &path, std::span<const std::uint8_t> key,
                              bool existing);

    Store(Store &&) noexcept = default;
    Store &operator=(Store &&) noexcept = default;

    db::Connection &conn() { return conn_; }
    const std::filesystem::path &files_dir() const { return files_dir_; }

    // Brings the schema to the current version; run once by open().
    Result<void> migrate();

    // ---- schema and migrations ----

    // The account key pair in its stored form (JSON text, secret). Db "this store has no account
    // key" when there is none; changes nothing.
    Result<crypto::Secret> export_account_key();

    // ---- local settings and device bookkeeping ----

    // ---- messages and profiles ----

    // ---- full-text search ----

    // Hits for every term of `text` (search_terms) under the filter, newest first, at most
    // search_limit; none without a query when the text has no term. Messages of unaccepted
    // devices and messages hidden as suspicious give no hit. Db when a statement fails.
    Result<std::vector<Hit>> search(std::string_view text, const Filter &filter);
    // Indexes the text of the kept copy of `file_ref` for every message of `room` that carries
    // it and is not indexed yet: plain-text files (mime "text/..." or a name ending in .md,
    // .markdown or .txt) of at most kept_text_limit bytes whose copy is there and is UTF-8.
    // Db when a key or hash is damaged or the copy does not open or read to a good end; rows of
    // earlier messages stay. Begins no transaction of its own.
    Result<void> index_kept_text(std::string_view room, std::string_view file_ref);

    // ---- rooms ----

    // Every known room id in the order learned, deleted and left rooms included.
    Result<std::vector<std::string>> rooms();
    // The room's display name / description; none without a row (or a NULL description).
    Result<std::optional<std::string>> room_name(std::string_view room);
    Result<std::optional<std::string>> room_description(std::string_view room);
    Result<bool> room_deleted(std::string_view room);
    Result<bool> room_left(std::string_view room);
    // Marks the room deleted by its owner / left by this account (the first time is kept) and
    // drops its unfinished private start. Safe to repeat.
    Result<void> mark_deleted(std::string_view room, std::int64_t at);
    Result<void> mark_left(std::string_view room, std::int64_t at);
    Result<void> unmark_left(std::string_view room);
    // True when the outbox holds a change entry for the room, in any state.
    Result<bool> change_waits(std::string_view room);
    // True when an unsent, unrefused outbox entry is held back until after `now`.
    Result<bool> outbox_waiting(std::int64_t now);
    // Replaces the room's set of identities waiting to be removed.
    Result<void> note_removals(std::string_view room, std::span<const std::string> identities);
    Result<void> finish_private_start(std::string_view room);
    // The room of the newest unfinished private start with `person`, when it is still usable.
    Result<std::optional<std::string>> unfinished_private_start(std::string_view own_person,
                                                                std::string_view person);
    // The most recently learned live private chat whose roles and group hold this device's
    // person and `person`; none before this device has an identity.
    Result<std::optional<std::string>> private_chat_with(std::string_view person,
                                                         const MembersOf &members_of);
    // True when the room is a private chat whose two people include both a and b.
    Result<bool> private_chat_people(std::string_view room, std::string_view a, std::string_view b);
    // The earliest member (lowest generation, then id) other than `leaving`, preferring people
    // on `preferred`; none when nobody else is in the room.
    Result<std::optional<std::string>> oldest_other(std::string_view room, std::string_view leaving,
                                                    std::span<const std::string> preferred,
                                                    const MembersOf &members_of);
    // Who takes the room over when `leaving` gives up their account: the oldest admin that
    // counts, else the oldest other member; none for a private chat.
    Result<std::optional<std::string>> successor(std::string_view room, std::string_view leaving,
                                                 const MembersOf &members_of);

    // ---- file keeping records and file asks ----

    // Every file of every message with its keeping state, by room, sent_at and file row.
    // Db when a statement fails or a stored fail count does not fit 32 bits.
    Result<std::vector<FileKeeping>> file_keeping();
    // Marks the room's rows of `file_ref` kept at `kept_at` (clearing gone and the failure
    // columns), then indexes the copy's text. An indexing failure is recorded as the rows'
    // keep_failed_reason ("kept, but its text could not be read for search: {}") and does not
    // fail the marking. Db when an update fails.
    Result<void> mark_file_kept(std::string_view room, std::string_view file_ref,
                                std::int64_t kept_at);
    // Forgets that the file is kept and removes its indexed text; safe to repeat.
    Result<void> clear_file_kept(std::string_view room, std::string_view file_ref);
    // The state of the room's first row of `file_ref`: kept or gone; none for no row or none.
    Result<std::optional<KeepState>> file_kept(std::string_view room, std::string_view file_ref);
    Result<void> mark_file_gone(std::string_view room, std::string_view file_ref);
    // The reason and count of the room's first row of `file_ref`; none when it has no reason.
    Result<std::optional<KeepFailure>> file_keep_failure(std::string_view room,
                                                         std::string_view file_ref);
    // Notes when this device asked its other devices for the file; a newer ask replaces it.
    Result<void> record_file_ask(std::string_view room, std::string_view file_ref,
                                 std::int64_t asked_at);
    Result<void> clear_file_ask(std::string_view room, std::string_view file_ref);
    Result<std::optional<std::int64_t>> file_ask_at(std::string_view room,
                                                    std::string_view file_ref);
    // Every (room, file reference) asked for, in no particular order.
    Result<std::vector<std::pair<std::string, std::string>>> asked_file_refs();

    // ---- people, account keys and key changes ----

    // ---- member generations and roles in force ----

    // The room's stored roles; none without any.
    Result<std::optional<Roles>> roles(std::string_view room);
    // The owner and admins that count among the room's current members; none without roles.
    Result<std::optional<role_record::Effective>> effective_roles(std::string_view room,
                                                                  const MembersOf &members_of);

    // ---- stored role chain, role heads and role holders ----

    // Signs a record with this store's account key. Refused when its by is not this device's
    // person or the record does not read back; Db without an identity or a sound account key.
    Result<role_record::SignedRecord> sign_role_record(const role_record::Record &record);
    // Stores a read answer's role records and refreshes the room's roles, in one transaction.
    // Unreadable records are noted as a role failure and skipped; any other failure rolls back.
    Result<void> apply_role_chain(std::string_view room,
                                  std::span<const role_record::SignedRecord> records,
                                  std::int64_t at_seq);
    // Notes a role failure at the stated head (or at n 0 now): a stated key did not match.
    Result<void> mark_role_mismatch(std::string_view room);
    // The role failure the room list shows; none when the roles are sound.
    Result<std::optional<RoleFailure>> role_failure(std::string_view room);
    // (room, fingerprint) for each room this device is new to whose adder stated a
    // fingerprint for `person`.
    Result<std::vector<std::pair<std::string, std::string>>>
    newcomer_stated_fingerprints(std::string_view person);
    // The last record of the room's stored chain that passes the check; none without one.
    Result<std::optional<RoleHead>> role_head(std::string_view room);
    // The head with the roles in force and their holders' fingerprints, to state to devices
    // just added; Refused "this room's roles are not known yet" without stored roles.
    Result<std::optional<std::pair<RoleHead, HeadStatement>>>
    role_head_statement(std::string_view room, const MembersOf &members_of);
    // Compares the relay's holders with the newest record (`newest`, else the last stored one);
    // a newcomer's matching holders get generation 0. An unreadable record is Refused after its
    // failure is noted.
    Result<void> seed_role_holders(std::string_view room, const role_record::Effective &holders,
                                   std::optional<std::string_view> newest);
    // A read answer without holders: a newcomer with a room chain notes a holder failure.
    Result<void> note_missing_holders(std::string_view room);
    // Compares the relay's holders with the roles in force (not while awaiting the head).
    Result<void> compare_role_holders(std::string_view room, const role_record::Effective &holders,
                                      const MembersOf &members_of);

    // ---- MLS rooms: identity, key packages, groups ----

    // This device's identity text and signature public key; none before create_identity.
    Result<std::optional<std::pair<std::string, Bytes>>> identity();
    // Makes the device's MLS signature key pair, stores it in the MLS storage and records the
    // identity (pinning the own account key when the store has one), in one transaction. Db
    // "this store already has an identity", or "{}: {}" with "signature key" or "store
    // signature key". Gives the signature public key.
    Result<Bytes> create_identity(std::string_view identity);
    // Makes and imports a new account key pair; gives its public key. import_account_key's
    // refusals.
    Result<Bytes> create_account_key();
    // Stores an account key pair in its stored form (import_account_key_in). Db "this store
    // already has an account key" when it has one.
    Result<void> import_account_key(std::span<const std::uint8_t> key_pair);
    // This account's public key; none while the store has no account key.
    Result<std::optional<Bytes>> account_key_public();
    // True when a start-over (a new account key) is pending.
    Result<bool> start_over_pending();
    // Whether a start-over may begin: at once when one is pending; Refused when the store has an
    // identity, an account key or a room.
    Result<void> start_over_ready();
    // pin_person_key_in at the current time, without a transaction: a first pin stays even when
    // the nickname is then refused.
    Result<void> pin_person_key(std::string_view person, std::span<const std::uint8_t> account_key,
                                std::optional<std::string_view> nickname);
    // Pins the own account key for the own person with the nickname the relay gave. Db "this
    // store has no identity yet", "this store has no account key", or the pinning refusals.
    Result<void> set_own_nickname(std::string_view nickname);
    Result<std::optional<std::string>> person_nickname(std::string_view person);
    Result<std::optional<Bytes>> person_account_key(std::string_view person);

    // The account key's device vouch over `data` (a device's signature public key). Db "this
    // store has no account key", "the stored account key is damaged: {}" or the signer's text.
    Result<Bytes> vouch(std::span<const std::uint8_t> data);
    // The account key's agent vouch for an agent identity and its signature public key; the
    // same failures, and the agent-identity refusals of vouch::sign_agent.
    Result<Bytes> vouch_agent(std::string_view identity, std::span<const std::uint8_t> data);
    // The own identity and its signature over the connect proof of the relay's nonce. The
    // failures of rooms::me, or the payload's refusal.
    Result<std::pair<std::string, Bytes>> connect_proof(std::span<const std::uint8_t> nonce);

    // The room's read position and rejoin mark (room_sync::next_seq_in, must_rejoin_in).
    Result<std::uint64_t> next_seq(std::string_view room);
    Result<bool> must_rejoin(std::string_view room);

    // ---- outbox and received log entries ----

private:
    Store(db::Connection conn, std::filesystem::path files_dir)
        : conn_(std::move(conn)), files_dir_(std::move(files_dir)) {}

    db::Connection conn_;
    std::filesystem::path files_dir_;
};

} // namespace store
