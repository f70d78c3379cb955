// Ending a person's draft at the relay ("deleteDraft") and posting a reviewed draft as its agent.
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"

namespace net {

// With a post the relay is told the draft was posted, without one that it was discarded. The
// result is the relay's own "deleted" flag; when it is false, nothing is recorded here.
Result<bool> Client::delete_draft(std::string_view draft, const std::optional<std::string> &post) {
    if (auto r = store_.require_account_key(); !r)
        return std::unexpected(Error::store(r.error()));
    // Both ids are checked before the request, so a malformed one never reaches the relay.
    if (auto r = drafts::check_name("the draft id", draft); !r)
        return std::unexpected(Error::store(r.error()));
    if (post)
        if (auto r = drafts::check_message_id("the posted post", *post); !r)
            return std::unexpected(Error::store(r.error()));
    json::Sorted body = json::Sorted::object();
    body["draft"] = std::string(draft);
    if (post)
        body["posted"] = *post;
    else
        body["discarded"] = true;
    auto reply = request("deleteDraft", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    const json::Sorted &deleted = field(**ok, "deleted");
    if (!deleted.is_boolean())
        return std::unexpected(Error::protocol("a deleteDraft answer has no deleted"));
    const bool removed = deleted.get<bool>();
    // By now the relay has ended the draft, so an error from here on concerns only this device's
    // record of the post.
    if (removed && post) {
        auto at = now_ms();
        if (!at)
            return std::unexpected(at.error());
        if (!services_)
            return std::unexpected(
                Error::store(store::StoreError::db("this store keeps no drafts")));
        if (auto r = services_->record_draft_post(store_, draft, *post, true, *at); !r)
            return std::unexpected(Error::store(r.error()));
    }
    return removed;
}

// Can be called again with the same post id. A post already sent or waiting returns at once,
// before any file is uploaded; a failed one is forgotten and made anew; one without a delivery is
// posted for the first time.
Result<void> Client::post_reviewed_draft(std::string_view room,
                                         const std::optional<std::string> &reply_to,
                                         const drafts::Draft &draft, std::string_view words,
                                         std::string_view post, bool edited) {
    auto delivery = store_.delivery(post);
    if (!delivery)
        return std::unexpected(Error::store(delivery.error()));
    if (*delivery) {
        if (**delivery == "sent" || **delivery == "waiting")
            return {};
        if (**delivery != "failed")
            return std::unexpected(
                Error::store(store::StoreError::db("post " + std::string(post) + " has delivery " +
                                                   **delivery + ", which is not a known state")));
        // The refused post goes again whole under its id: the outbox takes an id only once.
        // Forgetting it drops its draft link too, so this device's own link is made again.
        auto own = store_.own_draft_post(draft.id);
        if (!own)
            return std::unexpected(Error::store(own.error()));
        // The draft's link had to be read before this call, which removes it.
        if (auto r = store_.forget_failed_post(room, post); !r)
            return std::unexpected(Error::store(r.error()));
        // The link is made again only if it pointed at this very post. With no link, or one to
        // another post, nothing is recorded.
        if (*own == post) {
            auto at = now_ms();
            if (!at)
                return std::unexpected(at.error());
            if (auto r = store_.record_draft_post(draft.id, post, true, *at); !r)
                return std::unexpected(Error::store(r.error()));
        }
    }

    std::vector<message::FileRef> files;
    for (const auto &file : draft.files) {
        // A view of the draft's own text, not a copy; the draft must stay alive during the upload.
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(file.text.data());
        auto uploaded = upload_bytes(room, file.name, "text/markdown",
                                     std::span<const std::uint8_t>(bytes, file.text.size()));
        // Without all its files the draft is not posted. If the third upload fails, the refs of
        // the first two go to discard_kept_files and the upload's error is returned.
        if (!uploaded) {
            std::vector<std::string> refs;
            for (const auto &f : files)
                refs.push_back(f.ref);
            discard_kept_files(room, refs);
            return std::unexpected(uploaded.error());
        }
        files.push_back(std::move(*uploaded));
    }
    // Posted under the id the caller chose, which is what lets a repeated call find its delivery
    // above. The AgentAnswer names the draft's agent and whether the words were edited.
    auto posted = post_full(post, room, std::string(words), reply_to, files, draft.mentions,
                            message::AgentAnswer{draft.agent, edited});
    if (!posted)
        return std::unexpected(posted.error());
    return {};
}

} // namespace net
