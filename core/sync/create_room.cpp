// Making a room on this device and registering it with the relay ("open").
#include "core/net/fields.h"
#include "core/net/net.h"
#include "core/records/message.h"
#include "core/records/role_record.h"

namespace net {

// The steps run from local to shared: the name is checked before anything is stored, the store
// makes the room, the relay opens it, and only then is the name queued as a message in it. Only a
// failure while opening takes the room back. An error from a later step is returned without
// undoing the room, so a failed result does not mean that no room was made.
Result<std::string> Client::create_room(std::string_view name) {
    if (auto r = refuse_agent_change("do this"); !r)
        return std::unexpected(r.error());
    if (auto checked = message::check_room_name(name); !checked)
        return std::unexpected(Error::store(store::StoreError::refused(checked.error().message())));
    const std::string room = message::new_id();
    auto info = store_.create_room(room, name);
    if (!info)
        return std::unexpected(Error::store(info.error()));

    // Until the relay holds the room, nothing but this device knows it: a failed start is
    // forgotten so that it never shows as a room that cannot sync.
    auto opened = [&]() -> Result<void> {
        auto me = identity();
        if (!me)
            return std::unexpected(me.error());
        auto person = person_of(*me);
        if (!person)
            return std::unexpected(person.error());
        auto now = now_ms();
        if (!now)
            return std::unexpected(now.error());
        // The creator is both the owner and the author of the room's first role record.
        role_record::RoomRecord first;
        first.room = room;
        first.owner = std::string(*person);
        first.by = std::string(*person);
        first.at = *now;
        auto signed_record = store_.sign_role_record(role_record::Record{first});
        if (!signed_record)
            return std::unexpected(Error::store(signed_record.error()));
        json::Sorted record = json::Sorted::object();
        // The signed text travels as a string next to its signature, not as nested JSON, so the
        // relay gets the very text the signature was made for.
        record["record"] = signed_record->text;
        record["sig"] = signed_record->sig;
        json::Sorted body = json::Sorted::object();
        body["room"] = room;
        body["groupInfo"] = b64(*info);
        body["record"] = std::move(record);
        auto reply = request("open", std::move(body));
        if (!reply)
            return std::unexpected(reply.error());
        // An answer that arrived can still be a refusal, so both checks are needed for a refused
        // room to be forgotten below.
        if (auto ok = reply->ok(); !ok)
            return std::unexpected(ok.error());
        return {};
    }();
    // The result of forgetting is dropped so that the caller sees why the opening failed.
    if (!opened) {
        (void)store_.forget_unopened_room(room);
        return std::unexpected(opened.error());
    }

    // The clock is read again because the reading inside the lambda was for the role record,
    // before the round trip to the relay.
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    message::Room named;
    named.name = std::string(name);
    auto queued = store_.send_envelope(room, message::Envelope{message::new_id(), named}, *now,
                                       incoming_check_);
    if (!queued)
        return std::unexpected(Error::store(queued.error()));
    if (auto synced = sync_room(room); !synced)
        return std::unexpected(synced.error());
    send_own_profile(room); // its problems become error notices
    return room;
}

} // namespace net
