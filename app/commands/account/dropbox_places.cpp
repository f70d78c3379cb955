/*
 * Turns the Dropbox folders found through three environment variables into entries with an id, a
 * display name and a kind word.
 */
#include "app/commands/account/dropbox_places.h"

#include <cstdlib>
#include <optional>

namespace commands {

namespace {

std::optional<std::filesystem::path> env_folder(const char *name) {
    const char *value = std::getenv(name);
    // Checked because a path must not be built from a null pointer; a variable that is set but
    // empty still gives an empty path.
    if (!value)
        return std::nullopt;
    return std::filesystem::path(value);
}

} // namespace

std::expected<std::vector<DropboxPlace>, backup_folder::BackupFolderError> dropbox_places() {
    auto folders = backup_folder::dropbox_folders(env_folder("HOME"), env_folder("APPDATA"),
                                                  env_folder("LOCALAPPDATA"));
    if (!folders)
        return std::unexpected(folders.error());
    std::vector<DropboxPlace> places;
    for (const auto &[kind, folder] : *folders) {
        // A kind other than Personal counts as business, giving "dropbox:business".
        const bool personal = kind == backup_folder::DropboxKind::Personal;
        const std::string word = personal ? "personal" : "business";
        places.push_back({"dropbox:" + word,
                          std::string("Dropbox \u00b7 ") + (personal ? "Personal" : "Business"),
                          folder, word});
    }
    return places;
}

} // namespace commands
