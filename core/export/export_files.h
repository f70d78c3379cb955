// The export's own writes on disk: new private folders and files (0700 and 0600), never an
// existing file and never through a link, each file synced before the export counts it written.
// The writing itself is the files layer's safe writing, which the backup shares.
#pragma once

#include "core/files/files.h"
#include "core/files/safe_files.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace data_export {

using files::create_new;
using files::finish_file;
using files::make_folder;
using files::make_folders;
using files::sync_folder;

// create_new, the whole text, finish_file.
std::expected<void, std::error_code> write_new_file(const std::filesystem::path &path,
                                                    std::string_view text);

// The system's text for an error code, e.g. "No space left on device".
std::string os_text(const std::error_code &ec);

} // namespace data_export
