// The folder backup's layout, sealed head, device state and settings, with the small readers
// the writing and the restore share. Under the chosen folder, "quendal-backup" holds one backup
// folder per device: "head" (sealed under the head key), "pieces" (history snapshots named by
// number, each sealed in the kept-key form of the sealed file format: a salt of its own leads
// the file and derives the piece's key from the content key) and "files" (copies of kept files,
// one folder per room).
#pragma once

#include "core/backup/error.h"
#include "core/snapshot/snapshot.h"
#include "crypto/crypto.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace store {
class Store;
}

namespace backup_folder {

template <class T> using Result = std::expected<T, BackupFolderError>;

// The local and synced settings of the folder backup.
inline constexpr std::string_view folder_setting = "backup.folder";
inline constexpr std::string_view folder_name_setting = "backup.folder_name";
inline constexpr std::string_view state_setting = "backup.state";
inline constexpr std::string_view last_error_setting = "backup.last_error";
inline constexpr std::string_view key_setting = "backup.key";
// The local setting that holds a new "backup.key" sealed body (base64) until the relay takes
// it; written with the key in one transaction.
inline constexpr std::string_view pending_key_setting = "backup.key_pending";

// The folder under the chosen folder that holds the devices' backup folders.
inline constexpr std::string_view backups_folder = "quendal-backup";

// The head's JSON: keys in this order when written.
struct FolderHead {
    std::string account_key; // the stored account key pair, lower-case hex
    std::string device_name; // the device part of this device's identity
    std::string content_key; // 64 lower-case hex digits
    std::uint64_t last_piece = 0;
    std::uint64_t full_piece = 0;
    std::int64_t at = 0;

    ::json::Ordered to_json() const;
    // Reads an object with all six keys (each at most once; unknown keys ignored) or the six
    // values as an array, and nothing but white space after it. The reader's text on failure:
    // "missing field `{}`", "duplicate field `{}`", a wrong type or the JSON reader's own text.
    static std::expected<FolderHead, std::string> from_json(std::string_view text);
    bool operator==(const FolderHead &) const = default;
};

// This device's bookkeeping of its backup folder, kept in "backup.state".
struct BackupState {
    std::string content_key; // 64 lower-case hex digits
    std::uint64_t last_piece = 0;
    std::uint64_t full_piece = 0;
    std::uint64_t full_bytes = 0;
    std::int64_t full_at = 0;
    std::string folder; // the chosen folder as text
    snapshot::SnapshotSince since;
    std::string head_key; // hex of the head key the head was last written with; empty before
    // The store's count of messages changed in place when the newest piece was written.
    std::uint64_t in_place = 0;
    // The store's keeping number (store::kept_copies_mark_in) up to which every kept copy was
    // copied into "files" or found there at its size; the runs between full pieces look only
    // at files kept under higher numbers. 0 looks at all.
    std::uint64_t kept_mark = 0;
    // What the backup held when the newest piece was written: the store's messages, rooms and
    // kept files then, and that time (ms since 1970); held_at 0 while no piece is written.
    std::uint64_t held_messages = 0;
    std::uint64_t held_rooms = 0;
    std::uint64_t held_files = 0;
    std::int64_t held_at = 0;
    // The entry of the store's log of changed messages (store::message_changes_mark_in) up to
    // which the pieces carry the changes; later pieces write the messages logged above it again.
    std::int64_t changes_mark = 0;

    ::json::Ordered to_json() const;
    // Every key optional (missing ones take empty texts, 0 and empty marks), none twice, unknown
    // keys ignored; or the values as an array in key order. The reader's text on failure.
    static std::expected<BackupState, std::string> from_json(std::string_view text);
    bool operator==(const BackupState &) const = default;
};

// A local setting that must be text: none when unset; Write "the {} setting is not text" for
// any other JSON value; Store for the store's failures.
Result<std::optional<std::string>> local_text(store::Store &st, std::string_view name);
// The text of "backup.folder"; none while the backup is off.
Result<std::optional<std::string>> chosen_folder(store::Store &st);
// Whether "backup.folder" is set (as text).
Result<bool> folder_backup_on(store::Store &st);
// The chosen folder / "quendal-backup" / "backup.folder_name"; none when either is unset.
Result<std::optional<std::filesystem::path>> backup_dir(store::Store &st);

std::filesystem::path head_path(const std::filesystem::path &dir);
// Piece n in the backup folder's "pieces": n zero-padded to at least 8 digits.
std::filesystem::path piece_path(const std::filesystem::path &dir, std::uint64_t n);
// The file name of piece n.
std::string piece_name(std::uint64_t n);
// The piece number a whole file name reads as (decimal, optional '+', leading zeros allowed,
// at most the largest unsigned 64-bit number); none for any other name, ".tmp" names included.
std::optional<std::uint64_t> piece_number(std::string_view name);

// The synced head key of "backup.key": none when unset; Damaged "the backup.key setting is not
// text" for a value that is not a JSON string; fixed32's refusals.
Result<std::optional<crypto::Secret>> setting_derived_key(store::Store &st);
// 32 bytes from hexadecimal text in either case; Damaged "the {name} is not hex" or "the {name}
// is {} bytes, not 32".
Result<crypto::Secret> fixed32(std::string_view text, std::string_view name);
// Lower-case hexadecimal.
std::string hex(std::span<const std::uint8_t> bytes);
// The bytes of hexadecimal text; none for odd length or a non-hex character.
std::optional<crypto::Bytes> hex_decode(std::string_view text);

// The recorded failure of the last run, as (reason, time): none when unset; Damaged "the
// recorded backup error has no reason" / "... has no time" for a value without a text under
// "reason" / a signed 64-bit integer under "at".
Result<std::optional<std::pair<std::string, std::int64_t>>> last_error(store::Store &st);
// The backup state of "backup.state" read from its stored text: none when unset; Damaged "the
// backup state is damaged: {}" with the reader's text.
Result<std::optional<BackupState>> read_state(store::Store &st);
// Stores the state as compact JSON; Damaged "the backup state could not be written: {}" when it
// cannot be written as JSON, Store for the store's failure.
Result<void> store_state(store::Store &st, const BackupState &state);

// Writes "head" in the backup folder: a new 12-byte nonce, then the head's JSON sealed with
// AES-256-GCM under the head key. Written to a new "head.tmp" (a stale one removed first, a link
// there removed, never followed), forced to the disk and renamed over "head", so a failure
// leaves the old head whole. A backup folder that is a link is refused (`own_backup_folder`). Write
// for the random source and the file system, Damaged for a key that makes no cipher or a head that
// cannot be written or sealed.
Result<void> write_head(const std::filesystem::path &dir, std::span<const std::uint8_t> head_key,
                        const FolderHead &head);

// Whether this device's head must be written again: false while the backup is off, no head key
// is synced or there is no backup folder; true without a state, when the state names another
// head key, or when "head" is not a regular file.
Result<bool> head_needs_rewrite(store::Store &st);

// The backup's own folders ("quendal-backup", this device's backup folder, "pieces", "files"
// and each room's folder in it): made with mode 0700 when missing. Others may write into the
// chosen folder, so a link in a folder's place is refused with Write "{name} is a symbolic link;
// a backup is never written through a link", anything else but a folder with the system's text.
Result<void> own_backup_folder(const std::filesystem::path &folder);
// The same refusal for a folder that must already be there: Write for a link, nothing else.
Result<void> refuse_link(const std::filesystem::path &folder);

// The last component of the path as text (bytes that are not UTF-8 as U+FFFD), or "folder"
// for a path without one (a root, or a path ending in "..").
std::string folder_display_name(const std::filesystem::path &path);
// The path as text, bytes that are not UTF-8 as U+FFFD.
std::string path_text(const std::filesystem::path &path);

} // namespace backup_folder
