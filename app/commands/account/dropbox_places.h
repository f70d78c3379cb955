// The Dropbox folders of this computer as places that may hold backups.
#pragma once

#include "core/backup/dropbox.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace commands {

struct DropboxPlace {
    std::string id;   // "dropbox:personal" or "dropbox:business"
    std::string name; // "Dropbox · Personal" or "Dropbox · Business"
    std::filesystem::path folder;
    std::string kind; // "personal" or "business"
};

// The places of backup_folder::dropbox_folders with HOME, APPDATA and LOCALAPPDATA as the
// environment has them (an unset one is passed over), in its order; fails with its error.
std::expected<std::vector<DropboxPlace>, backup_folder::BackupFolderError> dropbox_places();

} // namespace commands
