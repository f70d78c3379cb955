// Private chats: a room of exactly two people, made on this device, opened at the relay with
// "openPrivate" under its first role record, then joined by the other person's devices.
#include "core/net/directory.h"
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/agent.h"
#include "core/records/message.h"

#include <algorithm>

namespace net {

// Looks the person up in the directory, then either takes up an unfinished start with them or
// creates a new room, and hands both cases to send_private_start. Returns the room id once the
// start is finished.
Result<std::string> Client::open_private(std::string_view person, std::string_view via) {
    if (auto r = refuse_agent_change("open a private chat"); !r)
        return std::unexpected(r.error());
    auto reply = request("personDevices", person_frame(person));
    if (!reply)
        return std::unexpected(reply.error());
    auto checked = checked_person_devices(person, *reply);
    if (!checked)
        return std::unexpected(checked.error());
    auto me = identity();
    if (!me)
        return std::unexpected(me.error());
    auto own = person_of(*me);
    if (!own)
        return std::unexpected(own.error());
    const std::string own_person(*own);
    // Compares the id from the directory answer, not the text the caller passed in.
    if (checked->person == own_person)
        return std::unexpected(Error::refused("you cannot start a private chat with yourself"));

    // A start that broke off earlier goes on in its own room, so trying again does not make a
    // second room for the same two people. Its group info is exported anew, and the shared-room
    // test below is not repeated.
    auto unfinished = store_.unfinished_private_start(own_person, checked->person);
    if (!unfinished)
        return std::unexpected(Error::store(unfinished.error()));
    std::string room;
    Bytes info;
    if (*unfinished) {
        room = **unfinished;
        auto exported = store_.group_info(room);
        if (!exported)
            return std::unexpected(Error::store(exported.error()));
        info = std::move(*exported);
    } else {
        room = message::new_id();
        auto members = store_.members(via);
        if (!members)
            return std::unexpected(Error::store(members.error()));
        // One device of the person in the "via" room is enough. An identity that cannot be read
        // counts as no match and does not end the search.
        const bool shared = std::ranges::any_of(*members, [&](const std::string &m) {
            auto who = person_of(m);
            return who && *who == checked->person;
        });
        if (!shared)
            return std::unexpected(
                Error::refused("you can start a private chat only with someone you share a room "
                               "with"));
        // Comes after the checks, so a refusal above leaves no new room in the store.
        auto made = store_.create_private_room(room, own_person, checked->person);
        if (!made)
            return std::unexpected(Error::store(made.error()));
        info = std::move(*made);
    }
    if (auto r = send_private_start(room, info, checked->person, via, checked->devices); !r)
        return std::unexpected(r.error());
    return room;
}

// Signs the first role record, opens the room at the relay, brings in the other person's devices
// and then marks the start finished. That mark comes last, so an error at an earlier step does not
// record the start as complete.
Result<void> Client::send_private_start(std::string_view room,
                                        std::span<const std::uint8_t> group_info,
                                        std::string_view with, std::string_view via,
                                        const std::vector<DirectoryDevice> &devices) {
    auto me = identity();
    if (!me)
        return std::unexpected(me.error());
    auto own = person_of(*me);
    if (!own)
        return std::unexpected(own.error());
    role_record::PrivateRecord first;
    first.room = std::string(room);
    first.people = {std::string(*own), std::string(with)};
    // Sorting makes the list the same whichever of the two starts the chat: "bob" and "alice"
    // become "alice", "bob".
    std::ranges::sort(first.people);
    first.by = std::string(*own);
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    first.at = *now;
    auto signed_record = store_.sign_role_record(role_record::Record{first});
    if (!signed_record)
        return std::unexpected(Error::store(signed_record.error()));

    // The signed text travels as a string, exactly as it was signed. Rebuilding it from the
    // record's fields could change its bytes, and the signature would no longer match.
    json::Sorted record = json::Sorted::object();
    record["record"] = signed_record->text;
    record["sig"] = signed_record->sig;
    json::Sorted body = json::Sorted::object();
    body["room"] = std::string(room);
    body["groupInfo"] = b64(group_info);
    body["with"] = std::string(with);
    body["via"] = std::string(via);
    body["record"] = std::move(record);
    auto reply = request("openPrivate", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    // Both forms mean the relay said no, and err supplies the reason if both are set. The local
    // room is then dropped. A request that got no reply has returned above and keeps the room,
    // since the relay may have opened it.
    if (reply->err || reply->refused) {
        std::string reason = reply->err ? *reply->err : *reply->refused;
        if (auto r = store_.forget_unopened_room(room); !r)
            return std::unexpected(Error::store(r.error()));
        return std::unexpected(Error::refused(std::move(reason)));
    }

    // Agents are left out of the devices to add. An identity that cannot be parsed is not known to
    // be an agent, so it stays in the list.
    std::vector<DirectoryDevice> people;
    for (const auto &d : devices) {
        auto kind = agent::parse_identity(d.identity);
        if (kind && std::holds_alternative<agent::AgentIdentity>(*kind))
            continue;
        people.push_back(d);
    }
    auto waits = store_.change_waits(room);
    if (!waits)
        return std::unexpected(Error::store(waits.error()));
    // If a change is already waiting in this room, syncing carries it on; adding the devices on
    // top would start a second change.
    if (*waits) {
        if (auto synced = sync_room(room); !synced)
            return std::unexpected(synced.error());
    } else if (auto added = add_devices(room, people); !added) {
        return std::unexpected(added.error());
    }
    if (auto r = store_.finish_private_start(room); !r)
        return std::unexpected(Error::store(r.error()));
    return {};
}

} // namespace net
