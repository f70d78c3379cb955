/*
 * Gives the download code its file handling: owned temporary paths, private files and folders,
 * hashing, and the names used in error texts. Failures come back as values, while removals are
 * best effort and report nothing. TempFile ties a path to an object's lifetime, with an empty path
 * meaning that it owns nothing. The naming functions give one path component at most, so an error
 * text does not show where a file lies.
 */
#include "core/files/file_tools.h"

#include "core/net/fields.h"
#include "core/records/utf8.h"
#include "crypto/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace net {

namespace {

// The component as UTF-8, each byte that is not UTF-8 as U+FFFD.
std::string lossy(const std::string &bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        auto c = utf8::at(bytes, at);
        if (c.code == 0xFFFD && bytes.compare(at, c.size, "\xEF\xBF\xBD") != 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes, at, c.size);
        at += c.size;
    }
    return out;
}

} // namespace

TempFile TempFile::make(std::string_view name) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // Without a usable temporary folder from the system, /tmp is taken, so make does not fail.
    if (ec)
        dir = "/tmp";
    return TempFile(dir / std::string(name));
}

TempFile TempFile::at(std::filesystem::path path) {
    return TempFile(std::move(path));
}

// The moved-from path is cleared by hand, because a moved-from path need not be empty and its
// destructor would then unlink the file.
TempFile::TempFile(TempFile &&other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
    if (this != &other) {
        // The file owned so far is removed before its path is overwritten, or nothing would remove
        // it later.
        if (!path_.empty())
            ::unlink(path_.c_str());
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() {
    if (!path_.empty())
        ::unlink(path_.c_str());
}

std::expected<files::File, std::error_code> create_private_file(const std::filesystem::path &path) {
    int fd;
    do {
        // O_EXCL makes the open fail if anything exists at the path, and 0600 applies from the
        // moment of creation, so the file is at no time open to others.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return files::File(fd);
}

Result<void> create_private_dir(const std::filesystem::path &folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return std::unexpected(
            Error::connection("the folder for kept files could not be made: " + ec.message()));
    // The mode is set even when the folder was there before, so an older folder with wider access
    // is narrowed too.
    if (::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(
            Error::connection("the folder for kept files could not be made private: " +
                              std::error_code(errno, std::generic_category()).message()));
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> hash_file(const std::filesystem::path &path) {
    auto file = files::File::open_read(path);
    if (!file)
        return std::unexpected("opening " + path_name(path) + " failed: " + file.error().message());
    crypto::Sha256 sha;
    std::vector<std::uint8_t> buffer(65536);
    // Reads 64 KiB at a time, so memory use does not grow with the file. A read of 0 bytes is the
    // end; an empty file gives the hash of no bytes.
    for (;;) {
        auto n = file->read_some(buffer);
        if (!n)
            return std::unexpected("reading " + path_name(path) +
                                   " failed: " + n.error().message());
        if (*n == 0)
            break;
        sha.update(std::span<const std::uint8_t>(buffer.data(), *n));
    }
    return sha.finish();
}

Result<std::vector<std::uint8_t>> fixed32(std::string_view hex_text, std::string_view what) {
    auto bytes = hex_decode(hex_text);
    // The size is checked as well as the digits: valid hex of 62 characters decodes to 31 bytes
    // and is refused.
    if (!bytes || bytes->size() != 32)
        return std::unexpected(
            Error::file("the file's " + std::string(what) + " is not 64 hex characters"));
    return std::move(*bytes);
}

std::string path_name(const std::filesystem::path &path) {
    auto name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return "the file";
    return lossy(name.native());
}

std::string folder_words(const std::filesystem::path &path) {
    auto parent = path.parent_path();
    auto name = parent.filename();
    // For a bare "a.txt" the parent is empty, and for "/a.txt" it has no name; both give the
    // general words.
    if (parent.empty() || name.empty() || name == "." || name == "..")
        return "the folder you chose";
    return lossy(name.native());
}

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

void remove_if_there(const std::filesystem::path &path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

} // namespace net
