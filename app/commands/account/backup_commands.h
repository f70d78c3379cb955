// The folder backup from Settings: its status, picking a folder, turning it on and off, a new
// recovery key and a backup now; and the two operations the change loop shares with them,
// writing one backup (write_folder_backup) and sending the pending "backup.key" setting to the
// relay (flush_backup_setting). The pending setting is kept in the store until the relay takes
// it, so it still goes out after a restart.
#pragma once

#include "app/common/dispatcher.h"

#include <nlohmann/json.hpp>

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
struct AppState;
}
namespace store {
class Store;
}

namespace commands {

// The local setting that holds the sealed "backup.key" body (base64) until the relay takes it.
inline constexpr std::string_view pending_backup_key_setting = "backup.key_pending";

struct BackupStop {
    std::string reason;
    std::int64_t at = 0;
};
struct DropboxFolder {
    std::string kind;
    std::string name;
};
// What the backup held when its newest piece was written.
struct BackupHolds {
    std::uint64_t messages = 0;
    std::uint64_t rooms = 0;
    std::uint64_t files = 0;
    std::int64_t at = 0;
};
struct BackupStatus {
    bool on = false;
    std::optional<std::string> place;
    std::optional<std::string> folder_name;
    std::optional<std::int64_t> last_at;
    std::uint64_t bytes = 0;
    std::optional<BackupStop> stop;
    std::optional<BackupHolds> holds;     // none while no piece is written
    std::optional<std::uint64_t> writing; // history bytes written so far while a write runs
    std::vector<DropboxFolder> dropbox_folders;
    std::optional<std::string> dropbox_error;
    bool same_disk = false;
    bool warning = false;
};
// {"on","place","folderName","lastAt","bytes","stop","holds","writing","dropboxFolders",
// "dropboxError","sameDisk","warning"}, the optional ones left out when none (lastAt is null
// then); "holds" is {"messages","rooms","files","at"}, "writing" a byte count. The warning
// stays while the backup is off or holds no piece yet.
nlohmann::ordered_json to_json(const BackupStatus &status);

// The answer of backup_turn_on and backup_new_recovery_key: {"key","settingError"}, each left
// out when none.
struct BackupTurnedOn {
    std::optional<std::string> key;
    std::optional<std::string> setting_error;
};
nlohmann::ordered_json to_json(const BackupTurnedOn &answer);

// The head file's modification time in ms since 1970; none when it is missing, unreadable or
// before 1970.
std::optional<std::int64_t> head_written_at(const std::filesystem::path &dir);

// The sealed "backup.key" body waiting for the relay, none when nothing waits; the store's text.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string>
pending_backup_key(store::Store &store);

// Writes one folder backup with the client taken out under the backup-running mark: "a backup
// is running; try again in a moment", the store's open failure, or "the backup could not be
// written: {}" made readable. A success forgets the reported backup failure.
std::expected<void, std::string> write_folder_backup(state::AppState &app, std::int64_t now);

// Sends the pending "backup.key" setting ("putSetting") while connected, with the client taken
// out under the backup-running mark. None when it was sent or there was nothing to do (no
// pending key, not connected, a backup running, busy, or the same failure as the one reported
// last); else the new failure "the recovery key could not be shared with your other devices: {}".
std::optional<std::string> flush_backup_setting(state::AppState &app);

dispatcher::Result backup_status(state::AppState &app);
dispatcher::Result backup_pick_folder(state::AppState &app, desktop::Dialogs &dialogs);
// kind: "personal", "business", or none (or empty) for the picked folder.
dispatcher::Result backup_turn_on(state::AppState &app, const std::optional<std::string> &kind);
dispatcher::Result backup_turn_off(state::AppState &app);
dispatcher::Result backup_new_recovery_key(state::AppState &app);
dispatcher::Result back_up_now(state::AppState &app);

// Binds every backup command but backup_pick_folder.
void bind_backup_commands(dispatcher::Dispatcher &dispatcher,
                          const std::shared_ptr<state::AppState> &app);
// Binds backup_pick_folder; the dialogs must outlive the dispatcher's calls.
void bind_backup_pick_folder(dispatcher::Dispatcher &dispatcher,
                             const std::shared_ptr<state::AppState> &app,
                             desktop::Dialogs &dialogs);

} // namespace commands
