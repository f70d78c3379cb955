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

namespace net {

namespace {

// Removes the sealed files a post left waiting.
void waiting_uploads_remove(const store::Store &store, std::string_view post, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        remove_if_there(store::waiting_upload_path(store, post, i));
}

} // namespace

Result<std::string> Client::queue_post_with_files(std::string_view room, std::string_view text,
                                                  const std::vector<PlainFile> &files,
                                                  const std::vector<message::Mention> &mentions) {
    if (auto r = refuse_suspicious_post(room, text); !r)
        return std::unexpected(r.error());
    for (const auto &f : files)
        if (auto checked = message::check_file(f.name, f.type); !checked)
            return std::unexpected(Error::file(checked.error().message()));
    const std::string id = message::new_id();
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());

    std::vector<store::WaitingFile> waiting;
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
            if (auto closed = out->close(); !closed)
                return std::unexpected(Error::file("writing the sealed copy of " + files[i].name +
                                                   " failed: " + closed.error().message()));
            waiting.push_back({files[i].name, files[i].type, sealed->plain_size,
                               sealed->sealed_size, hex(sealed->key), hex(sealed->sha256),
                               std::nullopt});
        }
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

Result<void> Client::send_waiting_uploads(std::string_view room, SyncReport &report) {
    auto waits = store::upload_waits(store_, room);
    if (!waits)
        return std::unexpected(Error::store(waits.error()));
    for (const auto &wait : *waits) {
        std::vector<std::string> uploaded;
        // A refusal means the post can never go as it is: it ends failed, and what it uploaded
        // is no longer kept. A lost connection or a time-out ends the sync; what went up stays.
        auto give_up = [&](std::string reason) -> Result<void> {
            if (auto r = store::fail_upload_wait(store_, room, wait.post); !r)
                return std::unexpected(Error::store(r.error()));
            waiting_uploads_remove(store_, wait.post, wait.files.size());
            net::discard_kept_files(store_, room, uploaded);
            report.failed_posts.push_back(wait.post);
            report.failed_post_reasons.emplace_back(wait.post, std::move(reason));
            return {};
        };
        bool refused = false;
        for (std::size_t i = 0; i < wait.files.size() && !refused; ++i) {
            const auto &f = wait.files[i];
            if (f.ref) {
                uploaded.push_back(*f.ref);
                continue;
            }
            auto key = fixed32(f.key, "key");
            auto hash = fixed32(f.sha256, "hash");
            if (!key || !hash) {
                if (auto r = give_up(f.name + " could not be sent: " +
                                     (key ? hash.error() : key.error()).message());
                    !r)
                    return r;
                refused = true;
                break;
            }
            files::Sealed sealed{crypto::Secret(key->begin(), key->end()), std::move(*hash),
                                 f.plain_size, f.sealed_size};
            // The relay's "no" to a file ends the post; a failed transfer is tried again whole
            // with the next sync, under a new reference.
            auto started = start_file(room, sealed);
            if (!started) {
                if (started.error().kind() != Error::Kind::Refused)
                    return std::unexpected(started.error());
                if (auto r = give_up(f.name + " could not be sent: " + started.error().message());
                    !r)
                    return r;
                refused = true;
                break;
            }
            auto ref = put_started_file(room, store::waiting_upload_path(store_, wait.post, i),
                                        sealed, f.name, f.type, *started);
            if (!ref)
                return std::unexpected(ref.error());
            if (auto r = store::record_waiting_upload(store_, wait.post, i, ref->ref); !r)
                return std::unexpected(Error::store(r.error()));
            uploaded.push_back(ref->ref);
        }
        if (refused)
            continue;
        if (auto sealed = store::seal_upload_wait(store_, room, wait.post, incoming_check_);
            !sealed) {
            if (sealed.error().kind() != store::StoreError::Kind::Refused)
                return std::unexpected(Error::store(sealed.error()));
            if (auto r = give_up(sealed.error().message()); !r)
                return r;
            continue;
        }
        for (const auto &ref : uploaded)
            if (auto kept = store_.mark_file_kept(room, ref, wait.created_at); !kept)
                return std::unexpected(Error::store(kept.error()));
    }
    return {};
}

} // namespace net
