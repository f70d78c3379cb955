// Files and folders written without following links, for writers whose folder others may write
// into (a synced or shared backup folder) or that must never overwrite anything (the export):
// new files are created exclusively (0600) and never through a link, folders are made 0700 and
// a link where a folder must be is refused, and reads of small files are bounded.
#pragma once

#include "core/files/files.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace files {

// Creates a new file for writing with mode 0600; fails (EEXIST) when anything is at the path,
// links included, so nothing there is ever overwritten or written through.
std::expected<File, std::error_code> create_new(const std::filesystem::path &path);

// Removes what a stale file's name holds: a file or a link itself, never what a link points
// at; nothing there is fine. A folder there is not removed (EISDIR).
std::expected<void, std::error_code> remove_stale(const std::filesystem::path &path);

// remove_stale, then create_new: a temporary file of a name that an earlier run, or someone
// else, may have left.
std::expected<File, std::error_code> create_fresh(const std::filesystem::path &path);

// Syncs the file's data to disk and closes it; reports the first failure.
std::expected<void, std::error_code> finish_file(File &file);

// Creates the folder with mode 0700. Not recursive; an existing path fails (EEXIST).
std::expected<void, std::error_code> make_folder(const std::filesystem::path &path);

// Creates the folder and any missing parents with mode 0700; a folder already there is fine,
// anything else there (a link, a file) fails (ENOTDIR).
std::expected<void, std::error_code> make_folders(const std::filesystem::path &path);

// A folder that must be a folder of its own, not a link: made with mode 0700 when missing, fine
// when a folder is there; a link there fails with ELOOP, anything else with ENOTDIR. Its parent
// must exist.
std::expected<void, std::error_code> own_folder(const std::filesystem::path &path);

// Whether the path itself (not what a link there points at) is a link.
bool is_link(const std::filesystem::path &path);

// Syncs a folder's entries to disk.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path &path);

// Opens an existing regular file for reading without following a link at its last component
// (ELOOP) and without waiting on a pipe or device (anything but a regular file fails with
// EINVAL); with `max_size`, a file larger than that fails with EFBIG before anything is read.
std::expected<File, std::error_code> open_regular(const std::filesystem::path &path,
                                                  std::uint64_t max_size = UINT64_MAX);

// open_regular, then the whole file; a file that grew past `max_size` while it was read fails
// with EFBIG. Reads at most `max_size` + 1 bytes.
std::expected<Bytes, std::error_code> read_bounded(const std::filesystem::path &path,
                                                   std::uint64_t max_size);

} // namespace files
