// A page of a room's log applied entry by entry, each in its own immediate transaction (the
// Store method apply is declared in store.h).
#pragma once

#include "core/records/role_record.h"
#include "core/rooms/apply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace room_sync {

// One entry of the relay's log of a room.
struct Entry {
    std::uint64_t place = 0;
    std::int64_t time = 0;        // when the relay took it, ms
    std::string sender;           // the identity the relay names
    bool sender_is_agent = false; // the sender parses as an agent identity
    std::vector<std::uint8_t> bytes;
    std::optional<role_record::SignedRecord> role_record;
    bool room_change = false;                 // marked as changing the room
    std::optional<std::uint64_t> repair_from; // a repair taking the room over at that place
};

namespace applied {
struct Received {
    rooms::Incoming incoming;
};
struct Own {
    std::uint64_t place = 0;
    bool change = false; // an own key change or repair, not a message
};
struct Unreadable {
    std::string reason;
    std::uint64_t place = 0;
};
struct MustRejoin {
    std::uint64_t place = 0;
};
struct RepairWaiting {
    std::uint64_t place = 0;
    std::uint64_t repair_from = 0;
};
struct LeftOutOfRepair {
    std::uint64_t place = 0;
    std::uint64_t repair_from = 0;
};
struct RoleRecord {
    std::uint64_t place = 0;
};
} // namespace applied

// What handling one entry did.
struct Applied
    : std::variant<applied::Received, applied::Own, applied::Unreadable, applied::MustRejoin,
                   applied::RepairWaiting, applied::LeftOutOfRepair, applied::RoleRecord> {
    using variant::variant;
    using Received = applied::Received;
    using Own = applied::Own;
    using Unreadable = applied::Unreadable;
    using MustRejoin = applied::MustRejoin;
    using RepairWaiting = applied::RepairWaiting;
    using LeftOutOfRepair = applied::LeftOutOfRepair;
    using RoleRecord = applied::RoleRecord;
};

} // namespace room_sync
