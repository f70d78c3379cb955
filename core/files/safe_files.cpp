/*
 * Wraps the POSIX calls that create, remove, sync and read files and folders, and turns each
 * failure into an error code taken from errno. create_fresh chains remove_stale and create_new,
 * and read_bounded builds on open_regular. A writer fills the File it got, ends with finish_file,
 * and can then call sync_folder on the parent so that the new name reaches the disk as well as the
 * data. No state is shared between calls; the file system itself is the only thing they have in
 * common.
 */
#include "core/files/safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace files {

namespace {

// Must run directly after the failed call, since a later library call may change errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::error_code code(std::errc e) {
    return std::make_error_code(e);
}

} // namespace

std::expected<File, std::error_code> create_new(const std::filesystem::path &path) {
    int fd;
    do {
        // With O_CREAT, O_EXCL makes the check and the creation one step, so nobody can slip a
        // file in between. The process's umask can narrow 0600 further.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_error());
    return File(fd);
}

std::expected<void, std::error_code> remove_stale(const std::filesystem::path &path) {
    // unlink removes a link itself; it never follows one, and refuses a folder.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(last_error());
    return {};
}

std::expected<File, std::error_code> create_fresh(const std::filesystem::path &path) {
    // Another process may take the name again after the removal. create_new then fails with EEXIST
    // instead of writing into the newcomer.
    if (auto removed = remove_stale(path); !removed)
        return std::unexpected(removed.error());
    return create_new(path);
}

std::expected<void, std::error_code> finish_file(File &file) {
    if (file.is_open() && ::fsync(file.fd()) != 0) {
        // Saved before close, which could overwrite errno and hide why the sync failed.
        auto ec = last_error();
        (void)file.close();
        return std::unexpected(ec);
    }
    return file.close();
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
        return std::unexpected(code(std::errc::not_a_directory));
    }
    if (errno != ENOENT)
        return std::unexpected(last_error());
    // Ends the recursion: a relative name like "a" has no parent, and "/" is its own. For a/b/c
    // with only a present, the calls go down to a, then make b and c on the way back.
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto parent = make_folders(path.parent_path()); !parent)
            return parent;
    }
    if (::mkdir(path.c_str(), 0700) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> own_folder(const std::filesystem::path &path) {
    if (::mkdir(path.c_str(), 0700) == 0)
        return {};
    // Making the folder first and looking only on EEXIST leaves no gap between a check and the
    // creation.
    if (errno != EEXIST)
        return std::unexpected(last_error());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(last_error());
    if (S_ISLNK(st.st_mode))
        return std::unexpected(code(std::errc::too_many_symbolic_link_levels));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(code(std::errc::not_a_directory));
    return {};
}

bool is_link(const std::filesystem::path &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path &path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_error());
    File folder(fd);
    if (::fsync(fd) != 0)
        return std::unexpected(last_error());
    return folder.close();
}

std::expected<File, std::error_code> open_regular(const std::filesystem::path &path,
                                                  std::uint64_t max_size) {
    int fd;
    do {
        // Without O_NONBLOCK, opening a pipe would wait for a writer before its type could be
        // checked. O_NOCTTY keeps a terminal at the path from becoming the controlling one.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_error());
    File file(fd);
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks hold for the very file that will be
    // read, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode))
        return std::unexpected(code(std::errc::invalid_argument));
    if (static_cast<std::uint64_t>(st.st_size) > max_size)
        return std::unexpected(code(std::errc::file_too_large));
    // Reads of a regular file wait for the disk as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::expected<Bytes, std::error_code> read_bounded(const std::filesystem::path &path,
                                                   std::uint64_t max_size) {
    auto file = open_regular(path, max_size);
    if (!file)
        return std::unexpected(file.error());
    Bytes out;
    Bytes chunk(65536);
    for (;;) {
        auto got = file->read_some(chunk);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            return out;
        // open_regular saw the size only once, before the first read, so growth since then has to
        // be caught here.
        if (out.size() + *got > max_size)
            return std::unexpected(code(std::errc::file_too_large));
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

} // namespace files
