/*
 * Turns the base folders the caller passes in into a list of candidate info.json files, reads and
 * parses each one whole, and gathers the folder paths in candidate order. It looks up no
 * environment variables and keeps no state between calls. An empty list is a normal answer, while
 * a failure drops whatever earlier candidates had given.
 */
#include "core/backup/dropbox.h"

#include "core/records/json.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace backup_folder {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> read_whole(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected(std::string(std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::unexpected(std::string(std::strerror(errno)));
    return std::move(text).str();
}

} // namespace

std::expected<DropboxFolders, BackupFolderError>
dropbox_folders(const std::optional<fs::path> &home, const std::optional<fs::path> &appdata,
                const std::optional<fs::path> &localappdata) {
    std::vector<fs::path> candidates;
    if (appdata)
        candidates.push_back(*appdata / "Dropbox" / "info.json");
    if (localappdata)
        candidates.push_back(*localappdata / "Dropbox" / "info.json");
    if (home)
        candidates.push_back(*home / ".dropbox" / "info.json");

    DropboxFolders found;
    for (const fs::path &candidate : candidates) {
        std::error_code ec;
        // With the error code overload, a missing file or a failed lookup gives false instead of
        // throwing, so such a candidate is passed over.
        if (!fs::is_regular_file(candidate, ec))
            continue;
        // Just the file name, "info.json", goes into the error texts, so they do not tell which
        // candidate failed.
        const std::string shown = candidate.filename().string();
        auto text = read_whole(candidate);
        if (!text)
            return std::unexpected(
                BackupFolderError::dropbox(shown + " could not be read: " + text.error()));
        auto value = json::parse_sorted(*text);
        if (!value)
            return std::unexpected(
                BackupFolderError::dropbox(shown + " is not JSON: " + value.error().message()));
        // Valid JSON of another shape, such as an array, is passed over and not treated as an
        // error.
        if (!value->is_object())
            continue;
        for (auto [member, kind] : {std::pair{"personal", DropboxKind::Personal},
                                    std::pair{"business", DropboxKind::Business}}) {
            auto it = value->find(member);
            if (it == value->end())
                continue;
            // Stays null when the member is not an object, has no "path" or has one that is not
            // text; all three end in the same error.
            const json::Sorted *path = nullptr;
            if (it->is_object())
                if (auto p = it->find("path"); p != it->end() && p->is_string())
                    path = &*p;
            if (!path)
                return std::unexpected(
                    BackupFolderError::dropbox(shown + " has no path for " + std::string(member)));
            // Nothing is merged: two candidates that name the same folder give two entries.
            found.emplace_back(kind, fs::path(path->get<std::string>()));
        }
    }
    return found;
}

} // namespace backup_folder
