/*
 * Carries messages between a person's device in use, the opener, and a new device through pairings
 * held in memory. handle() opens a pairing, join() attaches the new device's socket, then
 * "pairSend" and from_new_device() carry bytes in either direction. A pairing goes when it is
 * ended, left, replaced or found expired. Each opening gets a random attempt, and later calls must
 * name it, so calls meant for a replaced pairing cannot touch its successor.
 */
#include "relay/src/pairing.h"

#include "crypto/crypto.h"
#include "crypto/encoding.h"
#include "relay/src/reply.h"

#include <algorithm>

namespace relay {

namespace {

// The person is part of the key because different people may use the same id at once: "ann" with
// "code" gives "ann", a newline, "code".
std::string key_of(std::string_view person, std::string_view pairing) {
    std::string k(person);
    k += '\n';
    k += pairing;
    return k;
}

// The pointer leads into `frame` and is valid only while that lives; null means missing or not a
// string.
const std::string *text_field(const json::Sorted &frame, std::string_view key) {
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string &>();
}

// "code", or 32 lower-case hexadecimal digits.
bool good_pairing_id(std::string_view id) {
    if (id == "code")
        return true;
    return id.size() == 32 && std::ranges::all_of(id, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

// Looks up a live pairing and drops an expired one on the way, closing its socket but sending the
// opener nothing. Age counts from "pairOpen", joining does not extend it, and an age of exactly
// `lifetime` is expired. The pointer is valid until the pairing is erased.
Pairings::Pairing *Pairings::find(std::string_view person, std::string_view pairing,
                                  Clock::time_point now) {
    auto it = pairings_.find(key_of(person, pairing));
    if (it == pairings_.end())
        return nullptr;
    if (now - it->second.opened >= lifetime) {
        if (auto peer = it->second.peer.lock())
            peer->close_with("the pairing expired");
        pairings_.erase(it);
        return nullptr;
    }
    return &it->second;
}

// `field` names the event: "joined", "bytes" or "ended". It goes to the identity that opened the
// pairing, not to the person's other devices. It reads `p`, so call it before erasing.
void Pairings::push_event(const PushFn &push, const Pairing &p, std::string_view field,
                          json::Sorted value) {
    json::Sorted f = json::Sorted::object();
    f["t"] = "pair";
    f["pairing"] = p.id;
    f["attempt"] = p.attempt;
    f[std::string(field)] = std::move(value);
    push(p.opener, json::write(f));
}

std::optional<json::Sorted> Pairings::handle(std::string_view identity, std::string_view op,
                                             const json::Sorted &frame, const PushFn &push,
                                             Clock::time_point now) {
    // None tells the caller that the request belongs to someone else.
    if (op != "pairOpen" && op != "pairSend" && op != "pairEnd")
        return std::nullopt;
    const std::string person = identity_person(identity);
    const auto *pairing = text_field(frame, "pairing");
    if (!pairing)
        return refusal(std::string(op) + " needs a pairing");

    if (op == "pairOpen") {
        if (!good_pairing_id(*pairing))
            return refusal("a pairing id is \"code\" or 32 lower-case hex digits");
        const std::string key = key_of(person, *pairing);
        if (auto *old = find(person, *pairing, now)) {
            // A new attempt replaces the old one: its new device is sent away, its opener told.
            if (auto peer = old->peer.lock())
                peer->close_with("the pairing was replaced by a new one");
            push_event(push, *old, "ended", "the pairing was replaced by a new one");
            pairings_.erase(key);
        }
        Pairing p;
        p.id = *pairing;
        p.opener = std::string(identity);
        // 16 random bytes give 32 hex digits. The old socket's later left() carries the former
        // attempt and so leaves this pairing alone.
        p.attempt = encoding::hex(crypto::random_bytes(16));
        p.opened = now;
        json::Sorted answer = json::Sorted::object();
        // Copied into the answer before `p` is moved into the map.
        answer["attempt"] = p.attempt;
        pairings_.emplace(key, std::move(p));
        return ok(std::move(answer));
    }

    const auto *attempt = text_field(frame, "attempt");
    if (!attempt)
        return refusal(std::string(op) + " needs an attempt");
    auto *p = find(person, *pairing, now);
    // An unknown or expired pairing, a stale attempt and another identity all get the same answer.
    if (!p || p->attempt != *attempt || p->opener != identity)
        return refusal("no such pairing");

    if (op == "pairSend") {
        const auto *bytes = text_field(frame, "bytes");
        if (!bytes || !encoding::b64_decode(*bytes))
            return refusal("pairSend needs base64 bytes");
        // The pairing does not own the socket, so `joined` can still be true when the peer is
        // already gone.
        auto peer = p->peer.lock();
        if (!p->joined || !peer)
            return refusal("the new device has not joined the pairing");
        json::Sorted msg = json::Sorted::object();
        msg["t"] = "msg";
        msg["bytes"] = *bytes;
        peer->send_frame(json::write(msg));
        return ok();
    }

    // pairEnd
    const auto *reason = text_field(frame, "reason");
    // Only the exact reason "wrong code" is told to the new device; any other or a missing one
    // gives the general text.
    if (auto peer = p->peer.lock())
        peer->close_with(reason && *reason == "wrong code" ? "the code was wrong"
                                                           : "the device in use ended the pairing");
    // Erased at once, so when the socket ends, left() finds nothing and the opener gets no "ended"
    // push.
    pairings_.erase(key_of(person, *pairing));
    return ok();
}

std::optional<std::string> Pairings::join_refusal(std::string_view person, std::string_view pairing,
                                                  Clock::time_point now) {
    auto *p = find(person, pairing, now);
    if (!p)
        return "no such pairing";
    // `joined` is not reset, so one opening admits one new device, even if its socket has since
    // gone.
    if (p->joined)
        return "the pairing is taken by another device";
    return std::nullopt;
}

std::expected<std::string, std::string> Pairings::join(std::string_view person,
                                                       std::string_view pairing,
                                                       std::shared_ptr<PairPeer> peer,
                                                       const PushFn &push, Clock::time_point now) {
    if (auto refused = join_refusal(person, pairing, now))
        return std::unexpected(*refused);
    // Cannot be null: the check above found it with the same `now`.
    auto *p = find(person, pairing, now);
    p->peer = peer;
    p->joined = true;
    push_event(push, *p, "joined", true);
    // The socket hands this attempt back to from_new_device() and left().
    return p->attempt;
}

void Pairings::from_new_device(std::string_view person, std::string_view pairing,
                               std::string_view attempt, const std::string &bytes,
                               const PushFn &push) {
    auto it = pairings_.find(key_of(person, pairing));
    if (it == pairings_.end() || it->second.attempt != attempt)
        return;
    push_event(push, it->second, "bytes", bytes);
}

void Pairings::left(std::string_view person, std::string_view pairing, std::string_view attempt,
                    const PushFn &push) {
    auto it = pairings_.find(key_of(person, pairing));
    // A late call from a socket whose pairing was replaced stops here instead of ending the new
    // one.
    if (it == pairings_.end() || it->second.attempt != attempt)
        return;
    push_event(push, it->second, "ended", "the new device left the pairing");
    pairings_.erase(it);
}

} // namespace relay
