// Restoring a new computer from a folder backup after a browser sign-in of an existing account:
// the places that may hold backups (restore_list), picking such a folder (restore_pick_folder)
// and the restore itself (restore_from_backup).
#pragma once

#include "app/common/dispatcher.h"
#include "core/backup/recovery_key.h"
#include "core/net/net.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class Dialogs;
}
namespace state {
struct Account;
struct AppState;
struct Inner;
class KeyStore;
} // namespace state

namespace commands {

// One backup in a place, as the page sees it.
struct RestoreBackup {
    std::string device_name; // the device name as people see it
    std::string folder_name; // the backup folder's own name
    std::optional<std::int64_t> at;
    std::uint64_t bytes = 0;
};
// {"deviceName","folderName","at","bytes"} in that order; at is null when unknown.
nlohmann::ordered_json to_json(const RestoreBackup &backup);

// A place that may hold backups: a Dropbox place, or "picked" for the folder picked.
struct RestorePlace {
    std::string id;
    std::string name;
    std::vector<RestoreBackup> backups;
    std::optional<std::string> path; // a folder the person picked: its whole path, lossy UTF-8
};
// {"id","name","backups"} in that order, then "path" when there is one.
nlohmann::ordered_json to_json(const RestorePlace &place);

// The answer of restore_list.
struct RestoreListing {
    std::vector<RestorePlace> places;
    std::optional<std::string> dropbox_error;
    std::optional<RestorePlace> picked;
};
// {"places"} then "dropboxError" and "picked" when set.
nlohmann::ordered_json to_json(const RestoreListing &listing);

// The backups under folder / "quendal-backup" in folder-name order, their device names shown
// together as device::shown_names shows halves.
std::vector<RestoreBackup> list_backups_view(const std::filesystem::path &folder);

// How many backups the folder holds (0 when it cannot be read): the start-over check's count.
std::size_t backups_in(const std::filesystem::path &folder);

// The command restore_list: every Dropbox place with its backups (none, with dropboxError, when
// the Dropbox folders cannot be read) and the picked folder when there is one. Holds the account
// lock throughout; never fails.
dispatcher::Result restore_list(state::Account &account);

// The command restore_pick_folder: the native picker without any lock, then the chosen folder as
// place "picked", remembered for restore_list and restore_from_backup. "no folder was chosen"
// when cancelled, the picker's text when it fails.
dispatcher::Result restore_pick_folder(state::Account &account, desktop::Dialogs &dialogs);

// The backup folder for the place id and backup folder name: the picked folder's or the Dropbox
// place's "quendal-backup" / name. Fails with "that backup was not named correctly", "choose a
// folder to restore from first", the Dropbox places' error text or "that Dropbox folder is
// gone". The caller holds the account lock.
std::expected<std::filesystem::path, std::string>
restore_choice_dir(const state::Inner &inner, std::string_view place, std::string_view folder_name);

// The restore's work with no lock held: ends the client and keeps its store, makes or keeps the
// person's identity, makes a new client, imports the backup folder's history with the recovery
// key (notes become error notices) and runs net::restore_after_login. Gives the new client or
// the failure sentence; the store is closed by the time it fails.
std::expected<net::Client, std::string>
restore_new_device(net::Client client, std::string_view person, std::string_view session,
                   std::string_view half, std::string_view server,
                   const std::filesystem::path &folder, const backup::RecoveryKey &key);

// The command restore_from_backup: refuses a key that does not read, a running link or restore,
// a running backup, a missing pending link or person, a bad place or folder name, and a backup
// folder that is gone, each changing nothing. Marks the restore unfinished in app.json, runs
// restore_new_device under the linking mark without the lock and installs the client (then the
// restore-files folder is set, the mark cleared and "changed" emitted), or reopens the account
// from disk with the key from `keys` (the desktop's Secret Service when null). Answers null.
dispatcher::Result restore_from_backup(state::AppState &app, std::string_view key,
                                       std::string_view place, std::string_view folder_name,
                                       state::KeyStore *keys = nullptr);

// Binds restore_list and restore_from_backup.
void bind_restore_commands(dispatcher::Dispatcher &dispatcher,
                           const std::shared_ptr<state::AppState> &app);
// Binds restore_pick_folder; the dialogs must outlive the dispatcher's calls.
void bind_restore_pick_folder(dispatcher::Dispatcher &dispatcher,
                              const std::shared_ptr<state::AppState> &app,
                              desktop::Dialogs &dialogs);

} // namespace commands
