// Uploading a message's file: sealing it under a fresh key, "fileStart", the PUT, and moving the
// sealed file to its kept path; and "fileGet" with the transfers on a handle of their own.
#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/files/transfers.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace net {

namespace {

// Gives every failure of the keeping step the same opening words and the connection kind, so
// callers of keep_sealed see one form of error whichever system call failed.
Error not_kept(const std::string &why) {
    return Error::connection("the sealed file could not be kept: " + why);
}

// Syncs a folder so that a rename into it lasts.
void sync_folder(const std::filesystem::path &folder) {
    // Syncing a file does not cover its entry in the folder, so the folder needs an fsync of its
    // own. The function returns nothing: by the time it runs the rename has been done, and a
    // folder that cannot be opened is passed over.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Copies `from` beside `to`, syncs the copy and renames it into place, for a temporary folder
// on another file system. The copy is removed when anything fails.
Result<void> copy_into_place(const std::filesystem::path &from, const std::filesystem::path &to) {
    auto in = files::File::open_read(from);
    if (!in)
        return std::unexpected(not_kept(in.error().message()));
    // The copy must be on the same file system as `to`, or the rename at the end would fail with
    // EXDEV again. The new id in its name keeps two copies for the same target apart.
    TempFile copy = TempFile::at(sidecar(to, "." + message::new_id() + ".copy"));
    auto out = create_private_file(copy.path());
    if (!out)
        return std::unexpected(not_kept(out.error().message()));
    std::vector<std::uint8_t> buffer(1024 * 1024);
    // Moves at most 1 MiB a round, and a read of zero bytes is the end of the file. A read may
    // fill only part of the buffer, so just the first *n bytes are written; the rest can still
    // hold data of the round before.
    for (;;) {
        auto n = in->read_some(buffer);
        if (!n)
            return std::unexpected(not_kept(n.error().message()));
        if (*n == 0)
            break;
        if (auto w = out->write_all(std::span<const std::uint8_t>(buffer.data(), *n)); !w)
            return std::unexpected(not_kept(w.error().message()));
    }
    // The content has to be on disk before the name is. With the rename first, a crash could leave
    // the kept path naming a file whose bytes never arrived.
    if (::fsync(out->fd()) != 0)
        return std::unexpected(not_kept(errno_text(errno)));
    // Closing can report a write error that came late, so it is checked while the final name is
    // still untouched.
    if (auto closed = out->close(); !closed)
        return std::unexpected(not_kept(closed.error().message()));
    // rename replaces an existing `to` in one step, so a reader sees either the old file or the
    // whole new one, never a half-written one.
    if (::rename(copy.path().c_str(), to.c_str()) != 0)
        return std::unexpected(not_kept(errno_text(errno)));
    sync_folder(to.parent_path());
    return {};
}

// Moves the sealed temporary file to its kept path: a rename, or a copy across file systems.
Result<void> keep_sealed(const std::filesystem::path &from, const std::filesystem::path &to) {
    if (::rename(from.c_str(), to.c_str()) == 0)
        return {};
    // EXDEV means the two paths are on different file systems, the one failure that copying gets
    // round. Others, such as a missing permission, are returned as they are.
    if (errno != EXDEV)
        return std::unexpected(not_kept(errno_text(errno)));
    // The source is unlinked only once the copy stands under its final name, so a failed copy
    // leaves the sealed file where it was.
    if (auto copied = copy_into_place(from, to); !copied)
        return copied;
    ::unlink(from.c_str());
    return {};
}

} // namespace

// Seals the bytes into a temporary file and hands its path to finish_upload. `temp` has to live
// until that returns, because both the PUT and the move to the kept path work from the path.
Result<message::FileRef> Client::upload_bytes(std::string_view room, std::string_view name,
                                              std::string_view type,
                                              std::span<const std::uint8_t> bytes) {
    // Checked first, so that a bad name or type costs neither sealing nor a request to the server.
    if (auto checked = message::check_file(name, type); !checked)
        return std::unexpected(Error::file(checked.error().message()));
    TempFile temp = TempFile::make("quendal-upload-" + message::new_id() + ".part");
    // The lambda gives all sealing steps one error type, turned into Error::file in one place
    // below. Its end also ends the life of `out`, before the PUT opens the same path for reading.
    auto sealed = [&]() -> files::Result<files::Sealed> {
        auto out = create_private_file(temp.path());
        if (!out)
            return std::unexpected(files::FileError::io("making the temporary file " +
                                                        path_name(temp.path()) +
                                                        " failed: " + out.error().message()));
        auto s = files::encrypt(bytes, *out);
        if (!s)
            return s;
        if (auto closed = out->close(); !closed)
            return std::unexpected(
                files::FileError::io("writing a sealed piece failed: " + closed.error().message()));
        return s;
    }();
    if (!sealed)
        return std::unexpected(Error::file(sealed.error().message()));
    return finish_upload(room, temp.path(), *sealed, name, type);
}

// Announces the file before sending it: the PUT needs the ref for its address and the token for
// its authorization, and both come from the answer to "fileStart".
Result<message::FileRef> Client::finish_upload(std::string_view room,
                                               const std::filesystem::path &temp,
                                               const files::Sealed &sealed, std::string_view name,
                                               std::string_view type) {
    auto started = start_file(room, sealed);
    if (!started)
        return std::unexpected(started.error());
    return put_started_file(room, temp, sealed, name, type, *started);
}

// Moves the sealed file rather than copying it, so after success nothing is left at `sealed`.
Result<void> Client::keep_uploaded(std::string_view room, const std::filesystem::path &sealed,
                                   std::string_view ref) {
    auto kept = keep::kept_path(store_, room, ref);
    if (!kept)
        return std::unexpected(Error::store(kept.error()));
    // A bare file name has no parent, and then there is no folder to make.
    if (kept->has_parent_path())
        if (auto made = create_private_dir(kept->parent_path()); !made)
            return std::unexpected(made.error());
    return keep_sealed(sealed, *kept);
}

// Tells the server the size and hash of the sealed file. The key and the plain size are not put
// into the request.
Result<FileStart> Client::start_file(std::string_view room, const files::Sealed &sealed) {
    json::Sorted body = json::Sorted::object();
    body["room"] = std::string(room);
    body["size"] = sealed.sealed_size;
    body["sha256"] = hex(sealed.sha256);
    auto reply = request("fileStart", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    // Two checks are needed: request() can fail itself, and a reply that did arrive can still
    // carry an error instead of a result.
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    auto ref = field_str(**ok, "ref");
    if (!ref)
        return std::unexpected(ref.error());
    auto token = field_str(**ok, "token");
    if (!token)
        return std::unexpected(token.error());
    return FileStart{std::string(*ref), std::string(*token)};
}

// The PUT must come before keep_uploaded, which moves `temp` away. When the keeping fails the
// whole upload fails, though the server already has the file.
Result<message::FileRef> Client::put_started_file(std::string_view room,
                                                  const std::filesystem::path &temp,
                                                  const files::Sealed &sealed,
                                                  std::string_view name, std::string_view type,
                                                  const FileStart &started) {
    const std::string &ref = started.ref;
    if (auto put =
            put_encrypted(file_address(base_, room, ref), started.token, temp, sealed.sealed_size);
        !put)
        return std::unexpected(put.error());
    if (auto kept = keep_uploaded(room, temp, ref); !kept)
        return std::unexpected(kept.error());
    // The size recorded here is that of the plain content, while the PUT was given the sealed
    // size. The key enters the reference as hex, next to the hash that "fileStart" announced.
    message::FileRef file;
    file.name = std::string(name);
    file.type = std::string(type);
    file.size = sealed.plain_size;
    file.ref = ref;
    file.key = hex(sealed.key);
    file.sha256 = hex(sealed.sha256);
    return file;
}

Result<FileGet> Client::file_get(std::string_view room, std::string_view ref) {
    json::Sorted body = json::Sorted::object();
    body["room"] = std::string(room);
    body["ref"] = std::string(ref);
    auto reply = request("fileGet", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    return file_get_answer(*reply);
}

// Looks for this one error text before calling ok(), so that a vanished file gets its own wording;
// any other error comes out of ok() unchanged.
Result<FileGet> Client::file_get_answer(const Reply &reply) {
    if (reply.err && *reply.err == "no such file")
        return std::unexpected(Error::refused("the server no longer has it"));
    auto ok = reply.ok();
    if (!ok)
        return std::unexpected(ok.error());
    auto token = field_str(**ok, "token");
    if (!token)
        return std::unexpected(token.error());
    // Only an unsigned whole number passes, so get<std::uint64_t>() has nothing to wrap or cut:
    // -1, 5.0 and "5" are all answered with the protocol error.
    auto size = (*ok)->find("size");
    if (size == (*ok)->end() || !size->is_number_unsigned())
        return std::unexpected(Error::protocol("fileGet answered without a size"));
    return FileGet{std::string(*token), size->get<std::uint64_t>()};
}

Result<void> Client::put_encrypted(const std::string &address, std::string_view token,
                                   const std::filesystem::path &path, std::uint64_t sealed_size) {
    return transfers().put_encrypted(address, token, path, sealed_size);
}

Result<void> Client::get_encrypted(const std::string &address, std::string_view token,
                                   const std::filesystem::path &part, std::uint64_t expected) {
    return transfers().get_encrypted(address, token, part, expected);
}

} // namespace net
