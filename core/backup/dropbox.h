// Where this computer's Dropbox folders are, read from Dropbox's own info.json files.
#pragma once

#include "core/backup/error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace backup_folder {

// The two folders an info.json can describe, under its members "personal" and "business".
enum class DropboxKind { Personal, Business };

using DropboxFolders = std::vector<std::pair<DropboxKind, std::filesystem::path>>;

// The Dropbox folders named by APPDATA/Dropbox/info.json, LOCALAPPDATA/Dropbox/info.json and
// HOME/.dropbox/info.json, in that order, personal before business; a base folder that is none
// is passed over, and so is a candidate that is not a regular file. The first candidate that
// cannot be read, is not JSON or names a member without a "path" text fails the whole search
// with Dropbox "{} could not be read: {}", "{} is not JSON: {}" or "{} has no path for {}". The
// paths found are not checked.
std::expected<DropboxFolders, BackupFolderError>
dropbox_folders(const std::optional<std::filesystem::path> &home,
                const std::optional<std::filesystem::path> &appdata,
                const std::optional<std::filesystem::path> &localappdata);

} // namespace backup_folder
