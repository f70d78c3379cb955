// Reading one received MLS message of another member: an application message is decrypted and
// its record applied under the room's rules; a commit is checked against the key-change rules
// and the vouches of the devices it adds, then merged. Runs inside the caller's savepoint for
// the entry, which is rolled back when the entry is refused.
#pragma once

#include "core/rooms/apply.h"
#include "core/rooms/room_check.h"
#include "core/rooms/storage.h"
#include "core/store/messages.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace rooms {

// One foreign entry of a room's log.
struct ReceivedEntry {
    std::string_view room;
    std::string_view fallback_id; // "{room}:{place}", the id of a placeholder for newer records
    std::string_view sender;      // the identity the relay names
    std::span<const std::uint8_t> bytes;
    bool sender_is_agent = false; // the relay's sender is an agent identity
    std::int64_t time = 0;        // the relay's time of the entry, ms
    bool room_change = false;     // the entry is marked as changing the room
};

// Reads the entry with the room's group. Refused for what cannot be read or breaks a rule
// ("not an MLS message: {}", "not a room message: {}", "does not check out: {}", "sent by {},
// but the server says {}", the key-change refusals, ...); Db when the store or the MLS storage
// fails. `screen` is the incoming-text check handed to the record rules.
store::Result<Incoming> receive_in(Provider &provider, db::Connection &conn,
                                   const ReceivedEntry &entry,
                                   const room_check::VouchCheck &vouched,
                                   const store::IncomingCheck &screen);

} // namespace rooms
