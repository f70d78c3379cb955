// Reporting what became of an answer request: the outcome, sealed for this person's own devices,
// goes to the relay with "answer"; and filing an agent's draft for review with "putDraft".
#include "core/net/fields.h"
#include "core/net/net.h"

namespace net {

// This is the sending half of what request_status reads. The answer is checked before it is
// sealed, and only the request id travels outside the seal, so that the relay can match the answer
// to its request.
Result<void> Client::answer_request(std::string_view request_id,
                                    const drafts::RequestAnswer &answer) {
    if (auto r = store_.require_account_key(); !r)
        return std::unexpected(Error::store(r.error()));
    if (auto r = drafts::check_answer(answer); !r)
        return std::unexpected(Error::store(r.error()));
    if (auto r = drafts::check_name("the request id", request_id); !r)
        return std::unexpected(Error::store(r.error()));
    // seal_person_data is given a json::Sorted, so the answer is written as text and parsed back
    // into that type. Either step can fail, and both failures carry the same wording.
    auto text = json::write_exact(drafts::to_json(answer));
    if (!text)
        return std::unexpected(
            Error::protocol("the request answer could not be written: " + text.error()));
    auto value = json::parse_sorted(*text);
    if (!value)
        return std::unexpected(
            Error::protocol("the request answer could not be written: " + value.error().text));
    auto sealed = store_.seal_person_data(*value);
    if (!sealed)
        return std::unexpected(Error::store(sealed.error()));
    json::Sorted body = json::Sorted::object();
    body["request"] = std::string(request_id);
    body["answer"] = b64(*sealed);
    auto reply = request("answer", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    if (auto ok = reply->ok(); !ok)
        return std::unexpected(ok.error());
    return {};
}

// On success the result is the version number from the relay's reply. `until` goes unchanged to
// the request; without it no deadline is passed on.
Result<std::uint64_t>
Client::put_draft(const drafts::Draft &draft,
                  std::optional<std::chrono::steady_clock::time_point> until) {
    if (auto r = store_.require_account_key(); !r)
        return std::unexpected(Error::store(r.error()));
    if (auto r = drafts::check_draft(draft); !r)
        return std::unexpected(Error::store(r.error()));
    auto text = json::write_exact(drafts::to_json(draft));
    if (!text)
        return std::unexpected(
            Error::message_error("the draft could not be written: " + text.error()));
    auto value = json::parse_sorted(*text);
    if (!value)
        return std::unexpected(
            Error::message_error("the draft could not be written: " + value.error().text));
    auto sealed = store_.seal_person_data(*value);
    if (!sealed)
        return std::unexpected(Error::store(sealed.error()));
    // The sealed bytes are measured, before base64 makes them longer, and a draft of exactly
    // max_sealed_draft bytes passes.
    if (sealed->size() > max_sealed_draft)
        return std::unexpected(Error::message_error(
            "the sealed draft is " + std::to_string(sealed->size()) + " bytes; at most " +
            std::to_string(max_sealed_draft) + " may travel"));
    json::Sorted body = json::Sorted::object();
    // Only the draft's id stands outside the seal; its content is in "body".
    body["draft"] = draft.id;
    body["body"] = b64(*sealed);
    auto reply = request("putDraft", std::move(body), until);
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    // A reply that is accepted but has no readable version still ends in an error, although the
    // relay has already answered the call.
    return field_u64(**ok, "version");
}

} // namespace net
