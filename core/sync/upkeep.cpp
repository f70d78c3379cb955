// Membership work that read answers ask of any member's device: carrying removals, re-adding
// stranded members, and looking up members whose keys nobody vouched for yet.
#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/records/role_record.h"
#include "core/records/vouch.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/repair.h"
#include "core/rooms/room_check.h"

#include <algorithm>

namespace net {

namespace {

// Held, neither deleted nor left, not waiting to rejoin or for a repair: a room to change.
Result<bool> changeable(store::Store &st, std::string_view room) {
    // An error means that the store could not be read; false is a proper answer, on which the
    // callers quietly leave the room alone.
    auto rooms = st.rooms();
    if (!rooms)
        return std::unexpected(Error::store(rooms.error()));
    // Looked up first, so the questions below are put only for a room that the store holds.
    if (std::ranges::find(*rooms, room) == rooms->end())
        return false;
    for (auto test :
         {&store::Store::room_deleted, &store::Store::room_left, &store::Store::must_rejoin}) {
        // The three tests share one signature, so a single loop of member pointers serves them
        // all; the first yes settles the matter.
        auto r = (st.*test)(room);
        if (!r)
            return std::unexpected(Error::store(r.error()));
        if (*r)
            return false;
    }
    auto repair = st.waiting_repair(room);
    if (!repair)
        return std::unexpected(Error::store(repair.error()));
    return !repair->has_value();
}

} // namespace

// The result has two layers. An error means the check itself could not be made, an empty optional
// means the removal is backed by an order, and a text says why it is not. One good order is
// enough: an order that fails only sets the reason and the search goes on, so the text returned is
// that of the last order tried for this identity.
Result<std::optional<std::string>>
Client::removal_evidence(std::string_view room, std::string_view identity,
                         const std::vector<std::pair<std::string, removal_order::Signed>> &orders) {
    std::optional<std::string> why = "no signed order came with it";
    for (const auto &[listed, order] : orders) {
        if (listed != identity)
            continue;
        auto read = removal_order::read(order.text);
        if (!read) {
            why = read.error();
            continue;
        }
        // An order read without trouble may still be about another room or identity; names then
        // gives the reason.
        if (auto off = removal_order::names(*read, room, identity)) {
            why = *off;
            continue;
        }
        // The key comes from this device's own store, not from what arrived with the order.
        // Without a known key the signature cannot be checked, so the order does not count.
        auto key = store_.person_account_key(read->by);
        if (!key)
            return std::unexpected(Error::store(key.error()));
        if (!*key) {
            why = "the account key of its signer " + read->by + " is not known here";
            continue;
        }
        // Up to here the signer is only what the text claims. The rights below rest on read->by,
        // so this check has to come before them.
        if (!removal_order::verify(**key, order)) {
            why = "its signature does not check out";
            continue;
        }
        auto whose = person_of(identity);
        if (!whose)
            return std::unexpected(whose.error());
        // No role is needed when the order is of another kind than remove, or when the signer is
        // the very person the identity belongs to, as when somebody takes off a device of their
        // own.
        if (read->kind != removal_order::Kind::remove || read->by == *whose)
            return std::nullopt;
        auto roles = store_.roles(room);
        if (!roles)
            return std::unexpected(Error::store(roles.error()));
        // Without roles, or with no owner in them, the room counts as a private chat, where a
        // person can have only their own identities removed.
        if (!*roles || (*roles)->owner.empty()) {
            why = "nobody removes the other person in a private chat";
            continue;
        }
        const store::Roles &r = **roles;
        if (read->by == r.owner)
            return std::nullopt;
        // An admin may remove anybody but the owner. The test is on the person, so it covers each
        // of the owner's devices.
        if (std::ranges::find(r.admins, read->by) != r.admins.end() && *whose != r.owner)
            return std::nullopt;
        why = "its signer " + read->by + " may not remove " + std::string(identity);
    }
    return why;
}

// Keeps the listed identities that an order backs, in their order. A failed check ends the whole
// call, while a removal without backing is only left out and reported.
Result<std::vector<std::string>>
Client::checked_removals(std::string_view room, const std::vector<std::string> &listed,
                         const std::vector<std::pair<std::string, removal_order::Signed>> &orders,
                         SyncReport &report) {
    std::vector<std::string> out;
    for (const auto &identity : listed) {
        auto why = removal_evidence(room, identity, orders);
        if (!why)
            return std::unexpected(why.error());
        if (!*why) {
            out.push_back(identity);
            continue;
        }
        // emplace says whether the pair is new to the set, so a removal that the relay keeps
        // listing is reported once for its room and identity, not at each call.
        if (removals_noted_.emplace(std::string(room), identity).second)
            report.removals_refused.push_back({std::string(room), identity, std::move(**why)});
    }
    return out;
}

// True means one thing only: this device is itself among the backed removals. False covers the
// rest, from nothing to do to a removal just sent, so a caller learns of a sent one from the
// report.
Result<bool>
Client::carry_removals(std::string_view room, const std::vector<std::string> &listed_by_relay,
                       const std::vector<std::pair<std::string, removal_order::Signed>> &orders,
                       SyncReport &report) {
    if (auto r = refuse_agent_change("carry a removal"); !r)
        return std::unexpected(r.error());
    if (listed_by_relay.empty())
        return false;
    auto checked = checked_removals(room, listed_by_relay, orders, report);
    if (!checked)
        return std::unexpected(checked.error());
    const std::vector<std::string> &listed = *checked;
    if (listed.empty())
        return false;
    auto me = identity();
    if (!me)
        return std::unexpected(me.error());
    // Looked for in the checked list, not in the relay's, so a listing without a valid order does
    // not make this device count as removed. It sends no change about itself.
    if (std::ranges::find(listed, *me) != listed.end())
        return true;
    auto can = changeable(store_, room);
    if (!can)
        return std::unexpected(can.error());
    if (!*can)
        return false;
    auto members = store_.members(room);
    if (!members)
        return std::unexpected(Error::store(members.error()));
    auto waits = store_.change_waits(room);
    if (!waits)
        return std::unexpected(Error::store(waits.error()));
    // Another change is still waiting in this room. Leaving before any pair is marked as done
    // keeps these removals open for a later call.
    if (*waits)
        return false;
    const std::string room_id(room);
    std::vector<std::string> kept;
    for (const auto &identity : listed) {
        // Already gone from the room, perhaps because another device carried the removal.
        if (std::ranges::find(*members, identity) == members->end())
            continue;
        // An identity listed twice goes into the change once: the second emplace finds the pair
        // there.
        if (!removals_done_.emplace(room_id, identity).second)
            continue;
        if (rooms_with_removal_.contains(room_id))
            continue;
        kept.push_back(identity);
    }
    if (kept.empty())
        return false;
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    // One change takes out all the kept identities together; the empty list says that nobody is
    // added.
    if (auto r = store_.send_change(room, message::new_id(), {}, kept, *now); !r)
        return std::unexpected(Error::store(r.error()));
    // Noted once the store has taken the change and before the outbox is sent, so a failed sending
    // still leaves the room marked and the report filled.
    rooms_with_removal_.insert(room_id);
    for (const auto &identity : kept)
        report.removals_carried.emplace_back(room_id, identity);
    if (auto r = send_outbox(room, report); !r)
        return std::unexpected(r.error());
    return false;
}

// Sends at most one re-add per call, as a change that removes the member and adds it again from a
// new key package. Identities that are refused go into the report and the next one is tried.
Result<void> Client::readd_stranded(std::string_view room, const std::vector<std::string> &listed,
                                    SyncReport &report) {
    if (auto r = refuse_agent_change("re-add a stranded member"); !r)
        return r;
    if (listed.empty())
        return {};
    auto can = changeable(store_, room);
    if (!can)
        return std::unexpected(can.error());
    const std::string room_id(room);
    // A room found in rooms_with_readd_ has had its re-add, so a second one is not started while
    // the entry is there.
    if (!*can || rooms_with_readd_.contains(room_id))
        return {};
    auto waits = store_.change_waits(room);
    if (!waits)
        return std::unexpected(Error::store(waits.error()));
    if (*waits)
        return {};
    auto me = identity();
    if (!me)
        return std::unexpected(me.error());
    auto members = store_.members(room);
    if (!members)
        return std::unexpected(Error::store(members.error()));
    for (const auto &identity : listed) {
        // This device cannot re-add itself, and somebody who is no longer a member is not stranded
        // but out; adding them here would bring them back.
        if (identity == *me || std::ranges::find(*members, identity) == members->end())
            continue;
        // Marked before the checks, so a refused identity is not looked up and reported again at
        // each call.
        if (!readds_done_.emplace(room_id, identity).second)
            continue;
        // Here an error and a stated reason lead to the same end, an entry in the report, and do
        // not stop the others in the list.
        auto checked = check_rejoin_identity(identity);
        if (!checked) {
            report.stranded_refused.push_back({room_id, identity, checked.error().message()});
            continue;
        }
        if (*checked) {
            report.stranded_refused.push_back({room_id, identity, **checked});
            continue;
        }
        json::Sorted body = json::Sorted::object();
        body["identity"] = identity;
        auto reply = request("takeKeyPackage", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        auto ok = reply->ok();
        if (!ok)
            return std::unexpected(ok.error());
        auto package = frame_bytes(**ok, "bytes");
        if (!package)
            return std::unexpected(package.error());
        // Searched with find, since operator[] would put an empty key into the map for an unknown
        // identity. Without a vouched key the package below could not be checked, so the call
        // ends.
        auto key = vouched_keys_.find(identity);
        if (key == vouched_keys_.end())
            return std::unexpected(Error::protocol("no vouched signature key for " + identity));
        // Ties the relay's package to the identity and to the key vouched for it. Without this,
        // whatever package the relay answered would be added under this name.
        if (auto fits = room_check::check_key_package(*package, identity, key->second); !fits)
            return std::unexpected(Error::refused(fits.error()));
        auto now = now_ms();
        if (!now)
            return std::unexpected(now.error());
        // The same identity is both added and removed, so the old membership gives way to the new
        // one in a single change and the room does not pass through a state without the member.
        const std::vector<Bytes> packages{std::move(*package)};
        const std::vector<std::string> removed{identity};
        if (auto r = store_.send_change(room, message::new_id(), packages, removed, *now); !r)
            return std::unexpected(Error::store(r.error()));
        rooms_with_readd_.insert(room_id);
        report.stranded_readded.emplace_back(room_id, identity);
        // Leaves after the first re-add. With b and c listed, b is sent and c is not even marked
        // as done.
        return send_outbox(room, report);
    }
    return {};
}

// Returns how many members got a key into vouched_keys_. A member that fails a check is skipped
// without an error, so a count below the number asked for means that some are still not vouched
// for.
Result<std::size_t> Client::look_up_missing(const std::vector<room_check::Added> &members) {
    std::size_t noted = 0;
    std::set<std::string> handled;
    for (const auto &member : members) {
        // An identity that is listed more than once is looked up once.
        if (!handled.insert(member.identity).second)
            continue;
        json::Sorted body = json::Sorted::object();
        body["identity"] = member.identity;
        auto reply = request("lookup", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        // A refusal by the relay concerns this member alone, so the others are still tried; a
        // missing reply, above, ends the call.
        if (reply->err)
            continue;
        auto entry = directory_keys(reply->ok_value);
        if (!entry)
            return std::unexpected(Error::protocol("the directory answer for " + member.identity +
                                                   " is missing a key"));
        // The vouch covers the key in the directory. If the member uses another key in the room,
        // that vouch says nothing about it.
        if (entry->signature_key != member.signature_key)
            continue;
        auto person = person_of(member.identity);
        if (!person)
            return std::unexpected(person.error());
        const std::string who(*person);
        const std::string fingerprint = role_record::account_fingerprint(entry->account_key);
        auto stated = store_.newcomer_stated_fingerprints(who);
        if (!stated)
            return std::unexpected(Error::store(stated.error()));
        bool differs = false;
        // Runs through all the stated fingerprints instead of stopping at the first that differs,
        // so each room concerned is marked. If rooms one and two differ and three agrees, one and
        // two are marked and the member is skipped.
        for (const auto &[stated_room, stated_fingerprint] : *stated) {
            if (stated_fingerprint == fingerprint)
                continue;
            differs = true;
            if (auto r = store_.mark_role_mismatch(stated_room); !r)
                return std::unexpected(Error::store(r.error()));
        }
        if (differs)
            continue;
        auto pinned = store_.person_account_key(who);
        if (!pinned)
            return std::unexpected(Error::store(pinned.error()));
        auto nickname = store_.person_nickname(who);
        if (!nickname)
            return std::unexpected(Error::store(nickname.error()));
        // Either no account key is pinned for this person yet or the directory still gives the
        // pinned one; a different key takes the other branch.
        if (!*pinned || **pinned == entry->account_key) {
            auto trusted = account_key_to_trust(*pinned, entry->account_key, who);
            if (!trusted ||
                !vouch::verify_for(member.identity, *trusted, entry->signature_key, entry->vouch))
                continue;
            // Has to come before the pin, which stores the nickname together with the key.
            if (!nickname_to_trust(*nickname, entry->nickname))
                continue;
            if (auto r = store_.pin_person_key(who, *trusted, entry->nickname); !r)
                return std::unexpected(Error::store(r.error()));
        } else {
            // The account key has changed. The change is recorded before the vouch is checked, so
            // it is on record even if the member is then skipped, and the pin is not replaced
            // here.
            auto now = now_ms();
            if (!now)
                return std::unexpected(now.error());
            if (auto r = store_.record_key_change(who, **pinned, entry->account_key, *now); !r)
                return std::unexpected(Error::store(r.error()));
            if (!vouch::verify_for(member.identity, entry->account_key, entry->signature_key,
                                   entry->vouch))
                continue;
            if (!nickname_to_trust(*nickname, entry->nickname))
                continue;
            // The device is vouched for, but by an account key that differs from the pinned one,
            // so it is noted as unaccepted. It still counts as looked up below.
            if (auto r = store_.mark_unaccepted_device(member.identity, who, entry->account_key);
                !r)
                return std::unexpected(Error::store(r.error()));
        }
        // Both branches end here, after the vouch and the nickname have passed. readd_stranded
        // reads this map when it checks a key package.
        vouched_keys_[member.identity] = entry->signature_key;
        ++noted;
    }
    return noted;
}

} // namespace net
