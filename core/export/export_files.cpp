#include "core/export/export_files.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace data_export {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

} // namespace

std::expected<files::File, std::error_code> create_new(const std::filesystem::path &path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_error());
    return files::File(fd);
}

std::expected<void, std::error_code> finish_file(files::File &file) {
    if (file.is_open() && ::fsync(file.fd()) != 0) {
        auto ec = last_error();
        (void)file.close();
        return std::unexpected(ec);
    }
    return file.close();
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path &path,
                                                    std::string_view text) {
    auto file = create_new(path);
    if (!file)
        return std::unexpected(file.error());
    auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    if (auto written = file->write_all(bytes); !written)
        return std::unexpected(written.error());
    return finish_file(*file);
}

std::expected<void, std::error_code> make_folder(const std::filesystem::path &path) {
    if (::mkdir(path.c_str(), 0700) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> make_folders(const std::filesystem::path &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    if (errno != ENOENT)
        return std::unexpected(last_error());
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto parent = make_folders(path.parent_path()); !parent)
            return parent;
    }
    if (::mkdir(path.c_str(), 0700) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path &path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_error());
    files::File folder(fd);
    if (::fsync(fd) != 0)
        return std::unexpected(last_error());
    return folder.close();
}

std::string os_text(const std::error_code &ec) {
    return ec.message();
}

} // namespace data_export
