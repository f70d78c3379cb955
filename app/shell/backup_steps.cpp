/*
 * Fills the change loop's step table with calls into the backup folder code and the backup
 * commands. Steps whose errors are objects are wrapped in lambdas that pass the value on and
 * reduce the error to its message text, the one error form these steps use. The functions of the
 * commands namespace go in directly, without a wrapper. No lambda captures anything: the store
 * comes in with each call.
 */
#include "app/shell/backup_steps.h"

#include "app/commands/account/backup_commands.h"
#include "core/backup/folder.h"
#include "core/backup/restore.h"
#include "core/backup/writing.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lib {

void set_backup_steps(change_loop::Steps &steps) {
    steps.restore_files_from_folder =
        [](store::Store &st, const std::filesystem::path &folder,
           std::int64_t now) -> std::expected<std::vector<std::string>, std::string> {
        auto report = backup_folder::restore_files_from_folder(st, folder, now);
        if (!report)
            return std::unexpected(report.error().message());
        // Just the notes reach the loop, and the rest of the report ends here. It is a local, so
        // they are moved out.
        return std::move(report->notes);
    };
    steps.flush_backup_setting = commands::flush_backup_setting;
    // A reference, so that the assignments below land in the caller's table and not in a copy.
    change_loop::BackupSteps &b = steps.backup;
    b.folder_backup_on = [](store::Store &st) -> std::expected<bool, std::string> {
        auto on = backup_folder::folder_backup_on(st);
        if (!on)
            return std::unexpected(on.error().message());
        return *on;
    };
    b.backup_dir =
        [](store::Store &st) -> std::expected<std::optional<std::filesystem::path>, std::string> {
        auto dir = backup_folder::backup_dir(st);
        if (!dir)
            return std::unexpected(dir.error().message());
        // An empty optional is a success without a folder, distinct from the error above.
        return *dir;
    };
    b.head_written_at = commands::head_written_at;
    b.head_needs_rewrite = [](store::Store &st) -> std::expected<bool, std::string> {
        auto rewrite = backup_folder::head_needs_rewrite(st);
        if (!rewrite)
            return std::unexpected(rewrite.error().message());
        return *rewrite;
    };
    b.changed_in_place = [](store::Store &st) -> std::expected<bool, std::string> {
        auto changed = backup_folder::changed_in_place_since_piece(st);
        if (!changed)
            return std::unexpected(changed.error().message());
        return *changed;
    };
    b.first_piece_due = [](store::Store &st) -> std::expected<bool, std::string> {
        auto due = backup_folder::first_piece_due(st);
        if (!due)
            return std::unexpected(due.error().message());
        return *due;
    };
    b.write_folder_backup = commands::write_folder_backup;
}

} // namespace lib
