// Person data: values one person's devices and agents hand each other through the relay,
// signed with the account key and sealed under a key derived from it; and the records that
// travel that way: agents' drafts, answer requests and what became of them, with their checks.
#pragma once

#include "core/records/json.h"
#include "core/records/message.h"
#include "core/store/error.h"
#include "crypto/crypto.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace drafts {

using Bytes = std::vector<std::uint8_t>;

// ---- sealing ----

// HKDF-SHA256 (no salt) of the stored account key's private half, info "quendal person data
// v1": 32 bytes. Fails with the errors of settings::private_bytes.
store::Result<crypto::Secret> person_key(std::span<const std::uint8_t> account_key);
// Signs the value's compact, key-sorted text with the account key and seals
// {"data":...,"sig":...} with AES-256-GCM: nonce || ciphertext || tag. Fails only as Db.
store::Result<Bytes> seal_with_account(std::span<const std::uint8_t> account_key,
                                       const ::json::Sorted &data);
// Opens and verifies sealed person data; Refused for bytes that are not this account's (too
// short, changed, another account's, a setting, a bad signature) or do not read.
store::Result<::json::Sorted> open_with_account(std::span<const std::uint8_t> account_key,
                                              crypto::ByteView sealed);
// Whether `sig` is the Ed25519 signature of "quendal person data v1:" + data text. Never fails.
bool verify(crypto::ByteView public_key, crypto::ByteView data_text, crypto::ByteView sig);

// ---- field checks shared by drafts, requests and answers ----

// Refused "{label} is not valid: {rule}".
store::StoreError refused(std::string_view label, std::string_view rule);
// 1 to 64 bytes of ASCII letters, digits, '.', '-' and '_', the first a letter or digit.
store::Result<void> check_name(std::string_view label, std::string_view value);
// Exactly 12 lower-case hexadecimal digits.
store::Result<void> check_hex(std::string_view label, std::string_view value);
// A room name: not empty, no control characters, at most 100 characters.
store::Result<void> check_room(std::string_view label, std::string_view value);
// 1 to `max` characters.
store::Result<void> check_length(std::string_view label, std::string_view value, std::size_t max);
// A message id: 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
store::Result<void> check_message_id(std::string_view label, std::string_view value);
// "review", "suspicious" or "held: " and 1 to 1,000 characters.
store::Result<void> check_why(std::string_view value);

// ---- drafts ----

struct DraftFile {
    std::string name;
    std::string text;
    bool operator==(const DraftFile &) const = default;
};

// An agent's answer that waits for its owner to send or discard it.
struct Draft {
    std::string id;
    std::string agent;
    std::string room;
    std::string text;
    std::vector<DraftFile> files;
    std::vector<std::string> warnings;
    std::optional<std::string> reply_to;
    std::optional<std::string> model;
    std::optional<std::string> computer;
    std::string why;
    std::int64_t at = 0;
    // The people and agents the text mentions, in the order of its mention links; the member
    // "mentions" (each "{person}" or "{person}/{agent id}") is written only when there are any.
    std::vector<message::Mention> mentions;
    bool operator==(const Draft &) const = default;
};

// The first rule the draft breaks, as a refusal.
store::Result<void> check_draft(const Draft &draft);

// All eleven members in field order; lists always, absent optional texts as null.
::json::Ordered to_json(const Draft &draft);
::json::Ordered to_json(const DraftFile &file);
// Strict readers: an unknown, repeated or missing member, or one of the wrong type, gives the
// reader's message. Any member order is accepted.
std::expected<Draft, std::string> draft_from_json(const ::json::Ordered &value);
std::expected<Draft, std::string> draft_from_text(std::string_view text);
std::expected<DraftFile, std::string> draft_file_from_json(const ::json::Ordered &value);
// Compact text in field order.
std::string draft_text(const Draft &draft);

// One entry of the relay's drafts pages: the draft as it stands now, or none when it is gone.
struct DraftChange {
    std::string id;
    std::optional<Draft> draft;
    std::uint64_t version = 0;
    bool operator==(const DraftChange &) const = default;
};

// ---- answer requests and answers ----

// A request to one of the person's agents to answer messages in a room.
struct AnswerRequest {
    std::string kind; // "answer"
    std::string request;
    std::string agent;
    std::string room;
    std::vector<std::string> messages;
    std::string mode;  // "review" or "own"
    std::string start; // "click", "mention" or "every"
    std::string from;
    std::int64_t at = 0;
    bool operator==(const AnswerRequest &) const = default;
};

// What became of a request: a draft was filed, a message posted, nothing to add, or a failure.
struct AnswerDraft {
    std::string draft;
    bool operator==(const AnswerDraft &) const = default;
};
struct AnswerPosted {
    std::string posted;
    bool operator==(const AnswerPosted &) const = default;
};
struct AnswerNoReply {
    bool no_reply = true;
    bool operator==(const AnswerNoReply &) const = default;
};
// The most characters a failed answer's text may hold.
constexpr std::size_t kFailedMost = 500;
struct AnswerFailed {
    std::string failed;
    bool operator==(const AnswerFailed &) const = default;
};
using RequestAnswer = std::variant<AnswerDraft, AnswerPosted, AnswerNoReply, AnswerFailed>;

store::Result<void> check_request(const AnswerRequest &request);
// The request check, then that the body names the claimed request and agent, then that it is
// dated no more than 10 minutes before and 2 minutes after `now`.
store::Result<void> check_claim(std::string_view claimed_request, std::string_view claimed_agent,
                                const AnswerRequest &request, std::int64_t now);
store::Result<void> check_answer(const RequestAnswer &answer);

::json::Ordered to_json(const AnswerRequest &request);
std::expected<AnswerRequest, std::string> request_from_json(const ::json::Ordered &value);
// {"draft":..}, {"posted":..}, {"noReply":..} or {"failed":..}.
::json::Ordered to_json(const RequestAnswer &answer);
// The first form whose one member fits exactly; otherwise the message that it fits none.
std::expected<RequestAnswer, std::string> answer_from_json(const ::json::Ordered &value);

} // namespace drafts
