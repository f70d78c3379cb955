// Posting a reviewed draft as its agent, exactly once: the operations the sending needs
// (DraftSender), their live form over the account's relay client and store, the sending order
// itself, and the answer the front end gets.
#pragma once

#include "core/net/net.h"
#include "core/records/json.h"
#include "core/store/drafts.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace answering {

// The answer of a send: "sent", "handled" (another device of the owner ended the draft) or
// "confirm" (the edited words need the owner's confirmation), with the warnings for "confirm".
struct SendResult {
    std::string outcome;
    std::vector<std::string> warnings;
    bool operator==(const SendResult &) const = default;

    // {"outcome", "warnings"?}; "warnings" only when it holds a text.
    ::json::Ordered to_value() const;
};

// What sending a draft needs of the store and the relay; each fails with a text for people.
class DraftSender {
public:
    virtual ~DraftSender() = default;
    // The post this device recorded for the draft after the relay removed it; none otherwise.
    virtual std::expected<std::optional<std::string>, std::string>
    own_post(std::string_view draft) = 0;
    // The post id of the words this device kept for the draft; none without kept words.
    virtual std::expected<std::optional<std::string>, std::string>
    kept_post(std::string_view draft) = 0;
    // Keeps the reviewed draft (its text the words to send) under the post id before anything
    // is sent.
    virtual std::expected<void, std::string> keep_words(const drafts::Draft &reviewed,
                                                        std::string_view post, bool edited) = 0;
    // Asks the relay to remove the draft, for a send (with the post id) or a discard; true
    // when it removed it for this device.
    virtual std::expected<bool, std::string>
    delete_draft(std::string_view draft, const std::optional<std::string> &post) = 0;
    // Makes the post under the post id unless it is made already.
    virtual std::expected<void, std::string> post_reviewed(const drafts::Draft &draft,
                                                           std::string_view words,
                                                           std::string_view post, bool edited) = 0;
    // Drops the kept words once the draft is finished.
    virtual std::expected<void, std::string> forget_words(std::string_view draft) = 0;
};

// The sender over the account's own relay client (lent for the whole send) for a draft of
// `room` replying to `reply_to`; it holds only borrowed values.
class LiveDraftSender final : public DraftSender {
public:
    LiveDraftSender(net::Client &client, std::string_view room,
                    const std::optional<std::string> &reply_to)
        : client_(client), room_(room), reply_to_(reply_to) {}

    // The store's error text.
    std::expected<std::optional<std::string>, std::string>
    own_post(std::string_view draft) override;
    std::expected<std::optional<std::string>, std::string>
    kept_post(std::string_view draft) override;
    // "the draft's words could not be written: {}", or the store's error text.
    std::expected<void, std::string> keep_words(const drafts::Draft &reviewed,
                                                std::string_view post, bool edited) override;
    // net::Client::delete_draft; its error's text.
    std::expected<bool, std::string> delete_draft(std::string_view draft,
                                                  const std::optional<std::string> &post) override;
    // net::Client::post_reviewed_draft; "the reviewed answer could not be posted: {}".
    std::expected<void, std::string> post_reviewed(const drafts::Draft &draft,
                                                   std::string_view words, std::string_view post,
                                                   bool edited) override;
    // The store's error text.
    std::expected<void, std::string> forget_words(std::string_view draft) override;

private:
    net::Client &client_;
    std::string_view room_;
    const std::optional<std::string> &reply_to_;
};

// Sends the words (edited or as drafted) of the draft as its agent's reviewed post. With a post
// this device recorded already, posts under it (a post waiting or sent is not made twice);
// otherwise keeps the words under the post id of words kept earlier, or a new one, asks the
// relay to remove the draft under that id and posts only when it did ("sent"), else answers
// "handled" and posts nothing. The kept words are dropped once the draft is finished; the first
// failing step ends the send with its text.
std::expected<SendResult, std::string>
send_reviewed(DraftSender &sender, const drafts::Draft &draft, std::string_view words, bool edited);

// The most characters (Unicode scalar values) a sent answer may have.
inline constexpr std::size_t max_answer_chars = 100000;

// The owner's Send: the given text when edited, else the draft's own; more than
// max_answer_chars fails with "the answer is too long: at most {} characters". With warnings
// (the edited words' findings, or those the unedited draft was filed with) it answers "confirm"
// with a copy of them until confirmed, writing and sending nothing; otherwise send_reviewed.
std::expected<SendResult, std::string>
send_draft_with(DraftSender &sender, const drafts::Draft &draft, std::string_view given,
                bool edited, bool confirmed, const std::vector<std::string> &warnings);

} // namespace answering
