// Small file-system tools of every part that moves files: temporary files removed when dropped,
// private files and folders, the hash of a file, 32-byte hex fields, and the names that error
// texts use for files and folders (never a full path).
#pragma once

#include "core/files/files.h"
#include "core/net/error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace net {

// One owned path; the file there is removed when the value is dropped (a failed removal is
// ignored). Nothing is created on disk.
class TempFile {
public:
    // The system's temporary folder joined with `name`.
    static TempFile make(std::string_view name);
    // An owned path of the caller's choosing.
    static TempFile at(std::filesystem::path path);
    TempFile(TempFile &&other) noexcept;
    TempFile &operator=(TempFile &&other) noexcept;
    TempFile(const TempFile &) = delete;
    ~TempFile();

    const std::filesystem::path &path() const { return path_; }

private:
    explicit TempFile(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// Creates a new file for writing only, with permissions 0600; fails with the system's error
// (and leaves the file untouched) when one exists at the path.
std::expected<files::File, std::error_code> create_private_file(const std::filesystem::path &path);

// Makes the folder and its missing parents, then sets the folder (not the parents) to 0700.
// Error::Connection "the folder for kept files could not be made: {}" or
// "the folder for kept files could not be made private: {}".
Result<void> create_private_dir(const std::filesystem::path &folder);

// The SHA-256 of the file's contents; "opening {} failed: {}" or "reading {} failed: {}" with
// the file's name.
std::expected<std::vector<std::uint8_t>, std::string> hash_file(const std::filesystem::path &path);

// The 32 bytes of a hexadecimal text; Error::File "the file's {what} is not 64 hex characters".
Result<std::vector<std::uint8_t>> fixed32(std::string_view hex_text, std::string_view what);

// The path's last component (bytes that are not UTF-8 as U+FFFD), or "the file".
std::string path_name(const std::filesystem::path &path);
// The last component of the path's parent folder, or "the folder you chose".
std::string folder_words(const std::filesystem::path &path);

// The system's text for an errno value, e.g. "No such file or directory".
std::string errno_text(int err);
// Removes the file when there is one; a failed removal is ignored.
void remove_if_there(const std::filesystem::path &path);

} // namespace net
