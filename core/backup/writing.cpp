/*
 * Writes a backup of the store into a folder: numbered sealed pieces, copies of kept files and a
 * head that names the newest piece and the newest full one. Turning the backup on prepares the
 * folder, writes a head, and saves settings and a state in the store. A run loads that state,
 * exports either everything or what lies past the state's marks, and then copies kept files the
 * folder lacks. Order carries the design: a piece gets its final name before the head names it,
 * older pieces go only after that head is written, and the state is stored before the change log
 * is trimmed. Small helpers for names, keys, sizes and syncing serve both paths.
 */
#include "core/backup/writing.h"

#include "core/backup/recovery_key.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/files/safe_files.h"
#include "core/snapshot/snapshot.h"
#include "core/store/in_place.h"
#include "core/store/kept_copies.h"
#include "core/store/keys.h"
#include "core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace backup_folder {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Tests against the room left above `a`, so the addition itself cannot wrap. With `a` five below
// the maximum and `b` = 10, 10 > 5 holds and the result is the maximum instead of 4.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > u64_max - a ? u64_max : a + b;
}

BackupFolderError store_error(store::StoreError e) {
    return BackupFolderError::store(std::move(e));
}

// Forces a whole file's contents to the disk.
Result<void> sync_file(const fs::path &path) {
    // A link as the last part of the path makes the open fail, so the sync cannot land on some
    // other file. Read access is enough for fsync.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(BackupFolderError::io({errno, std::generic_category()}));
    int rc = ::fsync(fd);
    // Saved before the close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0)
        return std::unexpected(BackupFolderError::io({err, std::generic_category()}));
    return {};
}

// Makes a rename in the folder durable where the file system can; a folder that cannot be
// synced still holds a whole file, old or new.
void sync_folder(const fs::path &dir) {
    // Failures are dropped on purpose: by now the rename has happened, and the caller has nothing
    // to take back.
    if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A folder held open to look files up in it; one that cannot be opened holds nothing.
class KeptCopyFolder {
public:
    KeptCopyFolder() = default;
    // The object owns its descriptor; a copy would close the same number twice.
    KeptCopyFolder(const KeptCopyFolder &) = delete;
    KeptCopyFolder &operator=(const KeptCopyFolder &) = delete;
    ~KeptCopyFolder() { close(); }

    // With `own`, a folder of the backup: a link there is not opened, nor one in it followed.
    void open(const fs::path &path, bool own = false) {
        // The object is reused from room to room, so the earlier folder is released first.
        close();
        own_ = own;
        // A failed open leaves -1 here. Lookups then answer false, which is how a room folder that
        // does not exist yet reads as holding no copies.
        fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (own ? O_NOFOLLOW : 0));
    }
    bool is_open() const { return fd_ >= 0; }
    // The metadata of the named entry; false when it cannot be read.
    bool stat(const std::string &name, struct stat &out) const {
        // The name is resolved relative to the open folder, so no full path is built per file. In
        // a folder of the backup a link is described as itself, and the caller's test for a
        // regular file then rejects it.
        return fd_ >= 0 && ::fstatat(fd_, name.c_str(), &out, own_ ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    }

private:
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        // Reset so that a later open or the destructor does not close a number the system may have
        // handed out again.
        fd_ = -1;
    }
    int fd_ = -1;
    bool own_ = false;
};

// Copies the kept file to a new file at `to` (a stale one there removed, never followed), with
// the kept file's permission bits, forced to the disk.
Result<void> copy_kept_file(const fs::path &from, const fs::path &to) {
    // Copies in chunks until a read returns zero bytes. On an error the partly written target
    // stays behind; copy_new_kept_files removes it, and it renames the target only after success.
    auto in = files::File::open_read(from);
    if (!in)
        return std::unexpected(BackupFolderError::io(in.error()));
    auto out = files::create_fresh(to);
    if (!out)
        return std::unexpected(BackupFolderError::io(out.error()));
    struct stat st {};
    // The permission bits are best effort: if they cannot be read or set, the copy goes on with
    // those the new file was created with.
    if (::fstat(in->fd(), &st) == 0)
        (void)::fchmod(out->fd(), st.st_mode & 07777);
    std::vector<std::uint8_t> chunk(65536);
    for (;;) {
        auto got = in->read_some(chunk);
        if (!got)
            return std::unexpected(BackupFolderError::io(got.error()));
        if (*got == 0)
            break;
        // A read may fill only part of the chunk, so just the first `*got` bytes are written; the
        // rest still holds older data.
        if (auto w = out->write_all(std::span(chunk).first(*got)); !w)
            return std::unexpected(BackupFolderError::io(w.error()));
    }
    if (auto done = files::finish_file(*out); !done)
        return std::unexpected(BackupFolderError::io(done.error()));
    return {};
}

// The key is held as hex text and the folder as the text it is later compared with; the remaining
// fields keep BackupState's defaults.
BackupState new_state(crypto::Secret content_key, const std::string &folder) {
    BackupState s;
    s.content_key = hex(content_key);
    s.folder = folder;
    return s;
}

// An error counts as no, so a missing or unreadable path gives false and nothing throws. Links are
// followed; refusing them is left to the callers.
bool is_dir(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path &p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Passes the bytes on and tells the progress how many went through, every 64 KiB and at the end.
class CountingWriter final : public snapshot::Writer {
public:
    // Only references are kept, so both the writer and the progress function must outlive this
    // object.
    CountingWriter(snapshot::Writer &out, const Progress &progress)
        : out_(out), progress_(progress) {}
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        // Bytes count only once the inner writer has taken them, so a failed write is not reported
        // as progress.
        if (auto r = out_.write_all(bytes); !r)
            return r;
        total_ += bytes.size();
        // The step is measured from the last report. Three writes of 40,000 bytes give one call,
        // with 80,000 after the second; the third leaves 40,000 untold for finish().
        if (progress_ && total_ - told_ >= 65'536) {
            told_ = total_;
            progress_(total_);
        }
        return {};
    }
    // Reports what came after the last step. It makes no call when nothing was written or the last
    // report already gave the total.
    void finish() {
        if (progress_ && told_ != total_)
            progress_(total_);
    }

private:
    snapshot::Writer &out_;
    const Progress &progress_;
    std::uint64_t total_ = 0;
    std::uint64_t told_ = 0;
};

// What the backup holds once a run has written the store as it is now.
Result<void> note_held(store::Store &st, BackupState &state, std::int64_t now) {
    auto count = [&](std::string_view sql) -> Result<std::uint64_t> {
        auto n = st.conn().query_int(sql);
        if (!n)
            return std::unexpected(BackupFolderError::store(store::StoreError(n.error())));
        // A query without a value counts as 0, and a negative number is raised to 0 before the
        // cast, which would otherwise turn it into a huge count.
        return static_cast<std::uint64_t>(std::max<std::int64_t>(n->value_or(0), 0));
    };
    auto messages = count("SELECT count(*) FROM messages WHERE deleted = 0");
    if (!messages)
        return std::unexpected(messages.error());
    auto rooms = count("SELECT count(*) FROM rooms");
    if (!rooms)
        return std::unexpected(rooms.error());
    auto files = count("SELECT count(*) FROM message_files f JOIN messages m "
                       "ON m.id = f.message_id WHERE f.kept_at IS NOT NULL AND m.deleted = 0");
    if (!files)
        return std::unexpected(files.error());
    // Assigned only after all three queries have succeeded, so an error leaves the earlier figures
    // whole.
    state.held_messages = *messages;
    state.held_rooms = *rooms;
    state.held_files = *files;
    state.held_at = now;
    return {};
}

} // namespace

// ---- small helpers ----

std::string clean_device_name(std::string_view name) {
    // The result becomes part of a folder name, so only ASCII letters, digits, `_` and `-` pass.
    // "My phone (2)" becomes "Myphone2", and a name with none of these characters becomes
    // "device". Slashes and dots drop out, so the name cannot lead to another folder.
    std::string out;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            c == '_' || c == '-')
            out.push_back(c);
    }
    return out.empty() ? "device" : out;
}

// Takes what follows the first slash: "a/b/c" gives "b/c". An identity without a slash is an
// error, while "a/" gives an empty text, which clean_device_name later turns into "device".
Result<std::string> device_of_identity(std::string_view identity) {
    auto slash = identity.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(BackupFolderError::no_identity());
    return std::string(identity.substr(slash + 1));
}

// Makes the 32-byte key the pieces' own keys are derived from. A failing random source ends in an
// error, so a partly filled key is not handed out.
Result<crypto::Secret> random_content_key() {
    crypto::Secret key(32);
    if (auto r = crypto::fill_random(key); !r)
        return std::unexpected(
            BackupFolderError::write("the system's random source failed: " + r.error().message()));
    return key;
}

// Six random bytes in hex, twelve digits, keep apart the folders of devices whose cleaned names
// are alike.
Result<std::string> random_folder_suffix() {
    crypto::Bytes bytes(6);
    if (auto r = crypto::fill_random(bytes); !r)
        return std::unexpected(
            BackupFolderError::write("the system's random source failed: " + r.error().message()));
    return hex(bytes);
}

// Compares the device numbers of the two paths. Both must exist, and links are followed, so the
// answer concerns the disk a link leads to. The error names the path that failed.
Result<bool> same_disk(const fs::path &a, const fs::path &b) {
    struct stat sa {
    }, sb{};
    for (auto [path, out] : {std::pair{&a, &sa}, std::pair{&b, &sb}})
        if (::stat(path->c_str(), out) != 0)
            return std::unexpected(
                BackupFolderError::read(folder_display_name(*path) + " could not be read: " +
                                        std::error_code(errno, std::generic_category()).message()));
    return sa.st_dev == sb.st_dev;
}

// Adds up file lengths through the whole tree. Entries that cannot be read are left out and an
// unreadable folder adds nothing, so the sum can be too low but the call does not fail.
std::uint64_t backup_bytes(const fs::path &dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    std::uint64_t total = 0;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // The entry is looked at without following a link. A link to a folder therefore counts
        // with its own small size, and the recursion can neither leave the backup nor run in a
        // circle.
        auto status = it->symlink_status(entry_ec);
        if (entry_ec)
            continue;
        if (fs::is_directory(status)) {
            total = add_saturating(total, backup_bytes(it->path()));
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0)
            total = add_saturating(total, static_cast<std::uint64_t>(st.st_size));
    }
    return total;
}

// Sums the pieces after `full` up to and including `last`: with 4 and 7 it counts 5, 6 and 7.
// Names that piece_number does not recognise are passed over, and a folder that cannot be listed
// gives 0.
std::uint64_t pieces_since_full_bytes(const fs::path &pieces, std::uint64_t full,
                                      std::uint64_t last) {
    std::error_code ec;
    fs::directory_iterator it(pieces, ec), end;
    std::uint64_t total = 0;
    for (; !ec && it != end; it.increment(ec)) {
        auto n = piece_number(it->path().filename().native());
        if (!n || *n <= full || *n > last)
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0)
            total = add_saturating(total, static_cast<std::uint64_t>(st.st_size));
    }
    return total;
}

Result<void> delete_pieces_below(const fs::path &pieces, std::uint64_t n) {
    std::error_code ec;
    fs::directory_iterator it(pieces, ec), end;
    if (ec)
        return std::unexpected(BackupFolderError::io(ec));
    // Names are gathered first and deleted afterwards, because what a directory walk shows is
    // unspecified once entries are removed during it.
    std::vector<fs::path> doomed;
    for (; !ec && it != end; it.increment(ec)) {
        auto number = piece_number(it->path().filename().native());
        if (number && *number < n)
            doomed.push_back(it->path());
    }
    // A listing that broke off deletes nothing.
    if (ec)
        return std::unexpected(BackupFolderError::io(ec));
    for (const auto &p : doomed) {
        std::error_code rm;
        // A piece that is already gone is no error here; only a failed removal stops the loop.
        fs::remove(p, rm);
        if (rm)
            return std::unexpected(BackupFolderError::io(rm));
    }
    return {};
}

// Brings the backup's copies up to date for the kept files past `after` and returns how many were
// copied. The first error ends it, but finished copies stay, and a repeated call passes over them
// by their size.
Result<std::uint64_t> copy_new_kept_files(store::Store &st, const fs::path &dir,
                                          std::uint64_t after) {
    auto copies = store::kept_copies_in(st.conn(), after);
    if (!copies)
        return std::unexpected(store_error(copies.error()));
    // A pass may look at every kept copy and its copy in the backup, so both folders of a room
    // are opened once and the files looked up in them by name; paths are made only to copy.
    std::optional<std::string> room;
    fs::path kept_dir, copy_dir;
    KeptCopyFolder kept_folder, copy_folder;
    std::uint64_t copied = 0;
    for (const auto &c : *copies) {
        // Neighbouring entries of one room share the open folders. If a room came up again later,
        // its folders would merely be opened once more.
        if (room != c.room) {
            // The room is checked here; every kept copy of a room lies in one folder.
            auto kept = keep::kept_path(st, c.room, c.file_ref);
            if (!kept)
                return std::unexpected(store_error(kept.error()));
            room = c.room;
            kept_dir = kept->parent_path();
            copy_dir = dir / "files" / c.room;
            kept_folder.open(kept_dir);
            copy_folder.open(copy_dir, true);
        }
        const std::string name = keep::kept_name(c.file_ref);
        struct stat kept_stat {};
        // A kept file that is no longer there, or is not a regular file, is passed over and does
        // not fail the run.
        if (!kept_folder.stat(name, kept_stat) || !S_ISREG(kept_stat.st_mode))
            continue;
        // A copy of another size was cut short (or is not this file): it is copied again. A
        // link in its place is no copy.
        struct stat target_stat {};
        // Equal size is the whole test; contents are not compared. For a kept file of 5,000 bytes,
        // a copy of 5,000 is left alone and one of 3,000 is made again.
        if (copy_folder.stat(name, target_stat) && S_ISREG(target_stat.st_mode) &&
            target_stat.st_size == kept_stat.st_size)
            continue;
        const fs::path kept = kept_dir / name, target = copy_dir / name;
        // Checked just before writing and only when there is something to copy, parent before
        // child.
        for (const fs::path &folder : {dir / "files", copy_dir})
            if (auto r = own_backup_folder(folder); !r)
                return std::unexpected(r.error());
        // The folder may not have existed when the room began. Opening it now lets the room's next
        // files be looked up in it.
        if (!copy_folder.is_open())
            copy_folder.open(copy_dir, true);
        // The temporary file lies beside its target, so the rename stays within one file system
        // and replaces the old copy in a single step.
        fs::path tmp = target;
        tmp += ".tmp";
        if (auto r = copy_kept_file(kept, tmp); !r) {
            (void)files::remove_stale(tmp);
            return std::unexpected(r.error());
        }
        std::error_code ec;
        fs::rename(tmp, target, ec);
        if (ec) {
            (void)files::remove_stale(tmp);
            return std::unexpected(BackupFolderError::io(ec));
        }
        sync_folder(copy_dir);
        ++copied;
    }
    return copied;
}

// ---- turning on and off, new keys ----

Result<FolderBackup> turn_folder_backup_on(store::Store &st, const fs::path &chosen,
                                           std::int64_t now) {
    // Identity, device and account key are checked before anything is written, so a refusal here
    // leaves the store and the folder as they were.
    auto identity = rooms::identity_in(st.conn());
    if (!identity)
        return std::unexpected(store_error(identity.error()));
    if (!*identity)
        return std::unexpected(BackupFolderError::no_identity());
    auto device = device_of_identity((*identity)->identity);
    if (!device)
        return std::unexpected(device.error());
    auto public_key = rooms::account_key_public_in(st.conn());
    if (!public_key)
        return std::unexpected(store_error(public_key.error()));
    if (!*public_key)
        return std::unexpected(BackupFolderError::no_account_key());

    // A key made here is held in memory and stored only once everything else is in place.
    std::optional<backup::RecoveryKey> made;
    auto synced = setting_derived_key(st);
    if (!synced)
        return std::unexpected(synced.error());
    crypto::Secret head_key;
    // A key the settings already give is used again, so no second recovery key is made and none is
    // returned.
    if (*synced) {
        head_key = std::move(**synced);
    } else {
        auto key = backup::RecoveryKey::make();
        if (!key)
            return std::unexpected(BackupFolderError::write(key.error()));
        head_key = key->backup_key();
        made.emplace(*key);
    }

    const std::string folder_text = path_text(chosen);
    auto stored = read_state(st);
    if (!stored)
        return std::unexpected(stored.error());
    std::optional<BackupState> state = std::move(*stored);
    bool replaced_for_folder = false;
    // A state describes the pieces of one folder. For another folder it is dropped, which also
    // brings a new content key and, through the flag, a new folder name.
    if (state && state->folder != folder_text) {
        state.reset();
        replaced_for_folder = true;
    }
    auto fresh_state = [&]() -> Result<BackupState> {
        auto content = random_content_key();
        if (!content)
            return std::unexpected(content.error());
        return new_state(std::move(*content), folder_text);
    };
    if (!state) {
        auto s = fresh_state();
        if (!s)
            return std::unexpected(s.error());
        state = std::move(*s);
    }

    std::string name;
    // With the same folder the stored name is used again, so a backup that was turned off goes on
    // in its old place.
    if (!replaced_for_folder) {
        auto kept = local_text(st, folder_name_setting);
        if (!kept)
            return std::unexpected(kept.error());
        if (*kept && !(*kept)->empty())
            name = **kept;
    }
    if (name.empty()) {
        auto suffix = random_folder_suffix();
        if (!suffix)
            return std::unexpected(suffix.error());
        name = clean_device_name(*device) + "-" + *suffix;
    }

    const fs::path dir = chosen / backups_folder / name;
    // Without a head or a pieces folder, the state's piece numbers and marks would speak of pieces
    // that cannot be relied on. A new state makes the backup start over under a new content key.
    if (!(is_file(head_path(dir)) && is_dir(dir / "pieces"))) {
        auto s = fresh_state();
        if (!s)
            return std::unexpected(s.error());
        state = std::move(*s);
    }
    // The chosen folder is the person's, links and all; what lies below it is the backup's own.
    {
        // The variant with an error code also accepts a folder that already exists.
        std::error_code ec;
        fs::create_directories(chosen, ec);
        if (ec)
            return std::unexpected(BackupFolderError::io(ec));
    }
    // Parents come before children, since each folder lies within one checked before it.
    for (const fs::path &folder : {chosen / backups_folder, dir, dir / "pieces", dir / "files"})
        if (auto r = own_backup_folder(folder); !r)
            return std::unexpected(r.error());

    // Remembered so that a run can tell when the key has changed and the head must be written
    // under the new one.
    state->head_key = hex(head_key);
    // The folder may have changed while the backup was off: the next run looks at every copy.
    state->kept_mark = 0;
    auto account_key = st.export_account_key();
    if (!account_key)
        return std::unexpected(store_error(account_key.error()));
    // The piece numbers come from the state, so a backup turned on again names its existing pieces
    // at once.
    FolderHead head{hex(*account_key), *device,           state->content_key,
                    state->last_piece, state->full_piece, now};
    auto written = write_head(dir, head_key, head);
    // Wiped before the result is looked at, so the hex copy of the account key is cleared on
    // failure too.
    crypto::wipe(head.account_key.data(), head.account_key.size());
    if (!written)
        return std::unexpected(written.error());

    // Once "backup.folder" is set, a failure with a key made here turns the backup off again.
    auto undo = [&](BackupFolderError e) -> Result<FolderBackup> {
        if (made)
            (void)st.remove_local_setting(folder_setting);
        return std::unexpected(std::move(e));
    };
    // Nothing has been stored at this point, so a failure needs no undo; the later steps do.
    if (auto r = st.set_local_setting(folder_setting, json::Sorted(folder_text)); !r)
        return std::unexpected(store_error(r.error()));
    if (auto r = st.set_local_setting(folder_name_setting, json::Sorted(name)); !r)
        return undo(store_error(r.error()));
    if (auto r = store_state(st, *state); !r)
        return undo(r.error());
    if (auto r = st.remove_local_setting(last_error_setting); !r)
        return undo(store_error(r.error()));

    FolderBackup out{dir, name, std::nullopt, std::nullopt};
    // The recovery key's text is handed out only in the call that made it. Sealing comes last, and
    // if it fails the new key is not returned and the backup is off again.
    if (made) {
        auto sealed =
            st.seal_setting(key_setting, json::Sorted(hex(head_key)), pending_key_setting);
        if (!sealed)
            return undo(store_error(sealed.error()));
        out.recovery_key = made->to_text();
        out.sealed_key = std::move(*sealed);
    }
    return out;
}

// Only the folder and the last error are forgotten. The folder name, the state and the files on
// disk stay, which is what lets turn_folder_backup_on continue the same backup.
Result<void> turn_folder_backup_off(store::Store &st) {
    if (auto r = st.remove_local_setting(folder_setting); !r)
        return std::unexpected(store_error(r.error()));
    if (auto r = st.remove_local_setting(last_error_setting); !r)
        return std::unexpected(store_error(r.error()));
    return {};
}

// Makes a recovery key and seals the backup key that belongs to it as a setting. The head is not
// touched here: once setting_derived_key gives the new key, the next run sees that it differs from
// the state's head key and writes the head again.
Result<NewRecoveryKey> new_recovery_key(store::Store &st) {
    auto public_key = rooms::account_key_public_in(st.conn());
    if (!public_key)
        return std::unexpected(store_error(public_key.error()));
    if (!*public_key)
        return std::unexpected(BackupFolderError::no_account_key());
    auto key = backup::RecoveryKey::make();
    if (!key)
        return std::unexpected(BackupFolderError::write(key.error()));
    auto sealed =
        st.seal_setting(key_setting, json::Sorted(hex(key->backup_key())), pending_key_setting);
    if (!sealed)
        return std::unexpected(store_error(sealed.error()));
    return NewRecoveryKey{key->to_text(), std::move(*sealed)};
}

// ---- backup runs ----

Result<bool> changed_in_place_since_piece(store::Store &st) {
    auto on = folder_backup_on(st);
    if (!on)
        return std::unexpected(on.error());
    if (!*on)
        return false;
    auto state = read_state(st);
    if (!state)
        return std::unexpected(state.error());
    // Without a first piece there is nothing a change could have outdated; first_piece_due answers
    // for that case.
    if (!*state || (*state)->last_piece == 0)
        return false;
    auto mark = store::message_changes_mark_in(st.conn());
    if (!mark)
        return std::unexpected(store_error(mark.error()));
    // The state holds the mark the last written piece reached. A store mark of 12 against 9 means
    // changes are waiting, while equal marks mean none.
    return *mark > (*state)->changes_mark;
}

// True only while the backup is on and has a state that names no piece. A missing state gives
// false here, whereas a run reports it as an error.
Result<bool> first_piece_due(store::Store &st) {
    auto on = folder_backup_on(st);
    if (!on)
        return std::unexpected(on.error());
    if (!*on)
        return false;
    auto state = read_state(st);
    if (!state)
        return std::unexpected(state.error());
    return *state && (*state)->last_piece == 0;
}

// Does one run and returns an empty result when there was neither a piece, a file nor a head to
// write. Until store_state succeeds the saved state is unchanged, so a run that fails earlier is
// tried again from the same marks and with the same piece number.
Result<std::optional<BackupRun>> write_backup_inner(store::Store &st, std::int64_t now,
                                                    const Progress &progress) {
    auto folder = chosen_folder(st);
    if (!folder)
        return std::unexpected(folder.error());
    auto name = local_text(st, folder_name_setting);
    if (!name)
        return std::unexpected(name.error());
    auto key = setting_derived_key(st);
    if (!key)
        return std::unexpected(key.error());
    if (!*folder || !*name || !*key)
        return std::unexpected(BackupFolderError::off());
    // Refers into `key`, which must therefore live until the end of the run.
    const crypto::Secret &head_key = **key;

    auto stored = read_state(st);
    if (!stored)
        return std::unexpected(stored.error());
    if (!*stored)
        return std::unexpected(BackupFolderError::write(
            "this device's backup state is missing; turn the backup on again"));
    // A working copy: changes to it last only once store_state has saved them.
    BackupState state = std::move(**stored);
    auto content_key = fixed32(state.content_key, "content key");
    if (!content_key)
        return std::unexpected(content_key.error());

    const fs::path dir = fs::path(**folder) / backups_folder / **name;
    const fs::path pieces = dir / "pieces";
    // The chosen folder itself is not checked, because it may be a link; the three levels below it
    // may not.
    for (const fs::path &own : {dir.parent_path(), dir, pieces})
        if (auto r = refuse_link(own); !r)
            return std::unexpected(r.error());
    // A run does not create missing folders. Otherwise a piece holding only recent changes could
    // land in a new folder without the earlier pieces it builds on.
    if (!is_dir(dir))
        return std::unexpected(
            BackupFolderError::write("the backup folder " + folder_display_name(dir) + " is gone"));
    if (!is_dir(pieces))
        return std::unexpected(BackupFolderError::write("the pieces folder of the backup folder " +
                                                        folder_display_name(dir) + " is gone"));

    // Edits, deletions, hidden flags, added files and reactions change messages the marks have
    // passed; the next piece writes those messages again (the store logs them). Only a message
    // gone from the store cannot be told by a later piece: then the next piece is full.
    auto in_place = store::messages_changed_in_place_in(st.conn());
    if (!in_place)
        return std::unexpected(store_error(in_place.error()));
    // Read before the export. A change logged after this point lies above the mark and is
    // therefore taken up by the next piece.
    auto changes = store::message_changes_mark_in(st.conn());
    if (!changes)
        return std::unexpected(store_error(changes.error()));
    auto removed = store::messages_removed_since_in(st.conn(), state.changes_mark);
    if (!removed)
        return std::unexpected(store_error(removed.error()));
    bool full = false;
    // A full piece is due when there is none yet, when messages have gone from the store, when the
    // pieces since the last one have grown too large, or when that one is too old. The cheap tests
    // come first, and the folder is listed only if they do not decide.
    if (state.full_piece == 0) {
        full = true;
    } else if (state.last_piece > 0 && *removed) {
        full = true;
    } else {
        auto since_bytes = pieces_since_full_bytes(pieces, state.full_piece, state.last_piece);
        // The limit is twice the last full piece: after one of 10 MB, 21 MB of later pieces call
        // for a new one and exactly 20 MB do not. The test against half the maximum keeps the
        // doubling from wrapping.
        auto limit = state.full_bytes > u64_max / 2 ? u64_max : state.full_bytes * 2;
        if (since_bytes > limit) {
            full = true;
        } else if (state.full_at > 0) {
            std::int64_t age;
            // `full_at` is above zero here, so the subtraction can overflow only downwards, with a
            // `now` far below zero. The age then becomes the lowest value, and like any negative
            // age after a clock set back it asks for no full piece.
            if (__builtin_sub_overflow(now, state.full_at, &age))
                age = now < 0 ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
            full = age > full_piece_max_age_ms;
        }
    }

    // One more would wrap to 0, the number that stands for no piece at all.
    if (state.last_piece == u64_max)
        return std::unexpected(
            BackupFolderError::write("the backup folder has no piece number left"));
    const std::uint64_t n = state.last_piece + 1;
    const fs::path piece = piece_path(dir, n);
    fs::path tmp = piece;
    tmp += ".tmp";
    auto out = files::create_fresh(tmp);
    if (!out)
        return std::unexpected(BackupFolderError::io(out.error()));
    // Every piece is sealed under its own key, derived from the content key and a fresh salt
    // that leads the file, so no two pieces (nor a piece written again) share a key and nonce.
    auto sealer = files::Sealer::with_kept_key(std::move(*out), *content_key);
    if (!sealer)
        return std::unexpected(BackupFolderError::file(sealer.error()));
    snapshot::SealerWriter sealing(*sealer);
    CountingWriter writer(sealing, progress);
    // A full piece passes an empty starting point and no change mark, so nothing is left out as
    // already backed up. Otherwise the state's marks select the newer records and the logged
    // changes.
    auto exported = st.export_snapshot_since(
        writer, false, std::nullopt, full ? snapshot::SnapshotSince{} : state.since,
        full ? std::nullopt : std::optional<std::int64_t>(state.changes_mark));
    if (!exported)
        return std::unexpected(store_error(exported.error()));
    writer.finish();
    // Finishing uses up the sealer that `sealing` and `writer` refer to, so neither may be written
    // to after this.
    auto sealed = std::move(*sealer).finish();
    if (!sealed)
        return std::unexpected(BackupFolderError::file(sealed.error()));
    const auto [records, marks] = std::move(*exported);

    bool wrote = false;
    // The first piece is kept even when empty: a head naming no piece then says that the
    // history was never written.
    if (records > 0 || state.last_piece == 0) {
        // The contents must reach the disk before the rename; after a crash the final name could
        // otherwise stand for an incomplete piece.
        if (auto r = sync_file(tmp); !r)
            return std::unexpected(r.error());
        std::error_code ec;
        fs::rename(tmp, piece, ec);
        if (ec)
            return std::unexpected(BackupFolderError::io(ec));
        sync_folder(pieces);
        wrote = true;
    } else {
        // Nothing new was exported, so the temporary file goes and number `n` stays free for the
        // next run.
        std::error_code ignored;
        fs::remove(tmp, ignored);
    }

    // Every copy is looked at again with each full piece; between them only the files kept
    // since the state's mark, which moves on with each run that ends well.
    auto kept_mark = store::kept_copies_mark_in(st.conn());
    if (!kept_mark)
        return std::unexpected(store_error(kept_mark.error()));
    // A mark above the store's own (a state from another store) looks at every copy too.
    const bool since_mark = !full && state.kept_mark <= *kept_mark;
    // With a state mark of 40 and a store mark of 55, only files kept after 40 are looked at; with
    // 90 against 55 all of them are. The store's mark was read before copying, so a file kept
    // meanwhile falls to the next run.
    auto copied = copy_new_kept_files(st, dir, since_mark ? state.kept_mark : 0);
    if (!copied)
        return std::unexpected(copied.error());

    const std::string key_hex = hex(head_key);
    // The head is written again for a new piece, for a changed head key, or when its file is
    // missing, even if nothing was exported.
    const bool rewrite = wrote || key_hex != state.head_key || !is_file(head_path(dir));
    if (!rewrite) {
        // Only the mark moved on: the state keeps it, the head stays as it is.
        if (*kept_mark != state.kept_mark || *copied > 0) {
            state.kept_mark = *kept_mark;
            // Zero means the held counts were never noted, and then copying files alone does not
            // start them.
            if (state.held_at != 0)
                if (auto r = note_held(st, state, now); !r)
                    return std::unexpected(r.error());
            if (auto r = store_state(st, state); !r)
                return std::unexpected(r.error());
        }
        // A mark that moved without a copied file is saved, but the run still counts as having
        // done nothing.
        if (*copied == 0)
            return std::optional<BackupRun>{};
        return std::optional<BackupRun>(BackupRun{std::nullopt, 0, *copied, false});
    }

    auto identity = rooms::identity_in(st.conn());
    if (!identity)
        return std::unexpected(store_error(identity.error()));
    if (!*identity)
        return std::unexpected(BackupFolderError::no_identity());
    auto device = device_of_identity((*identity)->identity);
    if (!device)
        return std::unexpected(device.error());
    auto account_key = st.export_account_key();
    if (!account_key)
        return std::unexpected(store_error(account_key.error()));
    // Numbers from this run are used only if a piece was kept. After last piece 7 and full piece
    // 4, an ordinary piece 8 gives 8 and 4, and a full one gives 8 and 8.
    FolderHead head{hex(*account_key),
                    *device,
                    state.content_key,
                    wrote ? n : state.last_piece,
                    wrote && full ? n : state.full_piece,
                    now};
    auto written = write_head(dir, head_key, head);
    crypto::wipe(head.account_key.data(), head.account_key.size());
    if (!written)
        return std::unexpected(written.error());

    // The earlier head still needed the older pieces, so they may go only now that the new head
    // names `n` as the full one.
    if (wrote && full) {
        if (auto r = delete_pieces_below(pieces, n); !r)
            return std::unexpected(r.error());
        // Size and time of this piece are what the next runs measure the size limit and the age
        // against.
        state.full_bytes = sealed->sealed_size;
        state.full_at = now;
    }
    if (wrote) {
        state.last_piece = n;
        state.full_piece = head.full_piece;
        // The marks move only with a piece that was kept; moving them without one would leave
        // records out of later pieces.
        state.since = marks;
        state.in_place = *in_place;
        state.changes_mark = *changes;
        if (auto r = note_held(st, state, now); !r)
            return std::unexpected(r.error());
    }
    // Noted only after the head was written under this key, so a failed write is tried again by
    // the next run.
    state.head_key = key_hex;
    state.kept_mark = *kept_mark;
    if (auto r = store_state(st, state); !r)
        return std::unexpected(r.error());
    // The pieces carry every change logged up to the mark; the log keeps only later ones.
    if (wrote)
        if (auto r = store::forget_message_changes_in(st.conn(), state.changes_mark); !r)
            return std::unexpected(store_error(r.error()));
    // The piece number is empty when only the head was written again or files were copied.
    return std::optional<BackupRun>(
        BackupRun{wrote ? std::optional<std::uint64_t>(n) : std::nullopt, records, *copied, full});
}

// Wraps the run and keeps the last-error setting in step with it: any success clears the setting,
// even a run that had nothing to do, and a failure stores its time and message.
Result<std::optional<BackupRun>> write_backup(store::Store &st, std::int64_t now,
                                              const Progress &progress) {
    auto run = write_backup_inner(st, now, progress);
    if (run) {
        if (auto r = st.remove_local_setting(last_error_setting); !r)
            return std::unexpected(store_error(r.error()));
        return run;
    }
    // A backup that is off is no failure worth showing, so it leaves the setting as it is.
    if (run.error().kind() == BackupFolderError::Kind::Off)
        return run;
    (void)st.set_local_setting(last_error_setting,
                               json::Sorted{{"at", now}, {"reason", run.error().message()}});
    // The run's own error is returned even if noting it in the settings failed.
    return run;
}

} // namespace backup_folder
