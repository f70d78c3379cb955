// One identity's local encrypted database: opening, keying and the reads and writes of the
// rest of the program. A Store is used by one thread at a time and starts no threads.
#pragma once

#include "core/records/json.h"
#include "core/records/message.h"
#include "core/records/role_record.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "core/store/files.h"
#include "core/store/local.h"
#include "core/store/messages.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/search.h"
#include "core/store/settings_table.h"
#include "crypto/crypto.h"
#include "mls/storage.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The room layer's types that Store methods take and give. The methods that use them are
// written under core/rooms/, with these types' headers.
namespace rooms {
struct Joined;
struct KeyChange;
class Provider;
struct RoomAgent;
} // namespace rooms

namespace store {
class StoreMemo;
} // namespace store

namespace room_check {
struct Added;
// The same alias as in core/rooms/room_check.h.
using VouchCheck = std::function<bool(const Added &)>;
} // namespace room_check

namespace room_sync {
struct Answer;
struct Applied;
struct Entry;
struct Failed;
struct Gap;
struct Next;
struct Outgoing;
struct PendingWelcome;
struct UnreadableNote;
} // namespace room_sync

namespace removal_order {
struct Order;
struct Signed;
} // namespace removal_order

namespace snapshot {
class Reader;
class Writer;
struct SnapshotSince;
} // namespace snapshot

namespace store {
struct Repair;
struct RepairContext;
struct RepairStart;
struct RepairWait;
} // namespace store

namespace store {

using Bytes = std::vector<std::uint8_t>;

// The folder of kept files for a database path: its parent joined with "files" ("." when the
// path has no parent).
std::filesystem::path files_dir_of(const std::filesystem::path &db_path);

// Sets the connection's page cache to `mb` MiB (PRAGMA cache_size); `mb` is not checked.
Result<void> set_page_cache(db::Connection &conn, std::int64_t mb);

class Store {
public:
    // Opens an existing store (`existing` true) or creates a new one, keys it with the raw
    // 32-byte key, proves the key, switches to a write-ahead log, sizes the page cache (the
    // default, then page_cache_mb once migrated) and migrates the schema.
    // NotFound / AlreadyExists / WrongKey leave the file as it was.
    static Result<Store> open(const std::filesystem::path &path, std::span<const std::uint8_t> key,
                              bool existing);

    Store(Store &&) noexcept = default;
    Store &operator=(Store &&) noexcept = default;

    db::Connection &conn() { return conn_; }
    const std::filesystem::path &files_dir() const { return files_dir_; }

    // A second connection to the same file that only reads: it sees what was last committed,
    // never waits behind this connection's writes and refuses to write. Used by one thread at a
    // time, as any Store. Db with the cause when it cannot be opened.
    Result<Store> open_reader() const;
    // A number of its own for every store opened in this process (readers included), so that a
    // holder can tell a store opened anew from the one it knew.
    std::uint64_t serial() const { return serial_; }

    // Brings the schema to the current version; run once by open().
    Result<void> migrate();

    // ---- schema and migrations ----

    // The account key pair in its stored form (JSON text, secret). Db "this store has no account
    // key" when there is none; changes nothing.
    Result<crypto::Secret> export_account_key();

    // ---- local settings and device bookkeeping ----

    // The local setting's value, none when not set; Db "the local setting {} is damaged: {}".
    Result<std::optional<::json::Sorted>> local_setting(std::string_view name);
    // Sets (or replaces) a local setting; removing a missing one is no error.
    Result<void> set_local_setting(std::string_view name, const ::json::Sorted &value);
    Result<void> remove_local_setting(std::string_view name);

    // The page cache in MiB that the store opens with: the local setting page_cache_setting
    // brought into page_cache_min_mb..page_cache_max_mb, or page_cache_default_mb when it is not
    // set or not a whole number.
    Result<std::int64_t> page_cache_mb();
    // Keeps the page cache size and sets it on the open connection. Refused "the page cache is
    // 2 to 1024 MiB, not {}; nothing was changed" out of bounds.
    Result<void> set_page_cache_mb(std::int64_t mb);

    // The rooms whose history came with a device link ("files.linked.rooms"); empty when not
    // set, Db "the linked history's rooms are damaged: {}" for anything but a list of texts.
    Result<std::vector<std::string>> linked_history_rooms();
    Result<void> note_linked_history_rooms(const std::vector<std::string> &rooms);
    Result<void> clear_linked_history_rooms();

    // Whether this computer already ran the answer request.
    Result<bool> request_already_run(std::string_view request);
    // Records the request (keeping its first time) and drops answered requests and draft links
    // older than seven days, in one transaction.
    Result<void> remember_request_run(std::string_view request, std::int64_t now);

    // What became of a draft: none, posted or discarded.
    Result<std::optional<DraftLink>> draft_link(std::string_view draft);
    // The post of a draft that this device itself sent; none otherwise.
    Result<std::optional<std::string>> own_draft_post(std::string_view draft);
    // Record a draft as posted or discarded. A link this device made (own) is never overwritten
    // by a foreign one. Drops draft links older than seven days.
    Result<void> record_draft_post(std::string_view draft, std::string_view post, bool own,
                                   std::int64_t now);
    Result<void> record_draft_discarded(std::string_view draft, bool own, std::int64_t now);

    // Keeps (or replaces) a draft text for later.
    Result<void> keep_draft(std::string_view draft, std::string_view post, std::string_view body,
                            bool edited, std::int64_t at);
    // The kept drafts by time, then draft id.
    Result<std::vector<KeptDraft>> kept_drafts();
    Result<void> forget_kept_draft(std::string_view draft);

    // The provider an agent identity stated in a known room; none for an unknown room or row.
    Result<std::optional<StatedProvider>> agent_provider(std::string_view room,
                                                         std::string_view identity);
    // The stated providers of the room's current members, by identity; empty for an unknown room.
    Result<std::vector<StatedProvider>> room_agent_providers(std::string_view room,
                                                             const MembersOf &members_of);

    // The agents recorded as ready in the room and when; Db "the stored ready agents could not
    // be read: {}" for a damaged list.
    Result<std::optional<std::pair<std::vector<std::string>, std::int64_t>>>
    agents_ready(std::string_view room);
    Result<void> set_agents_ready(std::string_view room, const std::vector<std::string> &agents,
                                  std::int64_t at);

    // synced settings

    // Stores the value under the name with the next counter and returns it sealed for upload.
    // Fails as Db (no or damaged account key, clock, signing); nothing is stored then. With
    // keep_sealed_as, the sealed body is also kept as base64 text in that local setting, in the
    // same transaction, so that it cannot be lost before it is sent.
    Result<Bytes> seal_setting(std::string_view name, const ::json::Sorted &value,
                               std::optional<std::string_view> keep_sealed_as = std::nullopt);
    // Opens and checks a setting the relay offers (Refused, nothing written, for bad bytes), then
    // keeps it by counter and raises the relay version to `version`.
    Result<SettingTaken> take_setting(std::string_view name, std::span<const std::uint8_t> sealed,
                                      std::uint64_t version);
    // The stored value, none when not stored; Db "the stored setting {} is damaged: {}".
    Result<std::optional<::json::Sorted>> setting(std::string_view name);
    // Every stored setting whose name starts with the prefix (ASCII case ignored), by name.
    Result<std::vector<std::pair<std::string, ::json::Sorted>>>
    settings_with_prefix(std::string_view prefix);
    // The highest relay version of settings taken or noted, 0 before the first.
    Result<std::uint64_t> settings_after();
    Result<void> note_setting_version(std::uint64_t version);

    // person data

    // Signs and seals the value for this account's devices (the account key's errors pass on).
    Result<Bytes> seal_person_data(const ::json::Sorted &data);
    // Opens person data sealed by this account; Refused for anything else.
    Result<::json::Sorted> open_person_data(std::span<const std::uint8_t> sealed);
    // Succeeds when the store holds an account key.
    Result<void> require_account_key();

    // ---- messages and profiles ----
    // Reads that name a message take its room too and see only that room's message. A message
    // is withheld when it is hidden as suspicious or its author device is not accepted yet.

    // Every message of the room, deleted ones included, ordered by sent_at and then id; the
    // texts of an unaccepted device's messages read as empty.
    Result<std::vector<Message>> messages(std::string_view room);
    // messages(room), each with its files and mentions as files() and mentions() give them,
    // read together in one read transaction.
    Result<std::vector<MessageParts>> messages_with_parts(std::string_view room);
    // The same read handed over one message at a time, so that no list of the room is kept:
    // `expect` first gets the number of the room's messages, then `each` every message in order.
    // Neither may use the store.
    Result<void> each_message_with_parts(std::string_view room,
                                         const std::function<void(std::size_t)> &expect,
                                         const std::function<void(MessageParts &&)> &each);
    // The message's file references in the order written.
    Result<std::vector<message::FileRef>> files(std::string_view room, std::string_view message_id);
    // The message's mentions as (index, mention) by index; none for an unaccepted author.
    Result<std::vector<std::pair<std::int64_t, message::Mention>>>
    mentions(std::string_view room, std::string_view message_id);
    // Every reaction on the message as (person, emoji), ordered by person.
    Result<std::vector<std::pair<std::string, std::string>>> reactions(std::string_view room,
                                                                       std::string_view message_id);
    // The room's resume marks, ordered by time and then id.
    Result<std::vector<ResumeMark>> resumes(std::string_view room);
    // Whether the message mentions this device's person (or one of its agents); false without
    // an own identity or for an unaccepted author.
    Result<bool> mentions_me(std::string_view room, std::string_view message_id);
    // Up to `limit` messages not deleted whose arrival number is above `after`, by number.
    Result<std::vector<std::pair<std::int64_t, Message>>>
    messages_arrived_after(std::int64_t after, std::int64_t limit);
    // The message if it has an arrival number and is not deleted.
    Result<std::optional<Message>> arrived_message(std::string_view room,
                                                   std::string_view message_id);
    // The highest arrival number of all messages, deleted ones included.
    Result<std::optional<std::int64_t>> newest_arrived();
    // The highest arrival number among messages sent before `before`.
    Result<std::optional<std::int64_t>> newest_arrived_older_than(std::int64_t before);
    // The latest sent_at of all messages of all rooms.
    Result<std::optional<std::int64_t>> newest_message_at();
    // The message's attachments as (name, text) in the order written; empty when withheld.
    Result<std::vector<Attachment>> text_attachments(std::string_view room,
                                                     std::string_view message_id);
    // Whether the room holds that message and it is withheld.
    Result<bool> message_is_withheld(std::string_view room, std::string_view message_id);
    // The ids of the room's withheld messages that are not deleted, in no set order.
    Result<std::vector<std::string>> withheld_messages(std::string_view room);
    // Runs `check` over the author's name in the room (person_name_in), the text, the
    // attachments' names and texts (none for a withheld message) and the files' names; true
    // when it finds anything.
    Result<bool> message_is_suspicious(const Message &message, const IncomingCheck &check);
    // The room's automatic agent posts since the last person's or released post or resume mark.
    Result<std::uint32_t> agent_posts_in_a_row(std::string_view room);
    // Removes this device's own post that the relay refused (its own, or a reviewed post of an
    // agent that its outbox holds), with every row that hangs on it, in one transaction.
    // Anything else is Refused and removes nothing.
    Result<void> forget_failed_post(std::string_view room, std::string_view message_id);
    // (room, UTF-8 bytes of texts, first texts and attachment texts) over messages not
    // deleted, for each room that has one; in no set order.
    Result<std::vector<std::pair<std::string, std::uint64_t>>> text_bytes_by_room();

    // profiles

    // The stored display name of the person in the room, none without a record.
    Result<std::optional<std::string>> display_name(std::string_view room, std::string_view person);
    // The room's stored records, by person.
    Result<std::vector<ProfileRow>> profile_records(std::string_view room);
    // The room's refusal notes, oldest first.
    Result<std::vector<ProfileNote>> profile_notes(std::string_view room);
    // This account's name ("profile.name"); Db when the setting is not a text.
    Result<std::optional<std::string>> own_display_name();
    // This account's name for the room (its member of "profile.rooms"); Db when the setting is
    // not an object or names the room with something other than a text.
    Result<std::optional<std::string>> own_room_display_name(std::string_view room);
    // Whether the record's signature verifies under the key now known for the person (this
    // account's own key for its own person).
    Result<bool> profile_record_current(std::string_view person, std::string_view record,
                                        std::string_view sig);
    // This account's signed record of `name` for the room; Refused for a bad name or room, Db
    // for a missing identity or account key, the clock or signing.
    Result<message::ProfileRecord> make_own_profile_record(std::string_view room,
                                                           std::string_view name);
    // The room's stored records whose signatures still verify, by person.
    Result<std::vector<ProfileRow>> forwardable_profile_records(std::string_view room);

    // ---- full-text search ----

    // Hits for every term of `text` (search_terms) under the filter, newest first, at most
    // search_limit; none without a query when the text has no term. Messages of unaccepted
    // devices and messages hidden as suspicious give no hit. Db when a statement fails.
    Result<std::vector<Hit>> search(std::string_view text, const Filter &filter);
    // Indexes the text of the kept copy of `file_ref` for every message of `room` that carries
    // it and is not indexed yet: plain-text files (mime "text/..." or a name ending in .md,
    // .markdown or .txt) of at most kept_text_limit bytes whose copy is there and is UTF-8.
    // Db when a key or hash is damaged or the copy does not open or read to a good end; rows of
    // earlier messages stay. Begins no transaction of its own. (Written with the kept copies,
    // in core/files/keep.cpp.)
    Result<void> index_kept_text(std::string_view room, std::string_view file_ref);

    // ---- history snapshots (written under core/snapshot/) ----

    // Writes the whole history snapshot: export_snapshot_since from the empty marks. Gives the
    // number of records written.
    Result<std::uint64_t> export_snapshot(snapshot::Writer &out, bool account_key,
                                          const std::optional<std::vector<std::string>> &rooms);
    // Writes the header, every record above the marks (of the listed rooms only, when a list is
    // given; with the account key pair when asked) and the end line. Gives the records written
    // and the new marks. With `changed_after`, every message the marks already passed that is
    // logged in message_changes above that entry is written again, with what hangs on it, after
    // the rooms (an importer that replaces present messages takes the change in). Db for no or
    // a bad identity, the clock, a write, a missing account key; the lines written before a
    // failure stay, without an end line. Changes nothing.
    Result<std::pair<std::uint64_t, snapshot::SnapshotSince>>
    export_snapshot_since(snapshot::Writer &out, bool account_key,
                          const std::optional<std::vector<std::string>> &rooms,
                          const snapshot::SnapshotSince &since,
                          std::optional<std::int64_t> changed_after = std::nullopt);
    // The highest row id per room of "messages", "profiles", "seen" or "drafts" (only these).
    Result<std::map<std::string, std::int64_t>> max_rowids_by_room(std::string_view table);
    // Whether any room holds any message.
    Result<bool> has_messages();
    // This store's person; Db "this store has no identity yet; it cannot take a snapshot in",
    // or the bad-identity text of the writer.
    Result<std::string> my_person();
    // Reads a history snapshot in, all or nothing: stages its lines, checks the header, the end
    // line and every record, then applies them and screens, with `screen`, the messages whose
    // record left their hidden flag out. Gives (rooms added, messages added) and, with `held`,
    // the rooms the snapshot holds a room or message record of. Every refusal is Db and leaves
    // the store's tables as they were; the staging is removed in every case.
    Result<std::pair<std::uint64_t, std::uint64_t>>
    import_snapshot(snapshot::Reader &in, const IncomingCheck &screen,
                    std::set<std::string> *held = nullptr);
    // import_snapshot of this person's own history (a folder backup's pieces): a message record
    // of a message the store holds replaces it, with what hangs on it, by the record and the
    // records that follow it, so that a later piece carries edits, deletions and added files.
    Result<std::pair<std::uint64_t, std::uint64_t>>
    import_own_snapshot(snapshot::Reader &in, const IncomingCheck &screen);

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

    // record_key_change_in in a transaction of its own.
    Result<void> record_key_change(std::string_view person, std::span<const std::uint8_t> old_key,
                                   std::span<const std::uint8_t> new_key, std::int64_t first_seen);
    // Waiting changes, by person.
    Result<std::vector<KeyChange>> waiting_key_changes();
    // Accepted changes whose take-back is unfinished and whose new key is still pinned, by person.
    Result<std::vector<KeyChange>> unfinished_take_backs();
    // The first change to new_key that is waiting or not yet taken back.
    Result<std::optional<KeyChange>> key_change_by_new_key(std::span<const std::uint8_t> new_key);
    // Pins new_key for the person, marks the waiting change accepted at `now` and clears the
    // person's unaccepted devices. Refused "{}'s key changed again; compare the new code" when
    // the waiting change names another key, "no key change is waiting for {}" when there is none
    // (a change already accepted and pinned succeeds without writing).
    Result<void> accept_key_change_pin(std::string_view person,
                                       std::span<const std::uint8_t> new_key, std::int64_t now);
    // Marks the take-back of the accepted change to new_key finished.
    Result<void> finish_key_change_take_back(std::string_view person,
                                             std::span<const std::uint8_t> new_key,
                                             std::int64_t at);
    Result<void> mark_unaccepted_device(std::string_view identity, std::string_view person,
                                        std::span<const std::uint8_t> account_key);
    // (identity, person) of every unaccepted device, by identity.
    Result<std::vector<std::pair<std::string, std::string>>> unaccepted_devices();

    // The time of the last key-reset check, 0 before the first.
    Result<std::int64_t> key_reset_check();
    Result<void> set_key_reset_check(std::int64_t at);
    Result<bool> start_over_pending();
    // Makes and stores a new account key with the start-over mark, in a store without an account
    // key; gives the new public key.
    Result<Bytes> begin_start_over();
    Result<void> start_over_finished();
    // The key code of this store's own person and account key.
    Result<std::string> own_key_code();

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
    // Records that do not read or name another room are noted as a role failure and skipped;
    // any other failure rolls back.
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
    // The same with the room's own members; skipped while nothing changed since a comparison
    // of the same holders that changed nothing.
    Result<void> compare_role_holders(std::string_view room, const role_record::Effective &holders);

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
    // Stores an account key pair in its stored form (import_account_key_in). A store that holds
    // this same key already passes unchanged; Db "this store already has an account key" when it
    // holds another.
    Result<void> import_account_key(std::span<const std::uint8_t> key_pair);
    // This account's public key; none while the store has no account key.
    Result<std::optional<Bytes>> account_key_public();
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
    // The removal order signed with the account key; Db as for vouch.
    Result<removal_order::Signed> sign_removal(const removal_order::Order &order);
    // The account key's agent vouch for an agent identity and its signature public key; the
    // same failures, and the agent-identity refusals of vouch::sign_agent.
    Result<Bytes> vouch_agent(std::string_view identity, std::span<const std::uint8_t> data);
    // The own identity and its signature over the connect proof of the relay's nonce. The
    // failures of rooms::me, or the payload's refusal.
    Result<std::pair<std::string, Bytes>> connect_proof(std::span<const std::uint8_t> nonce);

    // The room's read position and rejoin mark (room_sync::next_seq_in, must_rejoin_in).
    Result<std::uint64_t> next_seq(std::string_view room);
    Result<bool> must_rejoin(std::string_view room);

    // One-time key package of this device (wire bytes); its bundle stays in the MLS storage.
    // Db "{}: {}" with "key package", or rooms::me's failures; a failure leaves nothing.
    Result<Bytes> key_package();
    // A last-resort key package, recorded as current in last_resort_packages.
    Result<Bytes> last_resort_key_package();
    // The relay took these bytes as this device's last-resort package: every other current one
    // is marked replaced at `now`, and those replaced more than 8 days before are deleted with
    // their private parts. Db "the published last-resort key package is not one this device
    // recorded" (nothing changes).
    Result<void> last_resort_published(std::span<const std::uint8_t> wire, std::int64_t now);

    // The member identities of a known room's group, sorted; empty for an unknown room or one
    // without a group.
    Result<std::vector<std::string>> members(std::string_view room);
    // Whether the identity is a member of a known room's group.
    Result<bool> room_has_member(std::string_view room, std::string_view identity);
    // The agents present in a room.
    Result<std::vector<rooms::RoomAgent>> agents(std::string_view room);
    // The room's GroupInfo signed by this device, with the ratchet tree, as MLS message bytes.
    // rooms::me's failures, the loading failures, Db "group info: {}".
    Result<Bytes> group_info(std::string_view room);
    // The MLS provider over this store's connection, for one operation.
    rooms::Provider provider();

    // Creates the room's group with this device alone, its row, its roles (this person as
    // owner), the owner's member generation 0 and its read position 0, in one transaction; gives
    // the GroupInfo for the relay's "open". rooms::start_group's failures; a room or group
    // already there fails and leaves it unchanged.
    Result<Bytes> create_room(std::string_view room, std::string_view name);
    // The same for a private chat of `me` and `other` (the room id is its name), remembered as
    // a private start of `other` until the relay opens it. Db "a private chat needs two
    // different people".
    Result<Bytes> create_private_room(std::string_view room, std::string_view me,
                                      std::string_view other);
    // Undoes an unopened start: the group and the room's rows go. Refused "room {} holds
    // history; only an unopened start is forgotten" once it has messages, outbox entries or a
    // read position above 0 (or none).
    Result<void> forget_unopened_room(std::string_view room);
    // Stages a key change (rooms::propose_in) and queues it in the outbox with its Welcome and
    // newcomers, in one transaction. Db "a key change for {} is already waiting for the room's
    // answer", "the key change's newcomer: {}", and propose_in's failures; nothing stays.
    Result<rooms::KeyChange> send_change(std::string_view room, std::string_view change_id,
                                         std::span<const Bytes> key_packages,
                                         std::span<const std::string> remove,
                                         std::int64_t created_at);
    // Joins the room from a Welcome that the key change `change` (the relay's bytes of its log
    // entry) made, reading on from `place`, in one transaction: the Welcome must continue that
    // key change (same group, its confirmation tag, made by its committer) and every member must
    // pass `check`. Replaces an old group of the room when the device was away too long or
    // removed, dropping its unsent key changes (named in the result), keeping the Welcomes of the
    // taken ones and noting what it missed. Every refusal is Db ("already in room {}; ...", "not
    // a Welcome", "the Welcome is for another group than ...", "the room has members not vouched
    // for by their account key: {}", "the Welcome does not continue room {} as its server holds
    // it", ...), except Refused "an agent key does not change who is in a room" for a key change
    // an agent committed, and leaves the store as it was.
    Result<rooms::Joined> join_room(std::string_view room, std::string_view name,
                                    std::span<const std::uint8_t> welcome, std::uint64_t place,
                                    std::span<const std::uint8_t> change,
                                    const room_check::VouchCheck &check);
    // True when the device is an active member of the room and not marked to rejoin, so a
    // Welcome for it needs no join.
    Result<bool> welcome_is_redundant(std::string_view room);

    // The Welcomes waiting for delivery, in the order they were kept.
    Result<std::vector<room_sync::PendingWelcome>> welcomes_to_deliver();
    // Deletes a delivered Welcome; Db "no Welcome waits with id {}; nothing was deleted".
    Result<void> welcome_delivered(std::int64_t id);

    // ---- room repair ----

    // The members (leaf order) and the key change's sender saved just before the key change at
    // `at`. Db "no repair secret for {} at place {}: this device was not in the room just before
    // that key change", "the saved members of room {} at place {} are damaged: {}".
    Result<RepairContext> repair_context(std::string_view room, std::uint64_t at);
    // Makes the repaired group for the key change at `at`: a new group under a random id that
    // adds the devices of `key_packages` (each one saved as a member at `at`) and binds the
    // repair secret of `at` as a pre-shared key; recorded as the room's started repair, while
    // the room keeps its current group. Db "a repair of {} is already started and not finished",
    // the "no repair secret" text, "the repair of {} added nobody, so it has no Welcome", the
    // MLS failures; Refused "this device was removed from room {}; it cannot repair it", "the
    // repair of {} would add {}, who was not in the room just before the key change at place {}"
    // (also for this device itself). Nothing stays on failure.
    Result<RepairStart> start_repair(std::string_view room, std::uint64_t at,
                                     std::span<const Bytes> key_packages);
    // Forgets the started repair (the server refused it) and its group. Db "no repair of {} is
    // started".
    Result<void> drop_repair(std::string_view room);
    // The place of the key change this device's started, unfinished repair of the room replaces;
    // none when no repair is started. Db when the started repair cannot be read.
    Result<std::optional<std::uint64_t>> started_repair(std::string_view room);
    // rooms::finish_repair_in in a transaction of its own.
    Result<void> finish_repair(std::string_view room, std::uint64_t seq, std::uint64_t at,
                               std::string_view identity);
    // The room's repair history, by place. Db when a left-out list is damaged.
    Result<std::vector<Repair>> repairs(std::string_view room);
    // The repair whose Welcome the room waits for; none when it waits for none.
    Result<std::optional<RepairWait>> waiting_repair(std::string_view room);
    // Joins the repaired group the room waits for from its Welcome, with the repair secret this
    // device saved, only while this device is still where that key change found it: the Welcome
    // must name the repair pre-shared key, build the group the repair entry named, pass
    // rooms::check_repair_in and hold only members vouched for by `check`. Then the room switches
    // to it and reads on after the repair entry. Refusals leave everything as it was and the room
    // waiting: Db "room {} is not waiting for a repair's Welcome", "no repair secret for {} at
    // place {}: this device cannot join the repaired room", "the Welcome for the repair of {}
    // does not name its pre-shared key \"{}\"", "the Welcome is not the repaired group of room {}
    // that its entry names", "the repaired room has members not vouched for by their account key:
    // {}"; Refused "an agent key does not change who is in a room", "this device followed the key
    // change at place {} of room {}; it takes no part in its repair", the refusals of
    // rooms::check_repair_in; the MLS failures.
    Result<void> join_repair(std::string_view room, std::span<const std::uint8_t> welcome,
                             const room_check::VouchCheck &check);

    // ---- outbox and received log entries ----

    // Seals the record (rooms::seal_envelope_in) and queues it in the outbox as a 'message'
    // entry, in one transaction; a post shows in the room at once with delivery 'waiting'. A
    // typing notice is sealed and returned but nothing is written. Refused "the id {} is already
    // used on this device; make ids with message::new_id", and seal_envelope_in's failures; a
    // failure leaves no row and the group's sending state as before. Gives the sealed bytes.
    Result<Bytes> send_envelope(std::string_view room, const message::Envelope &record,
                                std::int64_t now, const IncomingCheck &suspicious);
    // send_envelope of a plain post with mentions under `local_id`. Db "a local id is not empty
    // and has no ':' (received messages use room:place): {}" before anything is read.
    Result<Bytes> send_message_with_mentions(std::string_view room, std::string_view local_id,
                                             std::string_view text,
                                             const std::vector<message::Mention> &mentions,
                                             std::int64_t now, const IncomingCheck &suspicious);
    // The room's entries still to send, waiting ones included, by creation time then local id.
    // The decoding and loading failures of room_sync::files_in and marks_room_change_in.
    Result<std::vector<room_sync::Outgoing>> outbox(std::string_view room);
    // Marks the entry as sent and not yet answered, before it goes to the relay, so that a lost
    // answer is known after a restart too; answered clears the mark. Db "nothing called {} waits
    // in the outbox of {}".
    Result<void> sending(std::string_view room, std::string_view local_id, std::int64_t now);
    // Settles one entry with the relay's answer, in one transaction: all of it or nothing. Db
    // "nothing called {} waits in the outbox of {}", "{} was already accepted at place {}; it
    // waits only for reading to reach it"; Refused "{} was marked failed in room {}; try it again
    // or discard it before the room answers"; the clock's and rooms::discard_in's failures.
    Result<room_sync::Next> answered(std::string_view room, std::string_view local_id,
                                     const room_sync::Answer &answer);
    // The room's refused records, by failure time then local id.
    Result<std::vector<room_sync::Failed>> failed(std::string_view room);
    // The stored delivery word of the message; none when no message has the id.
    Result<std::optional<std::string>> delivery(std::string_view message_id);
    // room_sync::encrypt_again_in in a transaction of its own; gives the new bytes.
    Result<Bytes> encrypt_again(std::string_view room, std::string_view local_id);
    // True for a private chat, a room made on this device, or one confirmed since joining.
    Result<bool> room_confirmed(std::string_view room);
    // Applies a page of the room's log in place order, each entry in its own immediate
    // transaction: own entries settled, role records and repairs handled, other members'
    // messages read (a refused one is noted unreadable). A repair is taken part in only by a
    // device that could not follow the key change it replaces and when the entry passes
    // rooms::check_repair_in; otherwise it is noted unreadable and reading goes on. A device whose
    // own removal was applied stops, marked for rejoining. Gives what each handled entry did. Db
    // "this device must be added to room {} again before it reads on (it was away too long)",
    // "this device was removed from room {}; it reads on only once it is added again", "the room
    // skipped from place {} to {}; ask again from {}"; Stuck at a key change this device cannot
    // follow with no repair later in the page; entries before a failure stay.
    Result<std::vector<room_sync::Applied>> apply(std::string_view room,
                                                  const std::vector<room_sync::Entry> &entries,
                                                  const room_check::VouchCheck &vouched,
                                                  const IncomingCheck &screen);
    // The room's gaps in place order.
    Result<std::vector<room_sync::Gap>> gaps(std::string_view room);
    // Removes [from, to) from the room's gaps (pieces outside the range stay, with their first
    // noticed time); gives how many gaps it touched. Nothing for an empty range.
    Result<std::size_t> fill_gaps(std::string_view room, std::uint64_t from, std::uint64_t to);
    // The relay kept [missed_from, kept_from) from this device: records the gap, settles own
    // entries the relay took in it, moves the read position to kept_from and marks the room for
    // rejoining unless the given epoch (and group id, when given) match the group. Gives the
    // newcomers of an own change whose Welcome could not be kept, to be added again. Db "key
    // change {} in room {} waits for the room's answer: send the outbox first, then handle the
    // absence", and the newcomer and group failures; nothing is recorded then.
    Result<std::vector<std::string>> away(std::string_view room, std::uint64_t missed_from,
                                          std::uint64_t kept_from,
                                          std::optional<std::uint64_t> epoch,
                                          std::optional<std::span<const std::uint8_t>> group_id,
                                          std::int64_t time);
    // The notes on the room's entries that could not be read, in place order.
    Result<std::vector<room_sync::UnreadableNote>> unreadable_notes(std::string_view room);

private:
    Result<void> record_draft_link(std::string_view draft, const std::optional<std::string> &post,
                                   bool own, std::int64_t now);

    Store(db::Connection conn, std::filesystem::path files_dir)
        : conn_(std::move(conn)), files_dir_(std::move(files_dir)),
          tree_cache_(std::make_unique<mls::TreeCache>()) {}

    // This Store's memory of its reads (made on first use).
    StoreMemo &memo();

    db::Connection conn_;
    std::filesystem::path files_dir_;
    std::filesystem::path path_;
    std::shared_ptr<const crypto::Secret> key_; // for open_reader
    std::uint64_t serial_ = 0;
    // Ratchet trees loaded on this connection, reused while their stored rows are unchanged.
    std::unique_ptr<mls::TreeCache> tree_cache_;
    std::shared_ptr<StoreMemo> memo_;
};

} // namespace store
