// Writing the folder backup: turning it on and off, new recovery keys, and backup runs that
// append a sealed history piece (full or incremental), copy kept files the backup lacks and
// keep the head and this device's backup state current. Nothing here reads the clock; callers
// pass now (ms since 1970) and have the store to themselves for the whole operation.
#pragma once

#include "core/backup/folder.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace backup_folder {

// An incremental piece is allowed while the pieces since the full one hold at most twice its
// sealed bytes and the full piece is at most this old.
inline constexpr std::int64_t full_piece_max_age_ms = 86'399'999;

// What turning the backup on gave.
struct FolderBackup {
    std::filesystem::path folder; // chosen folder / "quendal-backup" / folder_name
    std::string folder_name;
    // The new recovery key's text and the sealed "backup.key", only when this call made them.
    std::optional<std::string> recovery_key;
    std::optional<crypto::Bytes> sealed_key;
};

// A new recovery key's text and the sealed body of the "backup.key" it replaced.
struct NewRecoveryKey {
    std::string recovery_key;
    crypto::Bytes sealed_key;
};

// What a backup run changed.
struct BackupRun {
    std::optional<std::uint64_t> piece; // the piece written, if any
    std::uint64_t records = 0;          // records in that piece
    std::uint64_t files_copied = 0;
    bool full = false; // the piece rule chose a full piece
    bool operator==(const BackupRun &) const = default;
};

// Prepares this device's backup folder in the chosen folder and writes its head; makes a
// recovery key when no head key is synced. A backup folder that still holds "head" and
// "pieces" goes on with its content key and numbers. The new key is stored last, with its
// sealed body pending in pending_key_setting in the same transaction: when that or
// anything before it fails, the backup stays off and the key is forgotten, so the next call
// makes and shows one. NoIdentity, NoAccountKey, Write, Damaged, Store.
Result<FolderBackup> turn_folder_backup_on(store::Store &st, const std::filesystem::path &chosen,
                                           std::int64_t now);
// Forgets the chosen folder and the recorded failure; the folder and the state stay. Store.
Result<void> turn_folder_backup_off(store::Store &st);
// Makes a recovery key and stores its head key as the synced "backup.key", its sealed body
// pending in pending_key_setting in the same transaction; the heads are rewritten by the next
// runs. NoAccountKey, Write (random source), Store.
Result<NewRecoveryKey> new_recovery_key(store::Store &st);

// Told the plain bytes of history written into the new piece so far, as the run goes on.
using Progress = std::function<void(std::uint64_t bytes)>;

// One backup run, recording its outcome: a failure other than Off is kept in
// "backup.last_error", a success removes it. None when nothing changed. The first piece is
// written even when the store holds nothing yet, so that a head naming no piece always means
// that no history was written into the backup.
Result<std::optional<BackupRun>> write_backup(store::Store &st, std::int64_t now,
                                              const Progress &progress = {});
// The run proper, recording nothing.
Result<std::optional<BackupRun>> write_backup_inner(store::Store &st, std::int64_t now,
                                                    const Progress &progress = {});

// Whether the backup is on and holds no piece yet (turned on, the history not written).
Result<bool> first_piece_due(store::Store &st);

// Whether messages the pieces hold changed since the newest piece (edited, deleted, hidden,
// given a file or a reaction, removed), so that the next piece has them to write; false while
// the backup is off or before a state exists. The backup step of the change loop treats it
// like a message newer than the head.
Result<bool> changed_in_place_since_piece(store::Store &st);

// Whether both paths (links followed) lie on one device; Read "{} could not be read: {}".
Result<bool> same_disk(const std::filesystem::path &a, const std::filesystem::path &b);
// Total bytes of the files below the folder (links not followed, unreadable entries as 0).
std::uint64_t backup_bytes(const std::filesystem::path &dir);
// Copies into "files"/room/name every kept copy of a message not deleted whose copy there is
// missing or of another size, under a temporary name renamed when whole; with `after` above 0,
// only among the files kept under a keeping number above it (store::kept_copies_mark_in). The
// number copied; kept_path's Store error, Write for the file system.
Result<std::uint64_t> copy_new_kept_files(store::Store &st, const std::filesystem::path &dir,
                                          std::uint64_t after = 0);
// Removes the pieces numbered below n; Write with the system's text.
Result<void> delete_pieces_below(const std::filesystem::path &pieces, std::uint64_t n);
// The bytes of the pieces numbered full < n <= last (unreadable ones skipped; saturating).
std::uint64_t pieces_since_full_bytes(const std::filesystem::path &pieces, std::uint64_t full,
                                      std::uint64_t last);
// ASCII letters, digits, '_' and '-' of the name, in order; "device" when none is left.
std::string clean_device_name(std::string_view name);
// The text after the identity's first '/'; NoIdentity without one.
Result<std::string> device_of_identity(std::string_view identity);
// 32 random bytes; Write "the system's random source failed: {}".
Result<crypto::Secret> random_content_key();
// 12 lower-case hex digits from 6 random bytes; Write as random_content_key.
Result<std::string> random_folder_suffix();

} // namespace backup_folder
