// Posts with files that need no relay when they are made: each file is sealed beside the store
// and the post shows waiting; the room's next sync uploads what is still to go up, in order, and
// seals each complete post into the outbox.
#include "core/files/file_tools.h"
#include "core/files/files.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/upload_waits.h"
#include "core/sync/kept_copies.h"
#include "core/sync/waiting_upload.h"

#include <algorithm>

namespace net {

namespace {

// Removes the sealed files a post left waiting.
void waiting_uploads_remove(const store::Store &store, std::string_view post, std::size_t count) {
    // The count is that of the post's files, not of the copies really made: when sealing stops at
    // the second of three files, indexes 0 to 2 are all tried, and those never made are passed
    // over.
    for (std::size_t i = 0; i < count; ++i)
        remove_if_there(store::waiting_upload_path(store, post, i));
}

} // namespace

// Everything that can be checked is checked before a file is touched; then each file is sealed and
// the whole post recorded by one store call. The caller gets the new post's id, or an error after
// the sealed copies have been removed again.
Result<std::string> Client::queue_post_with_files(std::string_view room, std::string_view text,
                                                  const std::vector<PlainFile> &files,
                                                  const std::vector<message::Mention> &mentions) {
    if (auto r = refuse_suspicious_post(room, text); !r)
        return std::unexpected(r.error());
    // All names and types are checked before the first file is sealed, so a bad last file doesn't
    // cost the work of sealing the ones before it.
    for (const auto &f : files)
        if (auto checked = message::check_file(f.name, f.type); !checked)
            return std::unexpected(Error::file(checked.error().message()));
    const std::string id = message::new_id();
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());

    // Kept in the order of `files`. The index is part of each sealed copy's path, and
    // begin_waiting_upload builds the same path from the position in this list, so the order must
    // not change.
    std::vector<store::WaitingFile> waiting;
    // The steps run inside a lambda so that each early return ends at the one cleanup below.
    auto sealed_all = [&]() -> Result<void> {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto path = store::waiting_upload_path(store_, id, i);
            if (auto made = create_private_dir(path.parent_path()); !made)
                return made;
            auto out = create_private_file(path);
            if (!out)
                return std::unexpected(Error::file("making the sealed copy of " + files[i].name +
                                                   " failed: " + out.error().message()));
            auto sealed = files::encrypt(files[i].bytes, *out);
            if (!sealed)
                return std::unexpected(Error::file(sealed.error().message()));
            // Closed and checked before the file is listed: a write error can show only at the
            // close, and the post must not be queued with a broken copy.
            if (auto closed = out->close(); !closed)
                return std::unexpected(Error::file("writing the sealed copy of " + files[i].name +
                                                   " failed: " + closed.error().message()));
            // The empty last value is the relay's reference. Its absence is what marks the file as
            // still to go up, here and in the functions below.
            waiting.push_back({files[i].name, files[i].type, sealed->plain_size,
                               sealed->sealed_size, hex(sealed->key), hex(sealed->sha256),
                               std::nullopt});
        }
        // Queued last, when all copies are written and closed, so a sync never finds a waiting
        // post whose files are still being sealed.
        if (auto queued = store::queue_upload_wait(store_, room, id, text, mentions, waiting, *now);
            !queued)
            return std::unexpected(Error::store(queued.error()));
        return {};
    }();
    if (!sealed_all) {
        waiting_uploads_remove(store_, id, files.size());
        return std::unexpected(sealed_all.error());
    }
    return id;
}

// Ends a waiting post for good and reports why. The store is changed first: if that fails, the
// sealed files stay and the post can still be sent. Only then do its files go.
Result<void> Client::fail_waiting_post(const store::UploadWait &wait, std::string reason,
                                       SyncReport &report) {
    if (auto r = store::fail_upload_wait(store_, wait.room, wait.post); !r)
        return std::unexpected(Error::store(r.error()));
    waiting_uploads_remove(store_, wait.post, wait.files.size());
    std::vector<std::string> uploaded;
    // Only files with a reference reached the relay and had a copy kept by end_waiting_upload; the
    // others have just the sealed file removed above.
    for (const auto &f : wait.files)
        if (f.ref)
            uploaded.push_back(*f.ref);
    net::discard_kept_files(store_, wait.room, uploaded);
    report.failed_posts.push_back(wait.post);
    report.failed_post_reasons.emplace_back(wait.post, std::move(reason));
    return {};
}

// Seals complete posts in the store's order and stops at the first with a file still to go up.
// With posts A complete, B incomplete and C complete, A is sealed and C waits behind B, so posts
// don't overtake each other.
Result<void> Client::seal_uploaded_posts(std::string_view room, SyncReport &report) {
    auto waits = store::upload_waits(store_, room);
    if (!waits)
        return std::unexpected(Error::store(waits.error()));
    for (const auto &wait : *waits) {
        if (std::ranges::any_of(wait.files, [](const auto &f) { return !f.ref; }))
            return {};
        if (auto sealed = store::seal_upload_wait(store_, room, wait.post, incoming_check_);
            !sealed) {
            // A refusal concerns this post alone, so it is failed and the loop goes on. Another
            // store error ends the pass and leaves the post waiting.
            if (sealed.error().kind() != store::StoreError::Kind::Refused)
                return std::unexpected(Error::store(sealed.error()));
            if (auto r = fail_waiting_post(wait, sealed.error().message(), report); !r)
                return r;
            continue;
        }
        // Each reference is set here, since a post with a missing one has returned above.
        for (const auto &f : wait.files)
            if (auto kept = store_.mark_file_kept(room, *f.ref, wait.created_at); !kept)
                return std::unexpected(Error::store(kept.error()));
    }
    return {};
}

// Picks the next file to send and asks the relay for a place for it. An empty result means that
// nothing is to be sent now: the room has an upload under way or no post left waiting. A returned
// upload holds the room until end_waiting_upload is called with it.
Result<std::optional<WaitingUpload>> Client::begin_waiting_upload(std::string_view room,
                                                                  SyncReport &report) {
    if (uploads_under_way_.contains(room))
        return std::nullopt;
    // A further turn comes only after the front post was failed and so taken out, which lets the
    // next post have its chance in the same call.
    for (;;) {
        if (auto sealed = seal_uploaded_posts(room, report); !sealed)
            return std::unexpected(sealed.error());
        auto waits = store::upload_waits(store_, room);
        if (!waits)
            return std::unexpected(Error::store(waits.error()));
        if (waits->empty())
            return std::nullopt;
        // The oldest post has a file to go up: sealing stopped there.
        const auto &wait = waits->front();
        const auto next = std::ranges::find_if(wait.files, [](const auto &f) { return !f.ref; });
        // Sealing should have taken a post without missing references; this stops the code from
        // reading past the end of the list if it did not.
        if (next == wait.files.end())
            return std::unexpected(Error::store(
                store::StoreError::db(wait.post + " was not sealed although its files are up")));
        const auto &f = *next;
        const std::size_t index = static_cast<std::size_t>(next - wait.files.begin());
        // The relay's "no" to a file ends the post; a failed transfer is tried again whole
        // with a later sync, under a new reference.
        auto key = fixed32(f.key, "key");
        auto hash = fixed32(f.sha256, "hash");
        if (!key || !hash) {
            if (auto r = fail_waiting_post(
                    wait,
                    f.name + " could not be sent: " + (key ? hash.error() : key.error()).message(),
                    report);
                !r)
                return std::unexpected(r.error());
            continue;
        }
        files::Sealed sealed{crypto::Secret(key->begin(), key->end()), std::move(*hash),
                             f.plain_size, f.sealed_size};
        auto started = start_file(room, sealed);
        if (!started) {
            // Only a refusal fails the post. Other errors, such as a lost connection, leave it as
            // it is for a later sync.
            if (started.error().kind() != Error::Kind::Refused)
                return std::unexpected(started.error());
            if (auto r = fail_waiting_post(
                    wait, f.name + " could not be sent: " + started.error().message(), report);
                !r)
                return std::unexpected(r.error());
            continue;
        }
        WaitingUpload upload;
        upload.room = std::string(room);
        upload.post = wait.post;
        upload.index = index;
        upload.sealed = store::waiting_upload_path(store_, wait.post, index);
        upload.sealed_size = f.sealed_size;
        upload.ref = started->ref;
        upload.url = file_address(base_, room, started->ref);
        upload.token = started->token;
        // Marked only when the upload is complete, so each earlier return leaves the room free.
        uploads_under_way_.emplace(room);
        return upload;
    }
}

// Works on its arguments alone and touches no state of the client. The outcome is left in
// `failure`, cleared first so that an old error doesn't outlive a good transfer, and
// end_waiting_upload reads it.
void Client::run_waiting_upload(WaitingUpload &upload, const Transfers &transfers) {
    upload.failure.reset();
    if (auto put =
            transfers.put_encrypted(upload.url, upload.token, upload.sealed, upload.sealed_size);
        !put)
        upload.failure = put.error();
}

Result<void> Client::end_waiting_upload(const WaitingUpload &upload) {
    // The room is freed before the outcome is looked at, so a failed transfer doesn't block its
    // later uploads.
    if (auto it = uploads_under_way_.find(upload.room); it != uploads_under_way_.end())
        uploads_under_way_.erase(it);
    if (upload.failure)
        return std::unexpected(*upload.failure);
    // The post may have gone meanwhile (its room left or deleted): then nothing is recorded.
    auto waits = store::upload_waits(store_, upload.room);
    if (!waits)
        return std::unexpected(Error::store(waits.error()));
    const auto wait = std::ranges::find(*waits, upload.post, &store::UploadWait::post);
    // The waits are read afresh because they can change during the transfer. A file that already
    // has a reference keeps it.
    if (wait == waits->end() || upload.index >= wait->files.size() || wait->files[upload.index].ref)
        return {};
    // The copy is kept before the reference is recorded. If keeping fails, the file still has no
    // reference and a later sync uploads it again.
    if (auto kept = keep_uploaded(upload.room, upload.sealed, upload.ref); !kept)
        return kept;
    if (auto r = store::record_waiting_upload(store_, upload.post, upload.index, upload.ref); !r)
        return std::unexpected(Error::store(r.error()));
    return {};
}

// Sends one file per turn until none is left. The first error ends the loop; files already
// recorded are not sent again, because the next search skips them.
Result<void> Client::send_waiting_uploads(std::string_view room, SyncReport &report) {
    for (;;) {
        auto upload = begin_waiting_upload(room, report);
        if (!upload)
            return std::unexpected(upload.error());
        if (!*upload)
            return {};
        run_waiting_upload(**upload, transfers());
        if (auto ended = end_waiting_upload(**upload); !ended)
            return ended;
    }
}

} // namespace net
