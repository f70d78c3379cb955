// Keeping a device's picture of the person's drafts: the relay's drafts pages ("drafts") and the
// sends this device left unfinished (kept words).
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"

#include <algorithm>

namespace net {

namespace {

// The post id of the words this device kept for the draft; none without kept words.
store::Result<std::optional<std::string>> draft_pages_kept_post(store::Store &store,
                                                                std::string_view draft) {
    // Kept words are searched in the store's order and the first match for the draft wins.
    auto kept = store.kept_drafts();
    if (!kept)
        return std::unexpected(kept.error());
    for (const auto &k : *kept)
        if (k.draft == draft)
            return std::optional<std::string>(k.post);
    return std::optional<std::string>();
}

// The draft of an entry that exists, or the text of the first step that failed.
std::expected<drafts::Draft, std::string>
draft_pages_open(store::Store &store, const json::Sorted &entry, std::string_view id) {
    // Each step relies on the one before: the body's bytes are taken from the entry, opened with
    // the person's data key, parsed, checked and matched to the entry. Failures come back as text
    // because the caller lists them as problems instead of ending the read.
    auto bytes = frame_bytes(entry, "body");
    if (!bytes)
        return std::unexpected(bytes.error().text());
    auto opened = store.open_person_data(*bytes);
    if (!opened)
        return std::unexpected(opened.error().message());
    auto draft = drafts::draft_from_text(json::write(*opened));
    if (!draft)
        return std::unexpected("does not fit the format: " + draft.error());
    if (auto r = drafts::check_draft(*draft); !r)
        return std::unexpected(r.error().message());
    // The id inside the sealed body must agree with the id outside it, or one draft's words would
    // be filed under another draft.
    if (draft->id != id)
        return std::unexpected("its body names " + draft->id);
    return std::move(*draft);
}

} // namespace

// Collects every page after the given version into one result and returns when the relay says
// there is no more. An error on a later page returns none of the changes collected so far, yet
// tombstones already recorded stay recorded. The caller then has no new cursor and starts again
// from its old one.
Result<DraftsRead> Client::drafts_since(std::uint64_t after) {
    if (auto r = store_.require_account_key(); !r)
        return std::unexpected(Error::store(r.error()));
    if (auto r = require_connected(); !r)
        return std::unexpected(r.error());
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    // Runs one write on the store and turns its error into a net error. Without services_ there is
    // nowhere to record a tombstone, so the read fails instead of dropping it.
    auto record = [&](auto &&write) -> Result<void> {
        if (!services_)
            return std::unexpected(
                Error::store(store::StoreError::db("this store keeps no drafts")));
        if (auto r = write(); !r)
            return std::unexpected(Error::store(r.error()));
        return {};
    };

    DraftsRead read;
    read.cursor = after;
    for (;;) {
        // Remembers where this page began, to tell at the end whether it moved on. With after = 10
        // and entries of versions 11 and 14, the cursor becomes 14 and the next page asks for what
        // follows 14.
        const std::uint64_t page_after = read.cursor;
        json::Sorted body = json::Sorted::object();
        body["after"] = page_after;
        auto reply = request("drafts", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        auto ok = reply->ok();
        if (!ok)
            return std::unexpected(ok.error());
        const json::Sorted &entries = field(**ok, "drafts");
        if (!entries.is_array())
            return std::unexpected(Error::protocol("a drafts answer has no drafts"));
        // Both fields are checked before any entry is handled, so a malformed page records
        // nothing.
        const json::Sorted &more = field(**ok, "more");
        if (!more.is_boolean())
            return std::unexpected(Error::protocol("a drafts answer has no more"));

        for (const auto &entry : entries) {
            auto version = field_u64(entry, "version");
            if (!version)
                return std::unexpected(version.error());
            // The maximum keeps the cursor from going back when entries are out of order: versions
            // 14 then 12 leave it at 14. It moves before the entry is opened, so an unreadable
            // draft does not hold up later reads.
            read.cursor = std::max(read.cursor, *version);
            auto id_field = field_str(entry, "draft");
            if (!id_field)
                return std::unexpected(id_field.error());
            const std::string id(*id_field);

            const json::Sorted &gone = field(entry, "gone");
            // Only a true "gone" marks a tombstone; a missing or other value means the entry
            // should hold a draft.
            if (!(gone.is_boolean() && gone.get<bool>())) {
                auto draft = draft_pages_open(store_, entry, id);
                // One unreadable draft becomes a problem line and adds no change, while the rest
                // of the page is still read.
                if (!draft)
                    read.problems.push_back("draft " + id + " is unreadable: " + draft.error());
                else
                    read.changes.push_back({id, std::move(*draft), *version});
                continue;
            }

            // A tombstone is discarded, posted or neither. The first two are recorded in the store
            // and may not occur together; the last is only reported as a change.
            bool discarded = false;
            if (const json::Sorted &d = field(entry, "discarded"); !d.is_null()) {
                if (!d.is_boolean())
                    return std::unexpected(
                        Error::protocol("a notice's discarded is not true or false"));
                discarded = d.get<bool>();
            }
            const json::Sorted &posted = field(entry, "posted");
            if (discarded) {
                if (!posted.is_null())
                    return std::unexpected(
                        Error::protocol("a drafts tombstone is both posted and discarded"));
                if (auto r = record(
                        [&] { return services_->record_draft_discarded(store_, id, false, *now); });
                    !r)
                    return std::unexpected(r.error());
            } else if (!posted.is_null()) {
                if (!posted.is_string())
                    return std::unexpected(
                        Error::protocol("a drafts tombstone's posted is not text"));
                const std::string post = posted.get<std::string>();
                if (auto checked = message::check_id("the posted post", post); !checked)
                    return std::unexpected(
                        Error::protocol("a drafts tombstone names a post that is not a message "
                                        "id: " +
                                        checked.error().message()));
                // Only this device chose the post id of its kept words: the removal was its
                // own, even when its answer never came.
                auto kept = draft_pages_kept_post(store_, id);
                if (!kept)
                    return std::unexpected(Error::store(kept.error()));
                // If the kept words name post "a", a tombstone posted as "a" is this device's own;
                // one posted as "b", or a draft without kept words, is not.
                const bool own = *kept && **kept == post;
                if (auto r = record(
                        [&] { return services_->record_draft_post(store_, id, post, own, *now); });
                    !r)
                    return std::unexpected(r.error());
            }
            // A change without a draft tells the caller that the draft is gone.
            read.changes.push_back({id, std::nullopt, *version});
        }

        if (!more.get<bool>())
            return read;
        // Asking again from the same version would repeat the same request endlessly. An empty
        // page that claims more ends here, since its cursor never moved.
        if (read.cursor <= page_after)
            return std::unexpected(Error::protocol("a drafts page said more but did not move on"));
    }
}

// Settles each send that was left unfinished by looking at this device's link from draft to post
// and at the post's delivery. The drafts returned are those that did not go out. Their kept words
// are not forgotten here, so a later call can meet them again.
Result<std::vector<drafts::Draft>> Client::finish_kept_drafts() {
    auto kept = store_.kept_drafts();
    if (!kept)
        return std::unexpected(Error::store(kept.error()));
    std::vector<drafts::Draft> given_back;
    for (const auto &k : *kept) {
        auto own = store_.own_draft_post(k.draft);
        if (!own)
            return std::unexpected(Error::store(own.error()));
        // Without a link of its own, this device has no send to finish for the draft, so the words
        // are dropped and not returned.
        if (!*own) {
            if (auto r = store_.forget_kept_draft(k.draft); !r)
                return std::unexpected(Error::store(r.error()));
            continue;
        }
        // The link and the kept words must name the same post; otherwise the delivery looked up
        // below could belong to another message.
        if (**own != k.post)
            return std::unexpected(Error::store(
                store::StoreError::db("the kept words of draft " + k.draft + " name post " +
                                      k.post + ", but this device's link names " + **own)));
        auto draft = drafts::draft_from_text(k.body);
        if (!draft)
            return std::unexpected(Error::protocol("the kept words of draft " + k.draft +
                                                   " do not fit the format: " + draft.error()));
        auto delivery = store_.delivery(k.post);
        if (!delivery)
            return std::unexpected(Error::store(delivery.error()));
        bool forget = false;
        // No delivery means the store knows no such post yet, so it is posted now. The kept post
        // id is reused, which keeps the link checked above true. If posting fails, the reason is
        // dropped and the draft goes back to the caller.
        if (!*delivery) {
            if (post_reviewed_draft(draft->room, draft->reply_to, *draft, draft->text, k.post,
                                    k.edited))
                forget = true;
            else
                given_back.push_back(std::move(*draft));
        } else if (**delivery == "waiting" || **delivery == "sent") {
            // A post that is waiting or sent already has its message in the store, so the kept
            // words are no longer needed.
            forget = true;
        } else if (**delivery == "failed") {
            given_back.push_back(std::move(*draft));
        } else {
            // An unknown state ends the call before anything is forgotten, so the words of this
            // draft stay kept.
            return std::unexpected(
                Error::store(store::StoreError::db("post " + k.post + " has delivery " +
                                                   **delivery + ", which is not a known state")));
        }
        if (forget)
            if (auto r = store_.forget_kept_draft(k.draft); !r)
                return std::unexpected(Error::store(r.error()));
    }
    return given_back;
}

} // namespace net
