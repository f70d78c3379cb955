// The export's own writes on disk: new private folders and files (0700 and 0600), never an
// existing file and never through a link, each file synced before the export counts it written.
#pragma once

#include "core/files/files.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace data_export {

// Creates a new file for writing with mode 0600; fails (EEXIST) when anything is at the path,
// links included, so nothing there is ever overwritten.
std::expected<files::File, std::error_code> create_new(const std::filesystem::path &path);

// Syncs the file's data to disk and closes it; reports the first failure.
std::expected<void, std::error_code> finish_file(files::File &file);

// create_new, the whole text, finish_file.
std::expected<void, std::error_code> write_new_file(const std::filesystem::path &path,
                                                    std::string_view text);

// Creates the folder with mode 0700. Not recursive; an existing path fails (EEXIST).
std::expected<void, std::error_code> make_folder(const std::filesystem::path &path);

// Creates the folder and any missing parents with mode 0700; a folder already there is fine,
// anything else there (a link, a file) fails.
std::expected<void, std::error_code> make_folders(const std::filesystem::path &path);

// Syncs a folder's entries to disk.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path &path);

// The system's text for an error code, e.g. "No space left on device".
std::string os_text(const std::error_code &ec);

} // namespace data_export
