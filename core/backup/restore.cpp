#include "core/backup/restore.h"

#include "core/backup/writing.h"
#include "core/checks/incoming.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/files/safe_files.h"
#include "core/snapshot/snapshot.h"
#include "core/store/keys.h"
#include "core/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace backup_folder {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t restore_chunk = 65'536;
constexpr std::size_t restore_buffer = 8'192;
constexpr std::size_t restore_head_min = 28; // nonce and tag

std::string restore_sys_text(const std::error_code &ec) {
    return ec.message();
}

bool restore_is_file(const fs::path &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a piece is there to be opened: a regular file, or a link in its place, which is
// refused when opened; anything else counts as missing.
bool restore_piece_there(const fs::path &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// Whether opening a backup's file failed because what is there is no such file: a link (never
// followed), a pipe or device, or a file larger than its kind can be.
bool restore_not_a_file(const std::error_code &ec) {
    return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::invalid_argument ||
           ec == std::errc::file_too_large;
}

BackupFolderError restore_not_backups(const fs::path &p, std::string_view kind) {
    return BackupFolderError::read(folder_display_name(p) + " is not a backup's " +
                                   std::string(kind));
}

// The SHA-256 and the size of a file, read in chunks; the system's error.
std::expected<std::pair<crypto::Bytes, std::uint64_t>, std::error_code>
restore_hash_file(const fs::path &p) {
    auto f = files::open_regular(p);
    if (!f)
        return std::unexpected(f.error());
    crypto::Sha256 hash;
    std::uint64_t size = 0;
    crypto::Bytes chunk(restore_chunk);
    for (;;) {
        auto got = f->read_some(chunk);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            return std::pair{hash.finish(), size};
        hash.update(crypto::ByteView(chunk).first(*got));
        size += *got;
    }
}

// A reader that takes the opened bytes of a piece in blocks of 8,192.
class RestoreBufferedReader final : public snapshot::Reader {
public:
    explicit RestoreBufferedReader(snapshot::Reader &in) : in_(in), buffer_(restore_buffer) {}

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
        if (out.empty())
            return 0;
        if (pos_ == end_) {
            auto got = in_.read(buffer_);
            if (!got)
                return std::unexpected(got.error());
            pos_ = 0;
            end_ = *got;
            if (end_ == 0)
                return 0;
        }
        std::size_t n = std::min(out.size(), end_ - pos_);
        std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
        pos_ += n;
        return n;
    }

private:
    snapshot::Reader &in_;
    crypto::Secret buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

bool restore_screen(const std::vector<std::string> &parts) {
    return !checks::incoming_parts(parts).empty();
}

// Imports piece n; the error that made it fail.
Result<void> restore_import_piece(store::Store &st, const fs::path &path,
                                  std::span<const std::uint8_t> content_key) {
    const std::string name = folder_display_name(path);
    auto unreadable = [&](const std::error_code &ec) {
        return std::unexpected(BackupFolderError::read(
            "the piece " + name + " could not be read: " + restore_sys_text(ec)));
    };
    auto hashed = restore_hash_file(path);
    if (!hashed && restore_not_a_file(hashed.error()))
        return std::unexpected(restore_not_backups(path, "piece"));
    if (!hashed)
        return unreadable(hashed.error());
    const auto &[sha, sealed_size] = *hashed;
    auto plain = piece_plain_size(sealed_size);
    if (!plain)
        return std::unexpected(BackupFolderError::damaged(
            "the piece " + name + " is not a whole number of sealed pieces"));
    auto in = files::open_regular(path);
    if (!in && restore_not_a_file(in.error()))
        return std::unexpected(restore_not_backups(path, "piece"));
    if (!in)
        return unreadable(in.error());
    auto opener = files::Opener::with_kept_key(std::move(*in), content_key, sha, *plain);
    if (!opener)
        return std::unexpected(BackupFolderError::file(opener.error()));
    snapshot::OpenerReader opened(*opener);
    RestoreBufferedReader buffered(opened);
    // A piece may carry messages an earlier piece holds, as they are now.
    auto imported = st.import_own_snapshot(buffered, restore_screen);
    if (!imported)
        return std::unexpected(BackupFolderError::store(imported.error()));
    return {};
}

// The device part of a backup folder's name: the text before a last "-" that 12 hex digits
// follow, else the whole name.
std::string restore_device_name(const std::string &folder) {
    auto dash = folder.rfind('-');
    if (dash == std::string::npos || folder.size() - dash - 1 != 12)
        return folder;
    for (std::size_t i = dash + 1; i < folder.size(); ++i) {
        char c = folder[i];
        bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex_digit)
            return folder;
    }
    return folder.substr(0, dash);
}

} // namespace

std::optional<std::uint64_t> piece_plain_size(std::uint64_t sealed) {
    // The sealed size grows strictly with the plain size: the first plain size that reaches
    // `sealed` either gives it exactly or none does.
    std::uint64_t lo = 0, hi = sealed;
    while (lo < hi) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        if (files::kept_key_encrypted_size(mid) < sealed)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (files::kept_key_encrypted_size(lo) != sealed)
        return std::nullopt;
    return lo;
}

namespace {

bool restore_is_dir(const fs::path &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A device's backup folder as it lies on disk: a "head" file beside a "pieces" folder.
bool restore_is_backup_folder(const fs::path &dir) {
    return restore_is_file(head_path(dir)) && restore_is_dir(dir / "pieces");
}

// Whether any folder inside holds a device's backup.
bool restore_holds_backup_folders(const fs::path &dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (restore_is_backup_folder(it->path()))
            return true;
    return false;
}

// The folder whose entries are the backup folders of a chosen folder, and the one backup
// folder to look at alone when the chosen folder is one itself.
std::pair<fs::path, std::optional<fs::path>> restore_backups_of(const fs::path &chosen) {
    if (restore_is_dir(chosen / backups_folder))
        return {chosen / backups_folder, std::nullopt};
    if (restore_is_backup_folder(chosen))
        return {chosen.parent_path(), chosen};
    if (restore_holds_backup_folders(chosen))
        return {chosen, std::nullopt};
    return {chosen / backups_folder, std::nullopt};
}

// The backup in `dir`: none unless it is a folder with a readable "head" not before 1970.
std::optional<FoundBackup> restore_found(const fs::path &dir) {
    struct stat meta {};
    if (::stat(dir.c_str(), &meta) != 0 || !S_ISDIR(meta.st_mode))
        return std::nullopt;
    struct stat head {};
    if (::stat(head_path(dir).c_str(), &head) != 0 || head.st_mtim.tv_sec < 0)
        return std::nullopt;
    FoundBackup found;
    found.time = static_cast<std::int64_t>(head.st_mtim.tv_sec) * 1000 +
                 static_cast<std::int64_t>(head.st_mtim.tv_nsec) / 1'000'000;
    found.folder_name = path_text(dir.filename());
    found.device_name = restore_device_name(found.folder_name);
    found.size = backup_bytes(dir);
    return found;
}

} // namespace

fs::path backup_folder_in(const fs::path &chosen, const std::string &name) {
    const auto [folder, only] = restore_backups_of(chosen);
    return only ? *only : folder / name;
}

std::vector<FoundBackup> list_backups(const fs::path &chosen) {
    std::vector<FoundBackup> out;
    const auto [folder, only] = restore_backups_of(chosen);
    if (only) {
        if (auto found = restore_found(*only))
            out.push_back(std::move(*found));
        return out;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (auto found = restore_found(it->path()))
            out.push_back(std::move(*found));
    std::stable_sort(out.begin(), out.end(), [](const FoundBackup &a, const FoundBackup &b) {
        return a.folder_name < b.folder_name; // char_traits compares as unsigned bytes
    });
    return out;
}

Result<FolderHead>
open_head(const fs::path &dir,
          std::span<const std::uint8_t, backup::RecoveryKey::size> recovery_key) {
    // Read without following a link, and no further than a head can hold.
    auto bytes = files::read_bounded(head_path(dir), head_max_bytes);
    if (!bytes && restore_not_a_file(bytes.error()))
        return std::unexpected(restore_not_backups(head_path(dir), "head"));
    if (!bytes)
        return std::unexpected(
            BackupFolderError::read("the head of the backup folder " + folder_display_name(dir) +
                                    " could not be read: " + restore_sys_text(bytes.error())));
    const crypto::Secret head_key = backup::RecoveryKey::from_bytes(recovery_key).backup_key();
    if (bytes->size() < restore_head_min)
        return std::unexpected(
            BackupFolderError::damaged("the head is " + std::to_string(bytes->size()) +
                                       " bytes, too short to hold a nonce and a tag"));
    crypto::ByteView all(*bytes);
    auto opened = crypto::aes_gcm_open(head_key, all.first(crypto::gcm_nonce_size), {},
                                       all.subspan(crypto::gcm_nonce_size));
    if (!opened)
        return std::unexpected(BackupFolderError::wrong_recovery_key());
    crypto::Secret plain_head(opened->begin(), opened->end());
    crypto::wipe(opened->data(), opened->size());
    auto head = FolderHead::from_json(
        std::string_view(reinterpret_cast<const char *>(plain_head.data()), plain_head.size()));
    if (!head)
        return std::unexpected(
            BackupFolderError::damaged("the opened head is not JSON: " + head.error()));
    return std::move(*head);
}

Result<RestoreReport>
restore_from_folder(store::Store &st, const fs::path &dir,
                    std::span<const std::uint8_t, backup::RecoveryKey::size> recovery_key) {
    auto head = open_head(dir, recovery_key);
    if (!head)
        return std::unexpected(head.error());
    struct WipeHead {
        FolderHead &h;
        ~WipeHead() { crypto::wipe(h.account_key.data(), h.account_key.size()); }
    } wipe_head{*head};

    if (head->account_key.empty())
        return std::unexpected(BackupFolderError::damaged("the head has no account key"));
    auto content_key = fixed32(head->content_key, "head's content key");
    if (!content_key)
        return std::unexpected(content_key.error());
    auto decoded = hex_decode(head->account_key);
    if (!decoded)
        return std::unexpected(BackupFolderError::damaged("the head's account key is not hex"));
    const crypto::Secret key_pair(decoded->begin(), decoded->end());
    crypto::wipe(decoded->data(), decoded->size());

    // The account key: taken from the head when the store has none; a store of another account
    // is refused before any piece is read, since its pins and the relay know only its own key.
    auto stored = rooms::account_key_public_in(st.conn());
    if (!stored)
        return std::unexpected(BackupFolderError::store(stored.error()));
    if (*stored) {
        auto checked = rooms::check_account_key(key_pair);
        if (!checked)
            return std::unexpected(BackupFolderError::store(checked.error()));
        if (checked->public_key != **stored)
            return std::unexpected(BackupFolderError::store(
                store::StoreError::db("this history belongs to another account key")));
    } else if (auto r = st.import_account_key(key_pair); !r) {
        return std::unexpected(BackupFolderError::store(r.error()));
    }

    RestoreReport report;
    const std::uint64_t first = std::max<std::uint64_t>(head->full_piece, 1);
    for (std::uint64_t n = first; n <= head->last_piece; ++n) {
        const fs::path path = piece_path(dir, n);
        if (!restore_piece_there(path)) {
            report.notes.push_back("piece " + std::to_string(n) + " is missing");
        } else if (auto r = restore_import_piece(st, path, *content_key); !r) {
            report.notes.push_back("piece " + std::to_string(n) +
                                   " did not open: " + r.error().message());
        }
        if (n == UINT64_MAX)
            break;
    }
    return report;
}

Result<FileRestoreReport> restore_files_from_folder(store::Store &st, const fs::path &dir,
                                                    std::int64_t now) {
    auto rows = st.file_keeping();
    if (!rows)
        return std::unexpected(BackupFolderError::store(rows.error()));
    FileRestoreReport report;
    for (const auto &row : *rows) {
        if (row.deleted)
            continue;
        auto dest = keep::kept_path(st, row.room, row.file.ref);
        if (!dest)
            return std::unexpected(BackupFolderError::store(dest.error()));
        if (row.keeping.kind == store::KeepState::Kind::Kept && restore_is_file(*dest))
            continue;
        const fs::path source = dir / "files" / row.room / keep::kept_name(row.file.ref);
        if (!restore_is_file(source)) {
            report.notes.push_back("the file " + row.file.name + " in " + row.room +
                                   " is not in the backup");
            continue;
        }
        std::error_code ec;
        fs::create_directories(dest->parent_path(), ec);
        if (ec)
            return std::unexpected(BackupFolderError::io(ec));
        // Copied under a temporary name and renamed once checked, so a copy cut short never
        // stands as the kept copy.
        fs::path part = *dest;
        part += ".part";
        fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(part, ignored);
            return std::unexpected(BackupFolderError::io(ec));
        }
        auto hashed = restore_hash_file(part);
        const bool matches = hashed && hashed->second == files::encrypted_size(row.file.size) &&
                             hex(hashed->first) == row.file.sha256;
        if (!matches) {
            std::error_code ignored;
            fs::remove(part, ignored);
            fs::remove(*dest, ignored);
            report.notes.push_back("the file " + row.file.name + " in " + row.room +
                                   " does not match what its message names; it was not kept");
            continue;
        }
        fs::rename(part, *dest, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(part, ignored);
            return std::unexpected(BackupFolderError::io(ec));
        }
        if (auto r = st.mark_file_kept(row.room, row.file.ref, now); !r)
            return std::unexpected(BackupFolderError::store(r.error()));
    }
    return report;
}

} // namespace backup_folder
