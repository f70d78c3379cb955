// Downloading a message's file to a chosen place: from the kept copy, through keeping, or
// fetched into a resumable part file beside the target; and the opening of a sealed file into a
// plain file that is renamed over the target only when whole and checked.
#include "core/files/download.h"

#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/files/keep.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

namespace net {

namespace {

// Why opening did not succeed: the sealed bytes are damaged, or a file could not be used.
struct SealedOpenError {
    enum class Kind { Damaged, Failed };
    Kind kind;
    std::string text;
};

std::unexpected<SealedOpenError> failed(std::string text) {
    return std::unexpected(SealedOpenError{SealedOpenError::Kind::Failed, std::move(text)});
}

std::string cannot_write(const std::filesystem::path &target, const std::string &why) {
    return "could not write to " + folder_words(target) + ": " + why;
}

std::expected<void, SealedOpenError>
open_into(const std::filesystem::path &source, const std::filesystem::path &plain,
          const std::filesystem::path &target, std::span<const std::uint8_t> key,
          std::span<const std::uint8_t> sha256, std::uint64_t size) {
    auto in = files::File::open_read(source);
    if (!in)
        return failed("could not read " + path_name(source) + ": " + in.error().message());
    auto out = files::File::create(plain);
    if (!out)
        return failed(cannot_write(target, out.error().message()));
    if (auto opened = files::decrypt(*in, *out, key, sha256, size); !opened) {
        if (opened.error().kind() == files::FileError::Kind::Io)
            return failed("could not read " + path_name(source) + ": " + opened.error().text());
        return std::unexpected(
            SealedOpenError{SealedOpenError::Kind::Damaged, opened.error().message()});
    }
    // The plain bytes must be on disk before the rename puts them in the target's place.
    if (::fsync(out->fd()) != 0)
        return failed(cannot_write(target, errno_text(errno)));
    if (auto closed = out->close(); !closed)
        return failed(cannot_write(target, closed.error().message()));
    (void)in->close();
    return {};
}

// True when the error is a file error, which is what a damaged sealed file gives.
bool is_file_error(const Error &e) {
    return e.kind() == Error::Kind::File;
}

} // namespace

Result<void> open_sealed(const std::filesystem::path &source, const std::filesystem::path &plain,
                         const std::filesystem::path &target, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> sha256, std::uint64_t size,
                         bool remove_source) {
    std::expected<void, SealedOpenError> opened;
    try {
        opened = open_into(source, plain, target, key, sha256, size);
    } catch (const std::exception &e) {
        remove_if_there(plain);
        return std::unexpected(
            Error::connection(std::string("the decrypting task failed: ") + e.what()));
    }
    if (!opened) {
        if (opened.error().kind == SealedOpenError::Kind::Damaged) {
            remove_if_there(source);
            remove_if_there(plain);
            return std::unexpected(Error::file("the file is damaged: " + opened.error().text));
        }
        remove_if_there(plain);
        return std::unexpected(Error::message_error(opened.error().text));
    }
    if (std::rename(plain.c_str(), target.c_str()) != 0) {
        const std::string why = errno_text(errno);
        remove_if_there(plain);
        return std::unexpected(Error::message_error(cannot_write(target, why)));
    }
    if (remove_source)
        remove_if_there(source);
    return {};
}

Result<void> Client::download_file(std::string_view room, const message::FileRef &file,
                                   const std::filesystem::path &target) {
    auto key = fixed32(file.key, "key");
    if (!key)
        return std::unexpected(key.error());
    auto sha = fixed32(file.sha256, "sha256");
    if (!sha)
        return std::unexpected(sha.error());
    const auto plain = sidecar(target, ".quendal-plain");

    // Opens the kept copy; true when the target holds the file, false when the copy was damaged
    // and is forgotten.
    auto from_kept = [&]() -> Result<bool> {
        auto kept = keep::kept_path(store_, room, file.ref);
        if (!kept)
            return std::unexpected(Error::store(kept.error()));
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*kept, ec)) {
            if (auto cleared = store_.clear_file_kept(room, file.ref); !cleared)
                return std::unexpected(Error::store(cleared.error()));
            return false;
        }
        auto opened = open_sealed(*kept, plain, target, *key, *sha, file.size, false);
        if (opened)
            return true;
        if (!is_file_error(opened.error()))
            return std::unexpected(opened.error());
        remove_if_there(*kept);
        if (auto cleared = store_.clear_file_kept(room, file.ref); !cleared)
            return std::unexpected(Error::store(cleared.error()));
        return false;
    };

    auto state = store_.file_kept(room, file.ref);
    if (!state)
        return std::unexpected(Error::store(state.error()));
    if (*state && (*state)->kind == store::KeepState::Kind::Kept) {
        auto done = from_kept();
        if (!done)
            return std::unexpected(done.error());
        if (*done)
            return {};
    }

    auto allowed = keep_allowed(room, file.type);
    if (!allowed)
        return std::unexpected(Error::store(allowed.error()));
    if (*allowed) {
        if (auto kept = keep_file(room, file); kept) {
            auto done = from_kept();
            if (!done)
                return std::unexpected(done.error());
            if (*done)
                return {};
        } else if (kept.error().kind() == Error::Kind::Refused &&
                   kept.error().text() == "the server no longer has it") {
            return std::unexpected(kept.error());
        }
        // Any other failure to keep leaves the plain fetch below.
    }

    const auto ref_hash = crypto::sha256(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t *>(file.ref.data()), file.ref.size()));
    const auto part = sidecar(target, "." + hex(std::span<const std::uint8_t>(ref_hash.data(), 8)) +
                                          ".quendal-part");
    auto got = file_get(room, file.ref);
    if (!got)
        return std::unexpected(got.error());
    const std::uint64_t sealed = files::encrypted_size(file.size);
    if (got->size != sealed)
        return std::unexpected(Error::file("the server holds " + std::to_string(got->size) +
                                           " bytes, but the message names a file that seals to " +
                                           std::to_string(sealed)));
    if (auto fetched = get_encrypted(file_address(base_, room, file.ref), got->token, part, sealed);
        !fetched)
        return std::unexpected(fetched.error());
    return open_sealed(part, plain, target, *key, *sha, file.size, true);
}

} // namespace net
