/*
 * Turns a room, a message and an index into one file reference, then fetches, shows, saves or asks
 * for that file. Each command starts by locking the account and looking the file up in the local
 * store. Downloads go through one loop that gives the account lock back during the transfer, so
 * client pointers taken earlier may be stale afterwards, and the store's serial number tells
 * whether the account is still the same. Pictures and markdown take a detour through a locked
 * temporary folder and are read back from there. Pictures are also kept in a cache shared through
 * the app state.
 */
#include "app/commands/rooms/message_files.h"

#include "app/commands/rooms/attachments.h"
#include "app/common/commands.h"
#include "app/common/file_views.h"
#include "core/files/download.h"
#include "core/records/utf8.h"
#include "core/store/messages.h"
#include "desktop/bridge.h"
#include "desktop/dialogs.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace commands {
namespace {

namespace fs = std::filesystem;

// Used both to name new folders and to recognise left-behind ones, so a changed prefix would leave
// folders made under the former one lying in the temporary folder.
constexpr std::string_view download_prefix = "quendal-download-";

std::string system_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// The account's client and the file, with the failure texts the five commands share.
struct Found {
    // Borrowed from the account and good only while the account lock is held and no sign-in has
    // happened since. After a download, go through `inner.client` again instead.
    net::Client *client;
    message::FileRef file;
};

// Works from the local store alone and makes no connection itself, so a command can refuse a wrong
// message or index before any sign-in. The caller must hold the account lock.
std::expected<Found, std::string> find_file(state::Inner &inner, std::string_view room,
                                            std::string_view message, std::uint64_t index) {
    auto client = client_ref(inner);
    if (!client)
        return std::unexpected(client.error());
    auto file = file_at((*client)->store(), room, message, index);
    if (!file)
        return std::unexpected(readable((*client)->store(), file.error()));
    return Found{*client, std::move(*file)};
}

// The frame of the commands that change where a file stands: locks the account, finds the file,
// signs in and runs `work`; on success lets go of the account, emits "changed" and answers
// `done`.
template <class Work>
dispatcher::Result change_file(state::Account &account, std::string_view room,
                               std::string_view message, std::uint64_t index, const char *done,
                               Work work) {
    auto lock = commands::lock_account(account);
    auto &inner = account.inner;
    auto found = find_file(inner, room, message, index);
    if (!found)
        return refuse(found.error());
    // Comes after the first lookup, so a request for a file that is not there is refused without
    // signing in.
    auto client = connected_client(lock);
    if (!client)
        return refuse(client.error());
    // The sign-in may have let the account go: the file is found again in the store as it is.
    found = find_file(inner, room, message, index);
    if (!found)
        return refuse(found.error());
    // Runs with the account still locked and with the second lookup's file. A failure in `work`
    // returns here, so no "changed" event goes out for it.
    if (auto worked = work(inner, **client, found->file); !worked)
        return refuse(worked.error());
    // Let go before the event is emitted, so whatever reacts to it by reading the account does not
    // have to wait for this command.
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json(done);
}

// A refusal made readable with the account's store.
dispatcher::Result refuse_readable(net::Client &client, std::string text) {
    // Only for use before a download, while the `client` from the lookup is still the account's
    // own; later texts go through readable_files_text.
    return refuse(readable(client.store(), text));
}

// The text made readable with the account's store, when it has one.
std::string readable_files_text(state::Inner &inner, std::string text) {
    // After a transfer the account may have no client left; the text is then returned as it is
    // instead of reaching through a null pointer.
    return inner.client ? readable(inner.client->store(), text) : text;
}

// The whole file, or why it could not be read.
std::expected<std::vector<std::uint8_t>, std::string> read_back(const fs::path &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return std::unexpected(system_text(errno));
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[65536];
    for (;;) {
        std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
        out.insert(out.end(), chunk, chunk + n);
        // A short read means end of file or an error, and ferror below tells which. A file of
        // 70000 bytes gives 65536, then 4464 and stops; one of exactly 65536 bytes needs a second
        // read that returns 0.
        if (n < sizeof chunk)
            break;
    }
    const bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may overwrite errno.
    const int err = errno;
    std::fclose(f);
    if (failed)
        return std::unexpected(system_text(err));
    return out;
}

// Well-formed UTF-8: no stray or overlong bytes, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> bytes) {
    const auto n = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        // U8_NEXT moves `i` past the sequence it read and sets `c` negative when that sequence is
        // ill-formed. The loop therefore has no step of its own, and empty input counts as
        // well-formed.
        U8_NEXT(bytes.data(), i, n, c);
        if (c < 0)
            return false;
    }
    return true;
}

// Downloads the file to `target` (or, with an empty target, only keeps it) holding the account
// lock only while each round of the download begins and ends: the transfer runs without it, so
// that other commands and reads go on meanwhile. What came back is recorded only when the
// account still has the store the download began with. `lock` holds the account on entry and on
// return.
std::expected<void, std::string> download_unlocked(state::Account &account,
                                                   state::AccountLock &lock, std::string_view room,
                                                   const message::FileRef &file,
                                                   const fs::path &target) {
    auto &inner = account.inner;
    const char *changed = "the account changed while the file was downloading";
    // The store the file was found in; a sign-in or a transfer may let the account go.
    auto before = client_ref(inner);
    if (!before)
        return std::unexpected(before.error());
    // A number is kept, not the client pointer, because the client may be replaced or gone by the
    // time it is compared.
    const std::uint64_t serial = (*before)->store().serial();
    bool may_keep = true;
    // At most three rounds: a damaged kept copy, a failed keep, the plain fetch.
    for (int round = 0; round < 3; ++round) {
        // Asked for anew in each round, since the transfer of the round before ran without the
        // lock and the earlier pointer may no longer hold.
        auto client = connected_client(lock);
        if (!client)
            return std::unexpected(client.error());
        // The sign-in just above may itself have changed the account, and `file` belongs to the
        // store it was found in.
        if ((*client)->store().serial() != serial)
            return std::unexpected(std::string(changed));
        auto download = (*client)->begin_download(room, file, target, may_keep);
        if (!download)
            return std::unexpected(download_error(inner, download.error()));
        // Taken while the lock is held. The transfer then needs only this value and `download`,
        // not the client, which another command may drop in the meantime.
        const net::Transfers transfers = (*client)->transfers();
        // With a source of Done there is no transfer to run, so the lock stays held right through
        // to end_download.
        if (download->source != net::FileDownload::Source::Done) {
            lock.unlock();
            net::Client::run_download(*download, transfers);
            // Taken back before any result is looked at, so the error returns below also leave the
            // caller holding the lock.
            lock = lock_after_transfers(account);
        }
        // Must come before end_download, which would otherwise record the outcome in a different
        // account's store. The null check covers an account that was let go during the transfer.
        if (!inner.client || inner.client->store().serial() != serial)
            return std::unexpected(std::string(changed));
        auto over = inner.client->end_download(*download);
        if (!over)
            return std::unexpected(download_error(inner, over.error()));
        // True ends the download. False asks for another round, with `may_keep` carried over as
        // the download left it; a third false falls out of the loop as a damaged file.
        if (*over)
            return {};
        may_keep = download->may_keep;
    }
    return std::unexpected(std::string("the file is damaged"));
}

// Downloads the file into a temporary folder of its own (without the account lock during the
// transfer, see download_unlocked) and reads it back; the folder is gone when this returns.
// `read_failure` names what could not be read back.
std::expected<std::vector<std::uint8_t>, std::string>
download_and_read(state::Account &account, state::AccountLock &lock, std::string_view room,
                  const message::FileRef &file, std::string_view read_failure) {
    // Owns the folder until this function returns, so the bytes must be read into memory before
    // then; every early return removes the folder too.
    auto temp = TempDownload::make(file.name);
    if (!temp)
        return std::unexpected(temp.error());
    if (auto got = download_unlocked(account, lock, room, file, temp->file()); !got)
        return std::unexpected(got.error());
    auto bytes = read_back(temp->file());
    if (!bytes)
        return std::unexpected(
            readable_files_text(account.inner, std::string(read_failure) + ": " + bytes.error()));
    return bytes;
}

} // namespace

std::expected<message::FileRef, std::string>
file_at(store::Store &store, std::string_view room, std::string_view message, std::uint64_t index) {
    // The checks run from the message to its files, so a deleted message or one from an unaccepted
    // device is refused before its file list is read.
    auto found = store::message_in(store.conn(), room, message);
    if (!found)
        return std::unexpected("the messages could not be read: " + found.error().message());
    if (!*found)
        return std::unexpected(std::string("that message is not in this room"));
    if ((*found)->deleted)
        return std::unexpected(std::string("that message was deleted"));
    auto unaccepted = store.unaccepted_devices();
    if (!unaccepted)
        return std::unexpected("the unaccepted devices could not be read: " +
                               unaccepted.error().message());
    // The message's author is compared with the device identity, not with the person the device
    // belongs to.
    for (const auto &[identity, person] : *unaccepted)
        if (identity == (*found)->author)
            return std::unexpected(std::string("that message's account key is not accepted yet"));
    auto files = store.files(room, message);
    if (!files)
        return std::unexpected("that message's files could not be read: " +
                               files.error().message());
    // Valid indexes run from 0 to size - 1: with two files, 0 and 1 pass and 2 is refused. A
    // message without files refuses every index.
    if (index >= files->size())
        return std::unexpected(std::string("that file is no longer available"));
    return std::move((*files)[index]);
}

// The known cases are picked by kind and text together, so a reworded error in the network code
// would drop to the general sentence. The server's text must match exactly, while the damaged and
// write cases match by their beginning. Only the last branch goes through note_if_dead.
std::string download_error(state::Inner &inner, const net::Error &error) {
    using Kind = net::Error::Kind;
    if (error.kind() == Kind::Refused && error.text() == "the server no longer has it")
        return error.text();
    if (error.kind() == Kind::File && error.text().starts_with("the file is damaged"))
        return "the file is damaged";
    if ((error.kind() == Kind::Message || error.kind() == Kind::Io) &&
        error.text().starts_with("could not write to "))
        return error.text();
    return note_if_dead(inner, "the file could not be downloaded: " + error.message());
}

// Walks whole characters, not bytes, so a multi-byte letter is copied intact. For example, "a/b\c"
// becomes "a_b_c", and "../x" becomes ".._x", which is an ordinary name.
std::string temp_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        auto ch = utf8::at(name, i);
        if (ch.code == U'/' || ch.code == U'\\' || utf8::is_control(ch.code))
            out += '_';
        else
            out.append(name.substr(i, ch.size));
        i += ch.size;
    }
    // "." and ".." would name the folder or its parent, not a file in it.
    if (out.empty() || out == "." || out == "..")
        return "file";
    // Length is not limited here, so a very long name comes out just as long.
    return out;
}

std::expected<TempDownload, std::string> TempDownload::make(std::string_view name) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec)
        return std::unexpected("a temporary folder could not be made: " + ec.message());
    return make_in(temp, name);
}

std::expected<TempDownload, std::string> TempDownload::make_in(const fs::path &parent,
                                                               std::string_view name) {
    fs::path folder = parent / (std::string(download_prefix) + message::new_id());
    // mkdir fails when the name already exists, so a folder or link that is already there is not
    // taken over.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return std::unexpected("a temporary folder could not be made: " + system_text(errno));
    const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The lock marks the folder as in use for remove_leftover_downloads. LOCK_NB turns a lock held
    // elsewhere into a failure instead of a wait, for instance when a clean-up has got hold of the
    // new folder first.
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // Read before close and remove_all, which may both change errno.
        const std::string why = system_text(errno);
        if (lock >= 0)
            ::close(lock);
        std::error_code ec;
        fs::remove_all(folder, ec);
        return std::unexpected("a temporary folder could not be made: " + why);
    }
    fs::path file = folder / temp_file_name(name);
    // `file` had to be built from `folder` before this line moves the folder's path away.
    return TempDownload(std::move(folder), std::move(file), lock);
}

// The source is emptied because its destructor still runs: a path left in it would delete the
// folder under the new owner, and a descriptor left in it would be closed twice, dropping the
// lock.
TempDownload::TempDownload(TempDownload &&other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)), lock_(other.lock_) {
    other.folder_.clear();
    other.file_.clear();
    other.lock_ = -1;
}

TempDownload::~TempDownload() {
    if (!folder_.empty()) {
        std::error_code ec;
        // The folder goes while the lock is still held, so a clean-up running at the same time
        // sees it as in use until it is removed. A moved-from value has an empty path and skips
        // this.
        fs::remove_all(folder_, ec);
    }
    if (lock_ >= 0)
        ::close(lock_);
}

// Uses the error_code forms throughout, so an unreadable folder or entry ends the sweep or is
// skipped without an exception.
void remove_leftover_downloads(const fs::path &temp) {
    std::error_code ec;
    fs::directory_iterator it(temp, ec);
    if (ec)
        return;
    const uid_t me = ::geteuid();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return;
        const fs::path path = it->path();
        if (!path.filename().string().starts_with(download_prefix))
            continue;
        struct stat st {};
        // lstat looks at the entry itself, so a link to a folder is not taken for one. The owner
        // check leaves alone the folders of other users in a shared temporary folder.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me)
            continue;
        // A running download holds its folder locked.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A flock belongs to the open descriptor, not to the process, so this also fails for a
        // download running in this same process. The lock is held during the removal and released
        // by the close below.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code removed;
            fs::remove_all(path, removed);
        }
        ::close(fd);
    }
}

void remove_leftover_downloads() {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (!ec)
        remove_leftover_downloads(temp);
}

std::string photo_cache_key(std::string_view room, std::string_view message, std::uint64_t index) {
    // The index comes last in decimal, so file 2 of message "m" in room "r" gets "r/m/2".
    return std::string(room) + "/" + std::string(message) + "/" + std::to_string(index);
}

fs::path download_folder() {
    // GLib gives null when no such folder is configured, which leads to the fallbacks. The string
    // stays GLib's and is copied into the returned path.
    if (const char *downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return downloads;
    fs::path home = g_get_home_dir();
    std::error_code ec;
    if (fs::is_directory(home / "Downloads", ec))
        return home / "Downloads";
    return home;
}

std::expected<std::optional<fs::path>, std::string>
save_file_dialog(desktop::Dialogs &dialogs, std::string name, fs::path folder) {
    // get() waits until the user has answered, so the caller should not hold the account lock
    // here.
    desktop::DialogAnswer answer = dialogs.save_file(std::move(name), std::move(folder)).get();
    switch (answer.kind) {
    case desktop::DialogAnswer::Kind::cancelled:
        return std::optional<fs::path>();
    case desktop::DialogAnswer::Kind::chosen:
        // An answer of "chosen" without a place is treated like a dialog that closed unexpectedly.
        // Of several places only the first is used.
        if (answer.urls.empty())
            break;
        if (auto path = desktop::local_path(answer.urls.front()); path)
            return std::optional<fs::path>(std::move(*path));
        else
            return std::unexpected("the chosen place could not be used: " + path.error());
    case desktop::DialogAnswer::Kind::closed:
        break;
    }
    return std::unexpected(std::string("the save dialog closed unexpectedly"));
}

dispatcher::Result fetch_file(state::Account &account, std::string_view room,
                              std::string_view message, std::uint64_t index) {
    auto lock = commands::lock_account(account);
    auto found = find_file(account.inner, room, message, index);
    if (!found)
        return refuse(found.error());
    // The empty target means the file is only kept in the store and no plain copy is written
    // anywhere.
    if (auto kept = download_unlocked(account, lock, room, found->file, {}); !kept)
        return refuse(kept.error());
    lock.unlock();
    desktop::emit("changed", "null");
    return nlohmann::ordered_json("saved");
}

dispatcher::Result ask_other_devices(state::Account &account, std::string_view room,
                                     std::string_view message, std::uint64_t index) {
    // Signed in before the ask is recorded, so that a failed sign-in leaves no record.
    return change_file(account, room, message, index, "asked",
                       [&](state::Inner &inner, net::Client &client,
                           const message::FileRef &file) -> std::expected<void, std::string> {
                           auto now = now_ms();
                           if (!now)
                               return std::unexpected(now.error());
                           store::Store &store = client.store();
                           // Recorded before the server is asked. If recording fails, no ask goes
                           // out.
                           if (auto recorded = store.record_file_ask(room, file.ref, *now);
                               !recorded)
                               return std::unexpected("the ask could not be recorded: " +
                                                      recorded.error().message());
                           // On failure the record is withdrawn so the file does not look asked
                           // for. The result of withdrawing is ignored, and the user sees why the
                           // ask itself failed.
                           if (auto asked = client.ask_files(room, {file.ref}); !asked) {
                               (void)store.clear_file_ask(room, file.ref);
                               return std::unexpected(download_error(inner, asked.error()));
                           }
                           return {};
                       });
}

dispatcher::Result photo_data(state::AppState &app, std::string_view room, std::string_view message,
                              std::uint64_t index) {
    auto lock = commands::lock_account(*app.account);
    auto found = find_file(app.account->inner, room, message, index);
    if (!found)
        return refuse(found.error());
    const message::FileRef &file = found->file;
    // Kind and size are judged from what the message says about the file, before anything is
    // downloaded. A size of exactly max_photo_bytes still passes.
    if (file_kind(file.name, file.type) != "photo")
        return refuse_readable(*found->client, "that is not a picture");
    if (file.size > max_photo_bytes)
        return refuse_readable(*found->client, file.name + ": file larger than 20 MB");

    const std::string key = photo_cache_key(room, message, index);
    // Held only inside this block, so the attachments are not locked during the download. If they
    // cannot be locked, the picture is simply downloaded without the cache.
    if (auto held = lock_attachments(app)) {
        if (auto hit = (*held)->photos.get(key))
            return nlohmann::ordered_json(std::string(hit->begin(), hit->end()));
    }
    auto bytes =
        download_and_read(*app.account, lock, room, file, "the picture could not be read back");
    if (!bytes)
        return refuse(bytes.error());
    // A type of "image/png" with the three bytes "Man" gives "data:image/png;base64,TWFu". Base64
    // grows the data by a third, so a picture at the size limit becomes about 28 million
    // characters.
    std::string answer = "data:" + file.type + ";base64," + base64(*bytes);
    if (auto held = lock_attachments(app))
        (*held)->photos.insert(key, std::vector<std::uint8_t>(answer.begin(), answer.end()));
    return nlohmann::ordered_json(std::move(answer));
}

dispatcher::Result md_file(state::Account &account, std::string_view room, std::string_view message,
                           std::uint64_t index) {
    auto lock = commands::lock_account(account);
    auto found = find_file(account.inner, room, message, index);
    if (!found)
        return refuse(found.error());
    const message::FileRef &file = found->file;
    if (file_kind(file.name, file.type) != "md")
        return refuse_readable(*found->client, "that is not a markdown file");
    if (file.size > max_markdown_bytes)
        return refuse_readable(*found->client,
                               file.name + ": the markdown file is larger than 2 MB");
    auto bytes =
        download_and_read(account, lock, room, file, "the markdown file could not be read back");
    if (!bytes)
        return refuse(bytes.error());
    // Checked before the bytes become a JSON string, because nlohmann's dump throws on ill-formed
    // UTF-8 by default. The refusal uses the account's present client, as the one from the lookup
    // may have gone during the download.
    if (!is_utf8(*bytes))
        return refuse(readable_files_text(account.inner, file.name + " is not UTF-8 text"));
    return nlohmann::ordered_json(std::string(bytes->begin(), bytes->end()));
}

dispatcher::Result save_file(state::Account &account, desktop::Dialogs &dialogs,
                             std::string_view room, std::string_view message, std::uint64_t index) {
    auto lock = commands::lock_account(account);
    auto found = find_file(account.inner, room, message, index);
    if (!found)
        return refuse(found.error());
    // Taken out of the lookup as a value of its own, since it is used after the lock is released,
    // when the looked-up client can no longer be relied on.
    const message::FileRef file = std::move(found->file);
    // Other commands go on while the user chooses a place.
    lock.unlock();
    auto chosen = save_file_dialog(dialogs, file.name, download_folder());
    if (!chosen)
        return refuse(chosen.error());
    // The outer value tells whether the dialog worked and the inner one whether a place was
    // chosen. Cancelling is therefore an ordinary answer, not a refusal.
    if (!*chosen)
        return nlohmann::ordered_json("cancelled");

    // download_unlocked expects the lock to be held on entry and releases it itself for the
    // transfer.
    lock.lock();
    if (auto got = download_unlocked(account, lock, room, file, **chosen); !got)
        return refuse(got.error());
    nlohmann::ordered_json saved;
    // Only the folder is reported: saving to /home/u/Documents/a.pdf answers /home/u/Documents.
    saved["savedTo"] = (*chosen)->parent_path().string();
    return saved;
}

void bind_message_files(dispatcher::Dispatcher &dispatcher,
                        const std::shared_ptr<state::AppState> &app, desktop::Dialogs &dialogs) {
    using Body =
        dispatcher::Result (*)(state::Account &, std::string_view, std::string_view, std::uint64_t);
    // These three share one signature and so one binding. `body` is captured by value because the
    // loop variable is gone when the command runs.
    for (auto [name, body] : {std::pair<const char *, Body>{"fetch_file", fetch_file},
                              {"ask_other_devices", ask_other_devices},
                              {"md_file", md_file}})
        dispatcher.bind(name,
                        with_app(app, [body](state::AppState &a, const dispatcher::Args &args) {
                            return body(*a.account, args.text("room"), args.text("message"),
                                        args.index("index"));
                        }));
    dispatcher.bind(
        "photo_data", with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
            return photo_data(a, args.text("room"), args.text("message"), args.index("index"));
        }));
    // The dialogs are captured by reference, while the app is shared.
    dispatcher.bind("save_file",
                    with_app(app, [&dialogs](state::AppState &a, const dispatcher::Args &args) {
                        return save_file(*a.account, dialogs, args.text("room"),
                                         args.text("message"), args.index("index"));
                    }));
}

} // namespace commands
