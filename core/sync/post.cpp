// Posting into a room: the suspicion rule of rooms that screen posts, plain posts with mentions
// and complete posts under the caller's id.
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/outbox.h"
#include "core/sync/kept_copies.h"

#include <algorithm>

namespace net {

namespace {

// Stands in when a post is marked failed but the room's failed list holds no entry, and so no
// reason, for its id.
constexpr std::string_view refused_post = "the room refused this post";

std::vector<std::string> refs_of(const std::vector<message::FileRef> &files) {
    std::vector<std::string> refs;
    refs.reserve(files.size());
    for (const auto &f : files)
        refs.push_back(f.ref);
    return refs;
}

// The result points into the caller's vector and is valid while that vector lives unchanged; null
// means no entry has this id.
const room_sync::Failed *find_failed(const std::vector<room_sync::Failed> &failed,
                                     std::string_view id) {
    auto it = std::find_if(failed.begin(), failed.end(),
                           [&](const room_sync::Failed &f) { return f.local_id == id; });
    return it == failed.end() ? nullptr : &*it;
}

} // namespace

// Lets the text pass when it is empty, when the room has no roles or no owner, or when
// suspicious_off is not set. Otherwise the check given to the client decides, and whatever it
// finds becomes a refusal.
Result<void> Client::refuse_suspicious_post(std::string_view room, std::string_view text) {
    if (text.empty())
        return {};
    auto roles = store_.roles(room);
    if (!roles)
        return std::unexpected(Error::store(roles.error()));
    if (!*roles || (*roles)->owner.empty() || !(*roles)->suspicious_off)
        return {};
    // A room that screens posts refuses when no check was supplied, rather than letting the text
    // through unscreened.
    if (!suspicion_check_)
        return std::unexpected(Error::message_error("room " + std::string(room) +
                                                    " screens posts, but no check was given"));
    const auto findings = suspicion_check_(text);
    if (findings.empty())
        return {};
    // Each kind once, in the order of its first finding: a text that trips one rule twice says
    // so once.
    std::vector<checks::Suspicion> kinds;
    // Findings of kinds A, B, A end up as "A; B" in the refusal.
    for (const auto &f : findings)
        if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end())
            kinds.push_back(f.kind);
    std::string joined;
    for (const auto kind : kinds) {
        if (!joined.empty())
            joined += "; ";
        joined += checks::text(kind);
    }
    return std::unexpected(Error::store(store::StoreError::refused(
        "this room does not allow messages that look suspicious: " + joined)));
}

// Queues the message, then syncs the room. A sync error is returned in place of the id although
// the message is queued by then, so calling again would queue a second message under a new id.
Result<std::string> Client::post_with_mentions(std::string_view room, std::string_view text,
                                               const std::vector<message::Mention> &mentions) {
    auto id = queue_post_with_mentions(room, text, mentions);
    if (!id)
        return id;
    if (auto synced = sync_room(room); !synced)
        return std::unexpected(synced.error());
    return id;
}

// Makes the id itself and leaves the sync to the caller. The suspicion rule runs first, so a
// refused text is not queued.
Result<std::string>
Client::queue_post_with_mentions(std::string_view room, std::string_view text,
                                 const std::vector<message::Mention> &mentions) {
    if (auto r = refuse_suspicious_post(room, text); !r)
        return std::unexpected(r.error());
    std::string id = message::new_id();
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    if (auto queued =
            store_.send_message_with_mentions(room, id, text, mentions, *now, incoming_check_);
        !queued)
        return std::unexpected(Error::store(queued.error()));
    return id;
}

// The id comes from the caller, which makes the call repeatable: an id the store already knows is
// not queued again, and its present state is reported instead.
Result<std::string> Client::post_full(std::string_view id, std::string_view room,
                                      const std::optional<std::string> &text,
                                      const std::optional<std::string> &reply_to,
                                      const std::vector<message::FileRef> &files,
                                      const std::vector<message::Mention> &mentions,
                                      const std::optional<message::AgentAnswer> &agent) {
    const auto refs = refs_of(files);
    auto state = store_.delivery(id);
    if (!state)
        return std::unexpected(Error::store(state.error()));
    if (*state) {
        if (**state != "failed")
            return std::string(id);
        // The failed list is read before the files go, so a store error here returns with the kept
        // copies still in place.
        auto failed = store_.failed(room);
        if (!failed)
            return std::unexpected(Error::store(failed.error()));
        discard_kept_files(room, refs);
        const auto *f = find_failed(*failed, id);
        return std::unexpected(Error::refused(f ? f->reason : std::string(refused_post)));
    }

    // Until the post is queued, a refusal leaves nothing that would need its files.
    std::int64_t queued_at = 0;
    auto queue = [&]() -> Result<void> {
        const std::string body = text.value_or(std::string());
        if (auto r = refuse_suspicious_post(room, body); !r)
            return r;
        auto now = now_ms();
        if (!now)
            return std::unexpected(now.error());
        // Held outside the lambda because the kept marks below must carry the same time the post
        // was queued with.
        queued_at = *now;
        message::Post post;
        post.text = body;
        post.reply_to = reply_to;
        post.files = files;
        post.mentions = mentions;
        post.agent = agent;
        if (auto queued = store_.send_envelope(room, message::Envelope{std::string(id), post}, *now,
                                               incoming_check_);
            !queued)
            return std::unexpected(Error::store(queued.error()));
        return {};
    }();
    if (!queue) {
        discard_kept_files(room, refs);
        return std::unexpected(queue.error());
    }

    // Done after queueing, so that files are marked as kept just for a post that is in the store.
    // An error here comes back with the post already queued.
    for (const auto &ref : refs)
        if (auto kept = store_.mark_file_kept(room, ref, queued_at); !kept)
            return std::unexpected(Error::store(kept.error()));

    (void)sync_room(room); // a post whose sync failed stays queued for later syncs

    // The sync result is ignored above, so a refusal of this post shows up in this list and
    // nowhere else. A post that is merely still waiting is not in it, and its id is returned as a
    // success.
    auto failed = store_.failed(room);
    if (!failed)
        return std::unexpected(Error::store(failed.error()));
    if (const auto *f = find_failed(*failed, id)) {
        discard_kept_files(room, refs);
        return std::unexpected(Error::refused(f->reason));
    }
    return std::string(id);
}

void Client::discard_kept_files(std::string_view room, const std::vector<std::string> &refs) {
    // The qualifier is needed: inside the class the plain name finds this two-argument member and
    // hides the free function.
    net::discard_kept_files(store_, room, refs);
}

} // namespace net
