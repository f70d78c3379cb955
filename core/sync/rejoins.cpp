// Taking back devices that asked to rejoin a room (net::Client::join_rejoins), checked as
// strictly as a fresh add against the person's pinned account key.
#include "core/sync/rejoins.h"

#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/vouch.h"
#include "core/rooms/repair.h"
#include "core/sync/room_gone.h"

#include <algorithm>

namespace net {

namespace {

// Decides whether a device that asked to come back may be added to a room again, and adds it.
// join_rejoins goes through the relay's list and passes over identities that need nothing or
// cannot be served now. For the others check_rejoin_identity fetches the directory's keys and has
// rejoin_check compare them with the account key pinned here. A reason against one identity goes
// into the report and the loop moves on. rejoin_answer serves the other side, a device reading the
// reply to its own request.
std::string person_part(std::string_view identity) {
    return std::string(identity.substr(0, identity.find('/')));
}

// A refusal of the add: the relay's or the store's.
bool refusal(const Error &e) {
    if (e.kind() == Error::Kind::Refused)
        return true;
    // The store's refusals arrive wrapped in an Error, so the store error inside is looked at as
    // well.
    const auto *s = e.store_error();
    return s && s->kind() == store::StoreError::Kind::Refused;
}

} // namespace

std::optional<std::string> rejoin_check(std::span<const std::uint8_t> pinned,
                                        std::span<const std::uint8_t> answered_account,
                                        std::span<const std::uint8_t> answered_signature,
                                        std::span<const std::uint8_t> answered_vouch,
                                        std::string_view identity) {
    // The part before the first slash: "ann/phone" gives "ann", and an identity without a slash is
    // taken whole.
    const std::string person = person_part(identity);
    if (!std::ranges::equal(pinned, answered_account))
        return person + "'s account key changed; not trusted";
    // Reached only with equal account keys. The vouch is verified under the pinned one, which ties
    // the answered signature key to this identity.
    if (!vouch::verify_for(identity, pinned, answered_signature, answered_vouch))
        return "the vouch for " + std::string(identity) + " does not check out with " + person +
               "'s account key";
    return std::nullopt;
}

Result<std::optional<std::string>> rejoin_answer(std::string_view room,
                                                 const std::optional<std::string> &err) {
    if (!err)
        return std::nullopt;
    // Compared whole: only these two texts come back as a value, and others become a Refused
    // error.
    if (*err == "the room is not open" || *err == "not a member of this room")
        return *err;
    return std::unexpected(
        Error::refused("the room refused the rejoin for " + std::string(room) + ": " + *err));
}

// None means the identity may be added, a text is the reason not to, and an error means the check
// could not be finished. join_rejoins puts the last two into the report alike.
Result<std::optional<std::string>> Client::check_rejoin_identity(std::string_view identity) {
    auto person = person_of(identity);
    if (!person)
        return std::unexpected(person.error());
    const std::string who(*person);
    auto pinned = store_.person_account_key(who);
    if (!pinned)
        return std::unexpected(Error::store(pinned.error()));
    // A rejoin does not pin a first key: without an earlier one there is nothing to compare the
    // directory's answer with.
    if (!*pinned)
        return who + "'s account key is not pinned on this device; not adding a rejoin";
    json::Sorted body = json::Sorted::object();
    body["identity"] = std::string(identity);
    auto reply = request("lookup", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return "the directory does not hold " + std::string(identity) + ": " + ok.error().text();
    auto entry = directory_keys(**ok);
    if (!entry)
        return "the directory answer for " + std::string(identity) + " is missing a key";
    if (auto reason = rejoin_check(**pinned, entry->account_key, entry->signature_key, entry->vouch,
                                   identity)) {
        // rejoin_check also fails on a bad vouch; only a differing account key is recorded as a
        // key change.
        if (**pinned != entry->account_key) {
            auto now = now_ms();
            if (!now)
                return std::unexpected(now.error());
            if (auto r = store_.record_key_change(who, **pinned, entry->account_key, *now); !r)
                return std::unexpected(Error::store(r.error()));
        }
        return reason;
    }
    auto nickname = store_.person_nickname(who);
    if (!nickname)
        return std::unexpected(Error::store(nickname.error()));
    if (auto fits = nickname_to_trust(*nickname, entry->nickname); !fits)
        return fits.error();
    if (auto r = store_.pin_person_key(who, **pinned, entry->nickname); !r)
        return std::unexpected(Error::store(r.error()));
    // Replaces any key held before, so that the check in with_vouches compares the member with the
    // key just verified.
    vouched_keys_[std::string(identity)] = entry->signature_key;
    return std::nullopt;
}

Result<void> Client::join_rejoins(std::string_view room, const std::vector<std::string> &identities,
                                  SyncReport &report) {
    if (auto r = refuse_agent_change("act on a rejoin"); !r)
        return r;
    const std::string room_id(room);
    for (const auto &identity : identities) {
        auto me = this->identity();
        if (!me)
            return std::unexpected(me.error());
        if (identity == *me)
            continue;
        // Noted before the checks below. A pair already in done_actions_ is passed over, which
        // also covers duplicates within one list.
        if (!done_actions_.emplace(room_id, identity).second)
            continue;
        // The store is asked anew for each identity, because an add earlier in this loop can have
        // changed the room.
        auto rooms = store_.rooms();
        if (!rooms)
            return std::unexpected(Error::store(rooms.error()));
        if (std::ranges::find(*rooms, room_id) == rooms->end())
            continue;
        auto gone = stored_gone_text(store_, room);
        if (!gone)
            return std::unexpected(gone.error());
        if (*gone)
            continue;
        auto rejoin = store_.must_rejoin(room);
        if (!rejoin)
            return std::unexpected(Error::store(rejoin.error()));
        auto repair = store_.waiting_repair(room);
        if (!repair)
            return std::unexpected(Error::store(repair.error()));
        // A device that must itself rejoin, or that waits for a repair, adds nobody.
        if (*rejoin || repair->has_value())
            continue;
        auto member = store_.room_has_member(room, identity);
        if (!member)
            return std::unexpected(Error::store(member.error()));
        if (*member)
            continue;
        // A change already waiting would refuse the add after its key package was taken; the
        // relay lists the rejoin again in later reads.
        auto waits = store_.change_waits(room);
        if (!waits)
            return std::unexpected(Error::store(waits.error()));
        if (*waits)
            continue;
        auto checked = check_rejoin_identity(identity);
        if (!checked) {
            report.rejoins_refused.push_back({room_id, identity, checked.error().message()});
            continue;
        }
        if (*checked) {
            report.rejoins_refused.push_back({room_id, identity, **checked});
            continue;
        }
        if (auto r = add(room, {identity}); !r) {
            // A refused add concerns this identity alone and is reported. Other errors end the
            // loop and leave the identities after it untried.
            if (!refusal(r.error()))
                return r;
            report.rejoins_refused.push_back({room_id, identity, r.error().message()});
        }
    }
    return {};
}

} // namespace net
