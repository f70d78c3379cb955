/*
 * Settles whether a reviewed draft may be sent, then carries the send through steps that can be
 * taken up again after a failure. Control enters at send_draft_with, which checks length and
 * warnings before send_reviewed touches the sender. From there the post id ties the steps
 * together: it is kept with the words before the relay is asked, so a repeated send goes on under
 * the same id. LiveDraftSender maps the steps onto the client and its store and reduces their
 * errors to plain text.
 */
#include "app/common/draft_sending.h"

#include "core/net/fields.h"
#include "core/records/message.h"
#include "core/records/utf8.h"

namespace answering {

json::Ordered SendResult::to_value() const {
    json::Ordered v = json::Ordered::object();
    v["outcome"] = outcome;
    if (!warnings.empty())
        v["warnings"] = warnings;
    return v;
}

std::expected<std::optional<std::string>, std::string>
LiveDraftSender::own_post(std::string_view draft) {
    auto post = client_.store().own_draft_post(draft);
    if (!post)
        return std::unexpected(post.error().message());
    return *post;
}

std::expected<std::optional<std::string>, std::string>
LiveDraftSender::kept_post(std::string_view draft) {
    auto kept = client_.store().kept_drafts();
    if (!kept)
        return std::unexpected(kept.error().message());
    for (const auto &k : *kept)
        if (k.draft == draft)
            return std::optional<std::string>(k.post);
    return std::optional<std::string>();
}

std::expected<void, std::string> LiveDraftSender::keep_words(const drafts::Draft &reviewed,
                                                             std::string_view post, bool edited) {
    // The text and the time are both obtained before the store is written, so a failure in either
    // leaves no new record.
    auto text = json::write_exact(drafts::to_json(reviewed));
    if (!text)
        return std::unexpected("the draft's words could not be written: " + text.error());
    auto now = net::now_ms();
    if (!now)
        return std::unexpected(now.error().message());
    if (auto r = client_.store().keep_draft(reviewed.id, post, *text, edited, *now); !r)
        return std::unexpected(r.error().message());
    return {};
}

std::expected<bool, std::string>
LiveDraftSender::delete_draft(std::string_view draft, const std::optional<std::string> &post) {
    auto removed = client_.delete_draft(draft, post);
    if (!removed)
        return std::unexpected(removed.error().message());
    return *removed;
}

std::expected<void, std::string> LiveDraftSender::post_reviewed(const drafts::Draft &draft,
                                                                std::string_view words,
                                                                std::string_view post,
                                                                bool edited) {
    if (auto r = client_.post_reviewed_draft(room_, reply_to_, draft, words, post, edited); !r)
        return std::unexpected("the reviewed answer could not be posted: " + r.error().message());
    return {};
}

std::expected<void, std::string> LiveDraftSender::forget_words(std::string_view draft) {
    if (auto r = client_.store().forget_kept_draft(draft); !r)
        return std::unexpected(r.error().message());
    return {};
}

std::expected<SendResult, std::string> send_reviewed(DraftSender &sender,
                                                     const drafts::Draft &draft,
                                                     std::string_view words, bool edited) {
    // Shared ending of both paths that post. The words are forgotten after posting, so a failed
    // post leaves them kept for the next try.
    auto finish = [&](std::string_view post) -> std::expected<SendResult, std::string> {
        if (auto r = sender.post_reviewed(draft, words, post, edited); !r)
            return std::unexpected(r.error());
        if (auto r = sender.forget_words(draft.id); !r)
            return std::unexpected(r.error());
        return SendResult{"sent", {}};
    };

    auto own = sender.own_post(draft.id);
    if (!own)
        return std::unexpected(own.error());
    // A recorded post means the relay has already removed the draft, so keeping and deleting are
    // skipped. The outer optional level is tested here, the inner string passed on.
    if (*own)
        return finish(**own);

    // Words kept by an earlier send keep their post id: the relay may have removed the draft
    // for it already, its answer lost on the way.
    auto kept = sender.kept_post(draft.id);
    if (!kept)
        return std::unexpected(kept.error());
    // If a first send keeps id A and its delete fails, the next send finds A here and asks again
    // under A. A fresh id would not match the one the relay was given.
    const std::string post = *kept ? **kept : message::new_id();

    drafts::Draft reviewed = draft;
    reviewed.text = std::string(words);
    // Must come before delete_draft: once the relay has removed the draft, a send cut short goes
    // on from this record.
    if (auto r = sender.keep_words(reviewed, post, edited); !r)
        return std::unexpected(r.error());
    auto removed = sender.delete_draft(draft.id, post);
    // An error leaves the kept words in place, since the relay may have acted on the request.
    if (!removed)
        return std::unexpected(removed.error());
    if (*removed)
        return finish(post);
    if (auto r = sender.forget_words(draft.id); !r)
        return std::unexpected(r.error());
    return SendResult{"handled", {}};
}

std::expected<SendResult, std::string>
send_draft_with(DraftSender &sender, const drafts::Draft &draft, std::string_view given,
                bool edited, bool confirmed, const std::vector<std::string> &warnings) {
    // Without an edit, the given text is ignored, even when it differs from the draft's.
    const std::string_view words = edited ? given : std::string_view(draft.text);
    // Exactly 100000 characters pass and 100001 fail. Checking this first means that overlong
    // words are refused before any confirmation is asked for.
    if (utf8::count(words) > max_answer_chars)
        return std::unexpected("the answer is too long: at most " +
                               std::to_string(max_answer_chars) + " characters");
    if (!warnings.empty() && !confirmed)
        return SendResult{"confirm", warnings};
    return send_reviewed(sender, draft, words, edited);
}

} // namespace answering
