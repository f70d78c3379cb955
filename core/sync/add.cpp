// Adding people and devices to a room (net::Client::add, add_devices, add_person): directory
// look-ups with the account key pinned at first sight, one checked key package per identity and
// one key change that adds them all, sent and settled by a sync of the room.
#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/agent.h"
#include "core/records/message.h"
#include "core/records/vouch.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/room_check.h"

#include <algorithm>

namespace net {

namespace {

json::Sorted identity_body(std::string_view identity) {
    json::Sorted body = json::Sorted::object();
    body["identity"] = std::string(identity);
    return body;
}

// "lookup" for the identity, checked against the person's pinned account key, the vouch and the
// nickname; on success the person is pinned and the identity's key vouched for.
Result<void> look_up_and_trust(Client &c, std::string_view identity) {
    auto person = person_of(identity);
    if (!person)
        return std::unexpected(person.error());
    const std::string who(*person);
    auto reply = c.request("lookup", identity_body(identity));
    if (!reply)
        return std::unexpected(reply.error());
    // A failed request returned its own error above; here the directory did answer, but with a
    // refusal, whose text is passed on.
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(Error::refused("the directory does not hold " +
                                              std::string(identity) + ": " + ok.error().text()));
    auto entry = directory_keys(**ok);
    if (!entry)
        return std::unexpected(Error::protocol("the directory answer for " + std::string(identity) +
                                               " is missing a key"));
    store::Store &st = c.store();
    auto pinned = st.person_account_key(who);
    if (!pinned)
        return std::unexpected(Error::store(pinned.error()));
    auto trusted = account_key_to_trust(*pinned, entry->account_key, who);
    if (!trusted) {
        // Only a person who was already pinned can have changed keys, so a first sight leaves no
        // record. The record is written before the refusal is returned, and the old pin stays in
        // place.
        if (*pinned) {
            auto now = now_ms();
            if (!now)
                return std::unexpected(now.error());
            if (auto r = st.record_key_change(who, **pinned, entry->account_key, *now); !r)
                return std::unexpected(Error::store(r.error()));
        }
        return std::unexpected(Error::refused(trusted.error()));
    }
    // Checked with the key chosen by account_key_to_trust, so the vouch ties this device's
    // signature key to the person's account key.
    if (!vouch::verify_for(identity, *trusted, entry->signature_key, entry->vouch))
        return std::unexpected(Error::refused("the vouch for " + std::string(identity) +
                                              " does not check out with " + who +
                                              "'s account key"));
    auto nickname = st.person_nickname(who);
    if (!nickname)
        return std::unexpected(Error::store(nickname.error()));
    if (auto fits = nickname_to_trust(*nickname, entry->nickname); !fits)
        return std::unexpected(Error::refused(fits.error()));
    // Pinning waits until the account key, the vouch and the nickname have all passed, so an
    // answer refused on any of them pins nothing.
    if (auto r = st.pin_person_key(who, *trusted, entry->nickname); !r)
        return std::unexpected(Error::store(r.error()));
    // take_key_package looks the identity up in this map, so this entry must exist before a
    // package is taken.
    c.vouched_keys()[std::string(identity)] = entry->signature_key;
    return {};
}

// One key package for the identity, checked against the key vouched for it.
Result<Bytes> take_key_package(Client &c, std::string_view identity) {
    auto reply = c.request("takeKeyPackage", identity_body(identity));
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    auto bytes = frame_bytes(**ok, "bytes");
    if (!bytes)
        return std::unexpected(bytes.error());
    // The caller fills the map first: add through look_up_and_trust, add_devices from its device
    // list. Without an entry there is nothing to check the package against, so it is not used.
    auto key = c.vouched_keys().find(std::string(identity));
    if (key == c.vouched_keys().end())
        return std::unexpected(
            Error::protocol("no vouched signature key for " + std::string(identity)));
    if (auto checked = room_check::check_key_package(*bytes, identity, key->second); !checked)
        return std::unexpected(Error::refused(checked.error()));
    return std::move(*bytes);
}

// Queues the change that adds the packages, syncs the room and reads the change's fate from the
// sync's report; then repeats the room's name and profiles for the newcomers.
Result<void> queue_and_settle(Client &c, std::string_view room, const std::vector<Bytes> &packages,
                              bool newcomers) {
    // The id is made here so that this change can be told apart from others in the sync's report.
    const std::string id = message::new_id();
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    // The change goes into the store first, and the sync below sends it. If that sync fails as a
    // whole, its error is returned and the change's fate is not read.
    if (auto r = c.store().send_change(room, id, packages, {}, *now); !r)
        return std::unexpected(Error::store(r.error()));
    auto synced = c.sync_room(room);
    if (!synced)
        return std::unexpected(synced.error());
    // The report tells of two bad ends: a failed post, which carries its reason, and a dropped
    // change, which has none and gets a fixed text. An id found in neither list counts as added.
    for (const auto &[local, reason] : synced->failed_post_reasons)
        if (local == id)
            return std::unexpected(Error::refused(reason));
    if (std::ranges::find(synced->dropped_changes, id) != synced->dropped_changes.end())
        return std::unexpected(
            Error::refused("another member changed the room at the same moment; try again"));
    // Reached only once the change has neither failed nor been dropped, so nothing is repeated for
    // people who did not get in.
    if (newcomers) {
        c.send_room_name_after_add(room);
        c.send_profiles_after_add(room);
    }
    return {};
}

} // namespace

// Packages for all identities are gathered before anything is queued, so one failure adds nobody.
// An empty list still queues a change without packages and syncs the room, but repeats no name or
// profiles.
Result<void> Client::add(std::string_view room, const std::vector<std::string> &identities) {
    if (auto r = refuse_agent_change("add anyone to a room"); !r)
        return r;
    std::vector<Bytes> packages;
    for (const auto &identity : identities) {
        // An identity already in the map skips the look-up, and with it the pin and nickname
        // checks; its key package is still fetched and checked.
        if (!vouched_keys_.contains(identity))
            if (auto r = look_up_and_trust(*this, identity); !r)
                return r;
        auto package = take_key_package(*this, identity);
        if (!package)
            return std::unexpected(package.error());
        packages.push_back(std::move(*package));
    }
    return queue_and_settle(*this, room, packages, !identities.empty());
}

// Returns the identities it added, sorted, or an empty list when there was nobody new. The
// signature keys are taken from `devices` as they are, without look_up_and_trust, so the caller
// must have checked them; add_person gets its list from checked_person_devices.
Result<std::vector<std::string>> Client::add_devices(std::string_view room,
                                                     const std::vector<DirectoryDevice> &devices) {
    auto members = store_.members(room);
    if (!members)
        return std::unexpected(Error::store(members.error()));
    std::vector<std::string> kept;
    for (const auto &d : devices) {
        // Skips members and repeats: with a in the room, the devices a, b, b leave only b, so one
        // package is taken for each newcomer.
        if (std::ranges::find(*members, d.identity) != members->end() ||
            std::ranges::find(kept, d.identity) != kept.end())
            continue;
        // Replaces any earlier entry, so the package taken below is checked against the key in
        // this list.
        vouched_keys_[d.identity] = d.signature_key;
        kept.push_back(d.identity);
    }
    // Leaves before the queueing, so a room that already has everyone gets no empty change and no
    // sync.
    if (kept.empty())
        return kept;
    std::vector<Bytes> packages;
    for (const auto &identity : kept) {
        auto package = take_key_package(*this, identity);
        if (!package)
            return std::unexpected(package.error());
        packages.push_back(std::move(*package));
    }
    if (auto r = queue_and_settle(*this, room, packages, true); !r)
        return std::unexpected(r.error());
    // The packages are already sent, so the sorting touches only the list returned.
    std::ranges::sort(kept);
    return kept;
}

Result<std::vector<std::string>> Client::add_person(std::string_view room, std::string_view name) {
    if (auto r = refuse_agent_change("add anyone to a room"); !r)
        return std::unexpected(r.error());
    auto reply = request("personDevices", person_frame(name));
    if (!reply)
        return std::unexpected(reply.error());
    auto checked = checked_person_devices(name, *reply);
    if (!checked)
        return std::unexpected(checked.error());
    // A person's agents join only when their owner brings them.
    std::erase_if(checked->devices, [](const DirectoryDevice &d) {
        // Only identities that parse as an agent's are removed; one that does not parse stays in
        // the list.
        auto parsed = agent::parse_identity(d.identity);
        return parsed && std::holds_alternative<agent::AgentIdentity>(*parsed);
    });
    // If the person has only agents, the list is empty by now and add_devices returns an empty
    // result without a change.
    return add_devices(room, checked->devices);
}

} // namespace net
