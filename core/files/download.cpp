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
    // Damaged makes open_sealed delete the source as well; Failed leaves the source in place, so a
    // later attempt can open it again.
    enum class Kind { Damaged, Failed };
    Kind kind;
    std::string text;
};

std::unexpected<SealedOpenError> failed(std::string text) {
    return std::unexpected(SealedOpenError{SealedOpenError::Kind::Failed, std::move(text)});
}

// The text names the target's folder even when the file that failed is the plain one, so the error
// speaks of the place the caller asked for.
std::string cannot_write(const std::filesystem::path &target, const std::string &why) {
    return "could not write to " + folder_words(target) + ": " + why;
}

// Decrypts source into plain and brings plain to disk. The target is used only for error texts,
// and nothing is removed here: open_sealed cleans up according to the kind of error it gets back.
std::expected<void, SealedOpenError>
open_into(const std::filesystem::path &source, const std::filesystem::path &plain,
          const std::filesystem::path &target, std::span<const std::uint8_t> key,
          std::span<const std::uint8_t> sha256, std::uint64_t size) {
    auto in = files::File::open_read(source);
    if (!in)
        return failed("could not read " + path_name(source) + ": " + in.error().message());
    // create truncates, so a plain file left behind by an interrupted run is overwritten from its
    // start.
    auto out = files::File::create(plain);
    if (!out)
        return failed(cannot_write(target, out.error().message()));
    if (auto opened = files::decrypt(*in, *out, key, sha256, size); !opened) {
        if (opened.error().kind() == files::FileError::Kind::Io)
            return failed("could not read " + path_name(source) + ": " + opened.error().text());
        // Io has returned above, so Damaged, WrongSize and HashMismatch all end here: the same
        // bytes with the same key would fail again.
        return std::unexpected(
            SealedOpenError{SealedOpenError::Kind::Damaged, opened.error().message()});
    }
    // The plain bytes must be on disk before the rename puts them in the target's place.
    if (::fsync(out->fd()) != 0)
        return failed(cannot_write(target, errno_text(errno)));
    // Some write errors show up only at close, so the result must be known before the rename.
    if (auto closed = out->close(); !closed)
        return failed(cannot_write(target, closed.error().message()));
    (void)in->close();
    return {};
}

// True when the error is a file error, which is what a damaged sealed file gives.
bool is_file_error(const Error &e) {
    // For an opening, open_sealed gives this kind only when the sealed bytes were bad. A target
    // that could not be written comes back as message_error, which lets end_download tell "fetch
    // again" from "give up".
    return e.kind() == Error::Kind::File;
}

} // namespace

// Works in three steps: open_into writes and checks the plain file, the rename puts it in place,
// and the source goes last. Each failure removes the plain file before it returns.
Result<void> open_sealed(const std::filesystem::path &source, const std::filesystem::path &plain,
                         const std::filesystem::path &target, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> sha256, std::uint64_t size,
                         bool remove_source) {
    std::expected<void, SealedOpenError> opened;
    try {
        opened = open_into(source, plain, target, key, sha256, size);
    } catch (const std::exception &e) {
        // An exception, such as a failed allocation, can leave a half-written plain file. The
        // source stays, since nothing has shown it to be bad.
        remove_if_there(plain);
        return std::unexpected(
            Error::connection(std::string("the decrypting task failed: ") + e.what()));
    }
    if (!opened) {
        if (opened.error().kind == SealedOpenError::Kind::Damaged) {
            // The source goes here even when remove_source is false, so the next round cannot pick
            // up the same bad bytes. end_download relies on this when it checks whether the part
            // file still exists.
            remove_if_there(source);
            remove_if_there(plain);
            return std::unexpected(Error::file("the file is damaged: " + opened.error().text));
        }
        remove_if_there(plain);
        return std::unexpected(Error::message_error(opened.error().text));
    }
    // The rename replaces the target in one step, so a reader finds either the old file or the
    // whole new one. It works only within one file system, so plain has to lie on the target's.
    if (std::rename(plain.c_str(), target.c_str()) != 0) {
        // The errno text is taken first, because the removal below makes system calls that may
        // change errno.
        const std::string why = errno_text(errno);
        remove_if_there(plain);
        return std::unexpected(Error::message_error(cannot_write(target, why)));
    }
    // The source is removed only now, so a failed rename leaves the sealed bytes for another
    // attempt.
    if (remove_source)
        remove_if_there(source);
    return {};
}

// Picks the source of one round and fills d for run_download. A kept copy comes first, then a
// fetch into the kept place, then a fetch beside the target; an empty target asks for keeping
// alone. A round that starts as Keep must be closed with end_download, which takes its entry out
// of keep_in_progress_ again.
Result<FileDownload> Client::begin_download(std::string_view room, const message::FileRef &file,
                                            const std::filesystem::path &target, bool may_keep) {
    FileDownload d;
    d.room = std::string(room);
    d.file = file;
    d.target = target;
    d.may_keep = may_keep;
    // Key and hash are decoded before the store or the relay is asked, so a malformed message
    // fails without changing either.
    auto key = fixed32(file.key, "key");
    if (!key)
        return std::unexpected(key.error());
    auto sha = fixed32(file.sha256, "sha256");
    if (!sha)
        return std::unexpected(sha.error());
    d.key = std::move(*key);
    d.sha256 = std::move(*sha);

    auto state = store_.file_kept(room, file.ref);
    if (!state)
        return std::unexpected(Error::store(state.error()));
    // The store's mark alone is not enough: the file may have been deleted since, so the disk is
    // checked too.
    if (*state && (*state)->kind == store::KeepState::Kind::Kept) {
        auto kept = keep::kept_path(store_, room, file.ref);
        if (!kept)
            return std::unexpected(Error::store(kept.error()));
        std::error_code ec;
        if (std::filesystem::is_regular_file(*kept, ec)) {
            d.kept = *kept;
            // Without a target the kept file is all that was wanted; with one, the kept copy still
            // has to be opened into it.
            d.source = target.empty() ? FileDownload::Source::Done : FileDownload::Source::Kept;
            return d;
        }
        // The kept copy went missing: forget it and fetch the file again.
        if (auto cleared = store_.clear_file_kept(room, file.ref); !cleared)
            return std::unexpected(Error::store(cleared.error()));
    }

    // Asks the relay for the file and checks the size it holds; `lost` marks a lost file gone.
    auto ask = [&](bool lost) -> Result<FileGet> {
        json::Sorted body = json::Sorted::object();
        body["room"] = std::string(room);
        body["ref"] = file.ref;
        auto reply = request("fileGet", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        // The loss is recorded before file_get_answer judges the reply. If recording fails, the
        // store's error is returned instead of the relay's answer.
        if (lost && reply->err && *reply->err == "no such file")
            if (auto marked = store_.mark_file_gone(room, file.ref); !marked)
                return std::unexpected(Error::store(marked.error()));
        auto got = file_get_answer(*reply);
        if (!got)
            return std::unexpected(got.error());
        // A wrong size is caught before any byte is moved, because the transfer is later told to
        // expect exactly this sealed size.
        if (got->size != files::encrypted_size(file.size))
            return std::unexpected(
                Error::file(file.name + " is " + std::to_string(got->size) +
                            " bytes on the server, but its message names a file that seals to " +
                            std::to_string(files::encrypted_size(file.size))));
        return got;
    };

    // Sets the fields of d only after every check has passed, so a failure leaves d fit for the
    // plain fetch below. The keep_in_progress_ entry is made last for the same reason: a failed
    // start leaves none behind.
    auto begin_keep = [&]() -> Result<void> {
        if (keep_busy(room, file.ref))
            return std::unexpected(Error::file(
                file.name + " is being fetched already; it is kept as soon as it is here"));
        auto kept = keep::kept_path(store_, room, file.ref);
        if (!kept)
            return std::unexpected(Error::store(kept.error()));
        if (!kept->has_parent_path())
            return std::unexpected(Error::file("the place for kept files is not a folder"));
        // The relay is asked before the folder is made, so a file it cannot give leaves no empty
        // folder.
        auto got = ask(true);
        if (!got)
            return std::unexpected(got.error());
        if (auto made = create_private_dir(kept->parent_path()); !made)
            return std::unexpected(made.error());
        d.source = FileDownload::Source::Keep;
        d.kept = *kept;
        d.part = sidecar(*kept, ".part");
        d.url = file_address(base_, room, file.ref);
        d.token = std::move(got->token);
        d.sealed_size = files::encrypted_size(file.size);
        keep_in_progress_.emplace(d.room, file.ref);
        return {};
    };

    // Without a target there is no other place to fetch to, so any failure to keep ends the
    // download.
    if (target.empty()) {
        if (auto begun = begin_keep(); !begun)
            return std::unexpected(begun.error());
        return d;
    }
    if (may_keep) {
        auto allowed = keep_allowed(room, file.type);
        if (!allowed)
            return std::unexpected(Error::store(allowed.error()));
        if (*allowed) {
            auto begun = begin_keep();
            if (begun)
                return d;
            // A plain fetch would ask for the same lost file, so this refusal ends the download.
            // It is matched by its exact text, so that wording must stay the same here and where
            // the error is made.
            if (begun.error().kind() == Error::Kind::Refused &&
                begun.error().text() == "the server no longer has it")
                return std::unexpected(begun.error());
            // Any other failure to keep leaves the plain fetch below.
            d.may_keep = false;
        }
    }

    // The part file's name carries the first 8 bytes of the ref's hash, which is 16 hex digits.
    // The same file and target give the same name, so a broken fetch can be resumed, while another
    // file sent to the same target gets its own part file.
    const auto ref_hash = crypto::sha256(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t *>(file.ref.data()), file.ref.size()));
    d.part = sidecar(target, "." + hex(std::span<const std::uint8_t>(ref_hash.data(), 8)) +
                                 ".quendal-part");
    auto got = file_get(room, file.ref);
    if (!got)
        return std::unexpected(got.error());
    const std::uint64_t sealed = files::encrypted_size(file.size);
    // The same size check as in ask, for the path that does not keep.
    if (got->size != sealed)
        return std::unexpected(Error::file("the server holds " + std::to_string(got->size) +
                                           " bytes, but the message names a file that seals to " +
                                           std::to_string(sealed)));
    d.source = FileDownload::Source::Fetch;
    d.url = file_address(base_, room, file.ref);
    d.token = std::move(got->token);
    d.sealed_size = sealed;
    return d;
}

// Does the slow work of a round using only d and transfers, and touches no field of the client. It
// returns nothing: the outcome is left in d.failure and d.whole for end_download.
void Client::run_download(FileDownload &d, const Transfers &transfers) {
    d.failure.reset();
    d.whole = false;
    const auto plain = sidecar(d.target, ".quendal-plain");
    auto opened = [&](const std::filesystem::path &source, bool remove_source) {
        if (auto r =
                open_sealed(source, plain, d.target, d.key, d.sha256, d.file.size, remove_source);
            !r)
            d.failure = r.error();
    };
    switch (d.source) {
    case FileDownload::Source::Done:
        return;
    case FileDownload::Source::Kept:
        // The kept copy must outlive the opening, so it is not removed on success.
        opened(d.kept, false);
        return;
    case FileDownload::Source::Keep: {
        // A download that breaks off leaves its part file to be resumed by the next attempt.
        if (auto got = transfers.get_encrypted(d.url, d.token, d.part, d.sealed_size); !got) {
            d.failure = got.error();
            return;
        }
        // The hash is checked here and not left to the opening, because a file that is only kept
        // is never opened in this round.
        auto digest = hash_file(d.part);
        if (!digest) {
            d.failure = Error::file(d.file.name + " was fetched but " + digest.error());
            return;
        }
        if (*digest != d.sha256) {
            // A part file with wrong bytes must go, or the next attempt would resume from it.
            remove_if_there(d.part);
            d.failure =
                Error::file(d.file.name + " does not match its hash; the fetched copy was removed");
            return;
        }
        // This is set before the opening, so end_download can still keep the sealed file when only
        // the target could not be written.
        d.whole = true;
        // The part file is not removed after opening, since end_download renames it into the kept
        // place.
        if (!d.target.empty())
            opened(d.part, false);
        return;
    }
    case FileDownload::Source::Fetch:
        if (auto got = transfers.get_encrypted(d.url, d.token, d.part, d.sealed_size); !got) {
            d.failure = got.error();
            return;
        }
        // Here the sealed part has no further use once opened. If the target cannot be written,
        // open_sealed leaves the part for a later attempt.
        opened(d.part, true);
        return;
    }
}

// Closes a round: true means the download is done, false means begin another round, and an error
// ends it.
Result<bool> Client::end_download(FileDownload &d) {
    switch (d.source) {
    case FileDownload::Source::Done:
        return true;
    case FileDownload::Source::Kept:
        if (!d.failure)
            return true;
        // A failure to write the target says nothing against the kept copy, so the copy stays and
        // the error is passed on.
        if (!is_file_error(*d.failure))
            return std::unexpected(*d.failure);
        // A damaged kept copy is forgotten and the file fetched again.
        remove_if_there(d.kept);
        if (auto cleared = store_.clear_file_kept(d.room, d.file.ref); !cleared)
            return std::unexpected(Error::store(cleared.error()));
        return false;
    case FileDownload::Source::Keep: {
        // The entry goes before any return below, or a failed round would leave the file marked as
        // being fetched.
        keep_in_progress_.erase({d.room, d.file.ref});
        const bool keep_only = d.target.empty();
        std::optional<Error> kept_failure;
        std::error_code ec;
        // The part can be missing although whole is set: open_sealed deletes it when the opening
        // finds damage. Then there is nothing to keep.
        if (d.whole && std::filesystem::exists(d.part, ec)) {
            if (std::rename(d.part.c_str(), d.kept.c_str()) != 0) {
                const std::string why = errno_text(errno);
                remove_if_there(d.part);
                kept_failure = Error::connection("moving the kept file into place failed: " + why);
            } else {
                std::int64_t now = 0;
                // A clock set on the client takes the place of the system's time.
                if (keep_clock_) {
                    now = keep_clock_();
                } else if (auto wall = now_ms(); wall) {
                    now = *wall;
                } else {
                    kept_failure = wall.error();
                }
                // The mark is made only after the rename, so the store does not name a kept file
                // before it is in place.
                if (!kept_failure)
                    if (auto marked = store_.mark_file_kept(d.room, d.file.ref, now); !marked)
                        kept_failure = Error::store(marked.error());
            }
        }
        // When keeping was the whole purpose, every failure counts, and the one from the transfer
        // is given first.
        if (keep_only) {
            if (d.failure)
                return std::unexpected(*d.failure);
            if (kept_failure)
                return std::unexpected(*kept_failure);
            return true;
        }
        if (d.whole && !d.failure)
            return true; // the target holds the file, kept or not
        // The sealed file was whole but the target could not be written. Fetching it again would
        // not help, so the error ends the download.
        if (d.failure && d.whole && !is_file_error(*d.failure))
            return std::unexpected(*d.failure);
        // The keep did not bring the file: the next round fetches it beside the target.
        d.may_keep = false;
        return false;
    }
    case FileDownload::Source::Fetch:
        if (d.failure)
            return std::unexpected(*d.failure);
        return true;
    }
    return true;
}

// A download brings at most three rounds: a damaged kept copy, a failed keep, the plain fetch.
Result<void> Client::download_file(std::string_view room, const message::FileRef &file,
                                   const std::filesystem::path &target) {
    bool may_keep = true;
    // In the longest case round 1 finds the kept copy damaged, round 2 fetches it to keep but
    // fails, and round 3 fetches beside the target. The Fetch case never gives false, so it ends
    // the loop.
    for (int round = 0; round < 3; ++round) {
        auto d = begin_download(room, file, target, may_keep);
        if (!d)
            return std::unexpected(d.error());
        run_download(*d, transfers());
        auto over = end_download(*d);
        if (!over)
            return std::unexpected(over.error());
        if (*over)
            return {};
        // end_download clears may_keep after a failed keep; carried over here, it stops the next
        // round from trying to keep again.
        may_keep = d->may_keep;
    }
    return std::unexpected(Error::file("the file is damaged"));
}

// With an empty target begin_download gives only Done or Keep, and for these end_download gives
// true or an error. One round is therefore enough and its bool needs no look.
Result<void> Client::keep_file(std::string_view room, const message::FileRef &file) {
    auto d = begin_download(room, file, {});
    if (!d)
        return std::unexpected(d.error());
    run_download(*d, transfers());
    if (auto over = end_download(*d); !over)
        return std::unexpected(over.error());
    return {};
}

} // namespace net
