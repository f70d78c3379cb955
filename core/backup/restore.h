// The reading side of the folder backup: the backups that lie in a chosen folder, and the
// restore of one backup folder's history (with the recovery key) and of its kept files. Nothing
// here reads the clock or locks; callers pass now and have the store to themselves.
#pragma once

#include "core/backup/folder.h"
#include "core/backup/recovery_key.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace backup_folder {

// One backup found under a chosen folder's "quendal-backup".
struct FoundBackup {
    std::optional<std::int64_t> time; // the head's modification time, ms since 1970
    std::string folder_name;          // the backup folder's own name
    std::string device_name;          // the folder name without its "-" and 12 hex digits
    std::uint64_t size = 0;           // bytes of the files below the backup folder
    bool operator==(const FoundBackup &) const = default;
};

// Why pieces were passed over, in piece order.
struct RestoreReport {
    std::vector<std::string> notes;
};

// Why kept files were not brought back, in the order of the files.
struct FileRestoreReport {
    std::vector<std::string> notes;
};

// The backup folders of a chosen folder that hold a readable "head" (links followed), in byte
// order of their names; empty when there are none or they cannot be read. The chosen folder may
// be the one that holds "quendal-backup", that folder itself (any folder holding backup folders:
// a "head" file beside a "pieces" folder), or one backup folder.
std::vector<FoundBackup> list_backups(const std::filesystem::path &chosen);
// The backup folder named `name` of a chosen folder, found as list_backups finds them (for a
// backup folder chosen itself, that folder).
std::filesystem::path backup_folder_in(const std::filesystem::path &chosen,
                                       const std::string &name);

// The plain size of a backup piece of `sealed` bytes on disk (salt, then 65,536-byte pieces
// with a tag each); none when no plain size gives that many bytes.
std::optional<std::uint64_t> piece_plain_size(std::uint64_t sealed);

// The backup folder's head opened with the recovery key. Read for an unreadable head, Damaged
// for a short head or one that is not JSON, WrongRecoveryKey.
Result<FolderHead> open_head(const std::filesystem::path &dir,
                             std::span<const std::uint8_t, backup::RecoveryKey::size> recovery_key);

// Opens the backup folder's head with the recovery key, takes its account key when the store
// has none (refusing, as Store "this history belongs to another account key", a head of
// another account before any piece is read), then imports the pieces from the newest full one
// to the newest, each in its own transaction. A piece that is missing or does not open is
// noted and passed over. Read for an unreadable head, Damaged for a short or bad head,
// WrongRecoveryKey, Store. Others may write into a backup folder: the head and the pieces are
// opened without following a link, and a head is read no further than head_max_bytes; a head
// that is a link, not a regular file or larger fails with Read "head is not a backup's head",
// such a piece is noted as not opening with "{name} is not a backup's piece".
// The most bytes a head file holds: far more than its sealed JSON (under a kilobyte) can grow to.
inline constexpr std::uint64_t head_max_bytes = 65'536;

Result<RestoreReport>
restore_from_folder(store::Store &st, const std::filesystem::path &dir,
                    std::span<const std::uint8_t, backup::RecoveryKey::size> recovery_key);

// Brings back the kept copies of the messages not deleted that this device lacks, from the
// backup folder's "files": each is copied under a temporary name, checked against the size and
// SHA-256 its message names, renamed into place and marked kept at `now`. A file missing from
// the backup or not matching is noted. Store and kept_path's refusals, Write for the file
// system; files restored before a failure stay restored and marked.
Result<FileRestoreReport>
restore_files_from_folder(store::Store &st, const std::filesystem::path &dir, std::int64_t now);

} // namespace backup_folder
