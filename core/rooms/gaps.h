// Places of a room's log this device did not read: gaps left by an absence, filled later, and
// the notes on entries that could not be read (the Store methods are declared in store.h).
#pragma once

#include "core/rooms/storage.h"
#include "core/store/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace room_sync {

// A gap: the places from `from` up to but not including `to`.
struct Gap {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool operator==(const Gap &) const = default;
};

// An entry that could not be read, with why and the entry's time.
struct UnreadableNote {
    std::uint64_t place = 0;
    std::string reason;
    std::int64_t at = 0;
    bool operator==(const UnreadableNote &) const = default;
};

// The absence reason of an own message the relay took in a range this device never read.
inline constexpr std::string_view away_reason =
    "the room took it while this device was away, but this device never read its place; send it "
    "again or discard it";

// Marks failed, with away_reason and the clock, each own post the relay took at a place in
// [from, to) that this device never read. The database's and the clock's failures.
store::Result<void> fail_missed_posts_in(db::Connection &conn, std::string_view room,
                                         std::uint64_t from, std::uint64_t to);

} // namespace room_sync

namespace rooms {

// The identities the add proposals of this device's pending commit add; empty without one.
store::Result<std::vector<std::string>> pending_added_in(Provider &provider, db::Connection &conn,
                                                         std::string_view room);

// The newcomers of an own key change as a JSON list text: the recorded `added` when there is
// one, else what its pending commit adds.
store::Result<std::string> own_change_newcomers_in(Provider &provider, db::Connection &conn,
                                                   std::string_view room,
                                                   const std::optional<std::string> &added);

} // namespace rooms
