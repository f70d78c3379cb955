// Welcomes this device made for the newcomers of its own key changes and repairs, kept one row
// per newcomer until the relay took each for delivery. The `_in` writers run inside the caller's
// transaction; the Store methods (store.h) read and delete the rows.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rooms {

// Keeps the Welcome of a key change the relay took at `place` for each newcomer of the JSON
// array `newcomers` (the outbox's `added` text), in array order. No Welcome: nothing, whatever
// the newcomers. Db "the key change's list of newcomers in {room} is damaged: {why}", and "the
// key change at place {place} in {room} has a Welcome but no newcomer recorded; it cannot be
// kept for delivery" without newcomers; a failed insert passes on (the caller rolls back).
store::Result<void> store_welcomes_in(db::Connection &conn, std::string_view room,
                                      std::uint64_t place,
                                      std::optional<std::span<const std::uint8_t>> welcome,
                                      std::optional<std::string_view> newcomers);

// Keeps a repair's Welcome for each newcomer, in list order, with the place the newcomer reads
// on from. An empty list writes nothing.
store::Result<void> record_repair_welcomes_in(db::Connection &conn, std::string_view room,
                                              std::uint64_t place,
                                              std::span<const std::string> newcomers,
                                              std::span<const std::uint8_t> welcome);

} // namespace rooms
