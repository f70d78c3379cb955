// Answer requests between a person's devices: asking an agent ("request"), reading what became
// of a request ("status"), claiming work for this device's agents ("claim"), and an agent's own
// automatic post of its answer.
#include "core/net/agent_requests.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/outbox.h"

#include <algorithm>
#include <span>

namespace net {

namespace {

// A JSON value read back in key order, as sealing wants it.
Result<json::Sorted> agent_work_sorted(const json::Ordered &value, std::string_view what) {
    // The two JSON types do not convert into each other directly here, so the value goes out as
    // text and is parsed again. Writing and parsing can each fail, and either failure becomes a
    // protocol error that names `what`.
    auto text = json::write_exact(value);
    if (!text)
        return std::unexpected(
            Error::protocol("the " + std::string(what) + " could not be written: " + text.error()));
    auto sorted = json::parse_sorted(*text);
    if (!sorted)
        return std::unexpected(Error::protocol("the " + std::string(what) +
                                               " could not be written: " + sorted.error().text));
    return std::move(*sorted);
}

// Person data sealed by the relay's client, opened as the ordered value the record readers take;
// `what` names it in the error.
Result<json::Ordered> agent_work_opened(store::Store &store, std::span<const std::uint8_t> sealed,
                                        std::string_view what) {
    // Bytes that do not open give a store error. Bytes that open but cannot be read as ordered
    // JSON give a protocol error naming `what`, so a caller can tell a sealing problem from a
    // format problem.
    auto opened = store.open_person_data(sealed);
    if (!opened)
        return std::unexpected(Error::store(opened.error()));
    auto parsed = json::parse(json::write(*opened));
    if (!parsed)
        return std::unexpected(Error::protocol(
            "the " + std::string(what) + " does not fit the format: " + parsed.error().bare()));
    return std::move(*parsed);
}

} // namespace

// The account key, the request and both names are checked before anything is sealed or sent, so a
// bad request costs no call to the relay. The request itself travels sealed, with its id and agent
// repeated outside the seal. The claiming device opens the body again in claim_next_within.
Result<void> Client::request_answer(std::string_view request_id, std::string_view agent_id,
                                    const drafts::AnswerRequest &ask) {
    if (auto r = store_.require_account_key(); !r)
        return std::unexpected(Error::store(r.error()));
    if (auto r = drafts::check_request(ask); !r)
        return std::unexpected(Error::store(r.error()));
    if (auto r = drafts::check_name("the request id", request_id); !r)
        return std::unexpected(Error::store(r.error()));
    if (auto r = drafts::check_name("the agent", agent_id); !r)
        return std::unexpected(Error::store(r.error()));
    // The ids stand both inside the sealed body and beside it, and the two copies must agree. With
    // "r1" passed in and a body that names "r2", the call stops here, before the relay could file
    // the body under an id it does not carry.
    if (ask.request != request_id || ask.agent != agent_id)
        return std::unexpected(Error::protocol(
            "the request body names " + ask.request + " for agent " + ask.agent + ", not " +
            std::string(request_id) + " for agent " + std::string(agent_id)));
    auto value = answer_request_value(ask);
    if (!value)
        return std::unexpected(value.error());
    auto sorted = agent_work_sorted(*value, "answer request");
    if (!sorted)
        return std::unexpected(sorted.error());
    auto sealed = store_.seal_person_data(*sorted);
    if (!sealed)
        return std::unexpected(Error::store(sealed.error()));
    // The limit applies to the sealed bytes, not to the base64 text made from them below, which is
    // about a third longer. A request of exactly max_sealed_request bytes still goes.
    if (sealed->size() > max_sealed_request)
        return std::unexpected(Error::store(store::StoreError::refused(
            "the sealed request is " + std::to_string(sealed->size()) + " bytes; at most " +
            std::to_string(max_sealed_request) + " may travel")));
    json::Sorted body = json::Sorted::object();
    body["request"] = std::string(request_id);
    body["agent"] = std::string(agent_id);
    body["body"] = b64(*sealed);
    auto reply = request("request", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    // A reply that arrived can still carry a refusal, so this check is needed besides the one for
    // a failed call.
    if (auto ok = reply->ok(); !ok)
        return std::unexpected(ok.error());
    return {};
}

// The relay's state word decides which kind of AnswerStatus comes back. The states are tested in
// the order of how much they need from the reply: "pending" and "expired" need nothing more,
// "claimed" and "failed" need the computer, and "answered" also needs the sealed answer.
Result<AnswerStatus> Client::request_status(std::string_view request_id) {
    if (auto r = store_.require_account_key(); !r)
        return std::unexpected(Error::store(r.error()));
    if (auto r = drafts::check_name("the request id", request_id); !r)
        return std::unexpected(Error::store(r.error()));
    json::Sorted body = json::Sorted::object();
    body["request"] = std::string(request_id);
    auto reply = request("status", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    const json::Sorted &v = **ok;
    auto state = field_str(v, "state");
    if (!state)
        return std::unexpected(state.error());
    if (*state == "pending")
        return AnswerStatus{AnswerPending{}};
    if (*state == "expired")
        return AnswerStatus{AnswerExpired{}};
    // An unknown word must stop here. The code below tests for "claimed" and "failed" and takes
    // whatever is left to be "answered", so a new state has to be handled before this line or
    // added to this list.
    if (*state != "claimed" && *state != "failed" && *state != "answered")
        return std::unexpected(Error::protocol("the relay answered an unknown request state \"" +
                                               std::string(*state) + "\""));
    auto computer = field_str(v, "computer");
    if (!computer)
        return std::unexpected(computer.error());
    if (*state == "claimed")
        return AnswerStatus{AnswerClaimed{std::string(*computer)}};
    if (*state == "failed")
        return AnswerStatus{AnswerRunFailed{std::string(*computer)}};
    // Only "answered" reaches this point. The bytes are what answer_request sealed on the device
    // that did the work.
    auto sealed = frame_bytes(v, "answer");
    if (!sealed)
        return std::unexpected(sealed.error());
    auto ordered = agent_work_opened(store_, *sealed, "request answer");
    if (!ordered)
        return std::unexpected(ordered.error());
    auto answer = request_answer_of(*ordered);
    if (!answer)
        return std::unexpected(answer.error());
    // The same check ran before the answer was sealed. It runs again on the reading side because
    // the answer came in from outside, and for that reason a failure is reported as a protocol
    // error, not as a store error.
    if (auto checked = drafts::check_answer(*answer); !checked)
        return std::unexpected(Error::protocol("the request answer does not fit the format: " +
                                               checked.error().text()));
    return AnswerStatus{AnswerGiven{std::string(*computer), std::move(*answer)}};
}

// There are three results to tell apart: an error, an empty optional when the relay has no work to
// give, and a ClaimedRequest whose body has been opened and checked. The time limit is passed to
// the relay in seconds, as the caller gave it.
Result<std::optional<ClaimedRequest>> Client::claim_next_within(std::string_view claim_id,
                                                                std::uint64_t time_limit_secs) {
    if (auto r = store_.require_account_key(); !r)
        return std::unexpected(Error::store(r.error()));
    if (auto r = drafts::check_name("the claim id", claim_id); !r)
        return std::unexpected(Error::store(r.error()));
    json::Sorted body = json::Sorted::object();
    body["claimId"] = std::string(claim_id);
    body["timeLimitSecs"] = time_limit_secs;
    auto reply = request("claim", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    const json::Sorted &v = **ok;
    // find is called only on an object; for any other value `found` is end(). A reply that is no
    // object, one without "request" and one where it is null all mean that there is nothing to
    // claim, which is not an error.
    auto found = v.is_object() ? v.find("request") : v.end();
    if (!v.is_object() || found == v.end() || found->is_null())
        return std::optional<ClaimedRequest>();
    const json::Sorted &claimed = *found;
    auto id = field_str(claimed, "id");
    if (!id)
        return std::unexpected(id.error());
    auto agent_id = field_str(claimed, "agent");
    if (!agent_id)
        return std::unexpected(agent_id.error());
    auto sealed = frame_bytes(claimed, "body");
    if (!sealed)
        return std::unexpected(sealed.error());
    auto ordered = agent_work_opened(store_, *sealed, "claimed request");
    if (!ordered)
        return std::unexpected(ordered.error());
    auto ask = claimed_request(*ordered);
    if (!ask)
        return std::unexpected(ask.error());
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    // The id and agent come from the unsealed part of the reply, while the ask comes from the
    // sealed body. They are checked together, along with the present time, before the request is
    // handed to the caller.
    if (auto checked = drafts::check_claim(*id, *agent_id, *ask, *now); !checked)
        return std::unexpected(Error::store(checked.error()));
    return std::optional<ClaimedRequest>(
        ClaimedRequest{std::string(*id), std::string(*agent_id), std::move(*ask)});
}

// The post is queued first and synced after, and then the store is asked what became of it. A
// returned id therefore means that the post is queued or sent and that no refusal of it is known.
Result<std::string> Client::post_automatic(std::string_view room, std::string_view text,
                                           const std::optional<std::string> &reply_to) {
    // This comes before an id is made or anything is queued, so a refused text leaves nothing
    // behind in the outbox.
    if (auto r = refuse_suspicious_post(room, text); !r)
        return std::unexpected(r.error());
    // The id is made here and not left to the store, because the code below needs it to settle
    // this post as refused and to find it among the room's failed posts.
    const std::string id = message::new_id();
    message::Post post;
    post.text = std::string(text);
    post.reply_to = reply_to;
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    if (auto queued =
            store_.send_envelope(room, message::Envelope{id, post}, *now, incoming_check_);
        !queued)
        return std::unexpected(Error::store(queued.error()));
    // A post whose sync failed stays queued and counts as posted, unless the relay says this
    // identity is out of the room: then it never goes, and the room is held as left here.
    if (auto synced = sync_room(room); !synced && synced.error().kind() == Error::Kind::Refused &&
                                       room_gone_reason(synced.error().text())) {
        // The reason is copied out once, since it goes to three places: the note that the room is
        // gone, the refusal recorded for this post, and the error for the caller.
        const std::string reason = synced.error().text();
        if (auto r = note_room_gone(room, reason); !r)
            return std::unexpected(r.error());
        // The post was already queued above, so it has to be settled under its own id as well.
        // Noting that the room is gone is a separate step.
        if (auto r = store_.answered(room, id, room_sync::Answer::Refused{reason}); !r)
            return std::unexpected(Error::store(r.error()));
        return std::unexpected(Error::refused(reason));
    }
    auto failed = store_.failed(room);
    if (!failed)
        return std::unexpected(Error::store(failed.error()));
    // The list covers the whole room and may hold older posts, so the match is by id. If it holds
    // posts A and B and this one is C, nothing matches and C's id is returned; if C is there, its
    // recorded reason becomes the error.
    auto it = std::find_if(failed->begin(), failed->end(),
                           [&](const room_sync::Failed &f) { return f.local_id == id; });
    if (it != failed->end())
        return std::unexpected(Error::refused(it->reason));
    // This is also reached after a sync that failed for some other cause, such as a lost
    // connection, so callers must not take the id as proof of delivery.
    return id;
}

} // namespace net
