// Taking identities out of a room: removal orders at the relay ("removal") followed by one key
// change that removes them all, a person's every identity at once, and leaving ("leave").
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/rooms/key_changes.h"
#include "core/sync/room_gone.h"

#include <algorithm>

namespace net {

namespace {

// Takes identities out of a room, or this device out of it. Removing has two steps: the relay
// accepts a signed order for each identity, then one key change handed to the store drops them all
// and a sync follows. remove_person gathers a person's identities and hands them to
// remove_identities. leave_room sends only an order and marks the room left once the relay
// accepts. The orders come from signed_removal, and the relay's reason for refusing one goes to
// note_room_gone before it is returned as an error.
constexpr std::string_view no_longer_synced =
    "this room is no longer synced: its owner deleted it, or this device left";

// Identities joined with ", "; "none" for no identity.
std::string joined(std::span<const std::string> identities) {
    if (identities.empty())
        return "none";
    std::string out;
    for (const auto &identity : identities) {
        if (!out.empty())
            out += ", ";
        out += identity;
    }
    return out;
}

// The reason of a reply that carries "err" or "refused" ("err" first); none for an acceptance.
std::optional<std::string> refusal_reason(const Reply &reply) {
    if (reply.err)
        return reply.err;
    return reply.refused;
}

json::Sorted room_body(std::string_view room) {
    json::Sorted body = json::Sorted::object();
    body["room"] = std::string(room);
    return body;
}

} // namespace

// Builds the "order" part of a request: the signed text and its signature in hex. The order names
// the person behind me, not the single identity, and carries the current time.
Result<json::Sorted> signed_removal(store::Store &store, std::string_view me,
                                    removal_order::Kind kind, std::optional<std::string> room,
                                    std::optional<std::string> identity) {
    auto person = person_of(me);
    if (!person)
        return std::unexpected(person.error());
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    removal_order::Order order{kind, std::string(*person), std::move(room), std::move(identity),
                               *now};
    auto sealed = store.sign_removal(order);
    if (!sealed)
        return std::unexpected(Error::store(sealed.error()));
    json::Sorted out = json::Sorted::object();
    out["text"] = sealed->text;
    out["sig"] = hex(sealed->sig);
    return out;
}

Result<void> Client::remove_identities(std::string_view room,
                                       const std::vector<std::string> &identities) {
    if (auto r = refuse_agent_change("remove anyone from a room"); !r)
        return r;
    auto gone = stored_gone_text(store_, room);
    if (!gone)
        return std::unexpected(gone.error());
    if (*gone)
        return std::unexpected(Error::refused(std::string(no_longer_synced)));
    auto members = store_.members(room);
    if (!members)
        return std::unexpected(Error::store(members.error()));
    std::vector<std::string> kept;
    // Identities not in the room and repeats are dropped: a, x, a, b with members a and b leaves
    // a, b. If nobody is left, the call succeeds without asking the relay.
    for (const auto &identity : identities)
        if (std::ranges::find(*members, identity) != members->end() &&
            std::ranges::find(kept, identity) == kept.end())
            kept.push_back(identity);
    if (kept.empty())
        return {};

    auto me = identity();
    if (!me)
        return std::unexpected(me.error());
    // All orders have to be accepted before the key change is made; the first refusal or failure
    // returns without it.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        json::Sorted body = room_body(room);
        body["identity"] = kept[i];
        auto order =
            signed_removal(store_, *me, removal_order::Kind::remove, std::string(room), kept[i]);
        if (!order)
            return std::unexpected(order.error());
        body["order"] = std::move(*order);
        auto reply = request("removal", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        auto reason = refusal_reason(*reply);
        if (!reason)
            continue;
        if (auto r = note_room_gone(room, *reason); !r)
            return r;
        const std::span<const std::string> all(kept);
        // With a, b, c and a refusal at b, the text says "ordered: a; not ordered: b, c". A
        // refusal at the first identity gives "ordered: none". Orders already accepted are not
        // taken back here.
        return std::unexpected(Error::refused(
            "the removal of " + kept[i] + " could not be ordered: " + *reason + " (ordered: " +
            joined(all.first(i)) + "; not ordered: " + joined(all.subspan(i)) + ")"));
    }

    // The id ties the change to its result: after the sync it is looked for among the failed
    // posts, so that another change's failure is not returned as this one's.
    const std::string id = message::new_id();
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    // One change carries the whole of kept, however many identities go.
    if (auto r = store_.send_change(room, id, {}, kept, *now); !r)
        return std::unexpected(Error::store(r.error()));
    auto synced = sync_room(room);
    if (!synced)
        return std::unexpected(synced.error());
    for (const auto &[local, reason] : synced->failed_post_reasons)
        if (local == id)
            return std::unexpected(Error::refused(reason));
    return {};
}

Result<void> Client::remove_person(std::string_view room, std::string_view person) {
    auto gone = stored_gone_text(store_, room);
    if (!gone)
        return std::unexpected(gone.error());
    if (*gone)
        return std::unexpected(Error::refused(std::string(no_longer_synced)));
    auto roles = store_.roles(room);
    if (!roles)
        return std::unexpected(Error::store(roles.error()));
    // A room whose roles name no owner is treated as a private chat, where the other person cannot
    // be removed. Without stored roles this test is skipped.
    if (*roles && (*roles)->owner.empty()) {
        auto me = identity();
        if (!me)
            return std::unexpected(me.error());
        auto own = person_of(*me);
        if (!own)
            return std::unexpected(own.error());
        if ((*roles)->other_person(*own) == std::optional<std::string>(person))
            return std::unexpected(
                Error::refused("nobody removes the other person in a private chat"));
    }
    auto members = store_.members(room);
    if (!members)
        return std::unexpected(Error::store(members.error()));
    std::vector<std::string> theirs;
    for (const auto &member : *members) {
        auto who = person_of(member);
        // One member whose person cannot be read stops the whole removal, so no identity is
        // silently left out of the list.
        if (!who)
            return std::unexpected(who.error());
        if (*who == person)
            theirs.push_back(member);
    }
    // An empty list is fine: remove_identities then returns success with nothing sent. It also
    // makes the agent check, which this method leaves to it.
    return remove_identities(room, theirs);
}

Result<void> Client::leave_room(std::string_view room) {
    auto me = identity();
    if (!me)
        return std::unexpected(me.error());
    auto order =
        signed_removal(store_, *me, removal_order::Kind::leave, std::string(room), std::nullopt);
    if (!order)
        return std::unexpected(order.error());
    json::Sorted body = room_body(room);
    body["order"] = std::move(*order);
    auto reply = request("leave", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    if (auto reason = refusal_reason(*reply)) {
        if (auto r = note_room_gone(room, *reason); !r)
            return r;
        return std::unexpected(Error::refused(*reason));
    }
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    // Marked only after the relay has accepted the order; a refused or failed request returns
    // before this point.
    if (auto r = store_.mark_left(room, *now); !r)
        return std::unexpected(Error::store(r.error()));
    return {};
}

} // namespace net
