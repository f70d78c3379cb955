/*
 * Keeps a Welcome as one row per newcomer until it is delivered, then drops that row. Both
 * writers, one given a JSON text and one a ready list, end in the same insert, so their rows have
 * the same shape. Store::welcomes_to_deliver hands the rows out with their ids, and such an id
 * goes back to Store::welcome_delivered once that Welcome is delivered.
 */
#include "core/rooms/welcomes.h"

#include "core/records/json.h"
#include "core/rooms/room_sync.h"
#include "core/store/memo.h"
#include "core/store/store.h"

namespace rooms {

namespace {

// The place is cast because SQL integers are signed 64-bit; welcomes_to_deliver casts it back, so
// the number survives the round trip.
store::Result<void> insert_welcome(db::Connection &conn, std::string_view room, std::uint64_t place,
                                   std::string_view newcomer,
                                   std::span<const std::uint8_t> welcome) {
    return store::lift(
        conn.run("INSERT INTO welcomes (room, seq, to_identity, bytes) VALUES (?1, ?2, ?3, ?4)",
                 room, static_cast<std::int64_t>(place), newcomer, welcome));
}

// Reads the whole array before anything is written, so an entry that is not a text, as in ["a",
// 5], fails the call with no row inserted. An empty array is not damaged; it gives an empty list,
// which store_welcomes_in refuses.
store::Result<std::vector<std::string>> newcomers_of(std::string_view room, std::string_view text) {
    auto damaged = [&](const std::string &why) {
        return std::unexpected(store::StoreError::db("the key change's list of newcomers in " +
                                                     std::string(room) + " is damaged: " + why));
    };
    auto parsed = json::parse(text);
    if (!parsed)
        return damaged(parsed.error().text);
    if (!parsed->is_array())
        return damaged("not a list");
    std::vector<std::string> out;
    for (const auto &item : *parsed) {
        if (!item.is_string())
            return damaged("an entry is not a text");
        out.push_back(item.get<std::string>());
    }
    return out;
}

} // namespace

store::Result<void> store_welcomes_in(db::Connection &conn, std::string_view room,
                                      std::uint64_t place,
                                      std::optional<std::span<const std::uint8_t>> welcome,
                                      std::optional<std::string_view> newcomers) {
    if (!welcome)
        return {};
    std::vector<std::string> list;
    if (newcomers) {
        auto read = newcomers_of(room, *newcomers);
        if (!read)
            return std::unexpected(read.error());
        list = std::move(*read);
    }
    // Missing newcomers and the text [] both arrive here as an empty list. Success would lose the
    // Welcome silently, since the loop below would write no row.
    if (list.empty())
        return std::unexpected(store::StoreError::db(
            "the key change at place " + std::to_string(place) + " in " + std::string(room) +
            " has a Welcome but no newcomer recorded; it cannot be kept for delivery"));
    // With ["a", "b"] at place 7 this writes two rows, both with seq 7 and the same bytes.
    for (const auto &newcomer : list)
        if (auto r = insert_welcome(conn, room, place, newcomer, *welcome); !r)
            return r;
    return {};
}

store::Result<void> record_repair_welcomes_in(db::Connection &conn, std::string_view room,
                                              std::uint64_t place,
                                              std::span<const std::string> newcomers,
                                              std::span<const std::uint8_t> welcome) {
    for (const auto &newcomer : newcomers)
        if (auto r = insert_welcome(conn, room, place, newcomer, welcome); !r)
            return r;
    return {};
}

} // namespace rooms

namespace store {

Result<std::vector<room_sync::PendingWelcome>> Store::welcomes_to_deliver() {
    // Welcomes of all rooms are kept under the room "".
    return remembered_none(conn_, memo(), RoomFact::welcomes_wait, "", [&] {
        return lift(conn_.rows("SELECT id, room, seq, to_identity, bytes FROM welcomes ORDER BY id",
                               [](db::Statement &row) {
                                   // The indexes follow the column order of the SELECT; change
                                   // both together.
                                   return room_sync::PendingWelcome{
                                       row.int64(0), row.text(1),
                                       static_cast<std::uint64_t>(row.int64(2)), row.text(3),
                                       row.blob(4)};
                               }));
    });
}

Result<void> Store::welcome_delivered(std::int64_t id) {
    if (auto r = conn_.run("DELETE FROM welcomes WHERE id = ?1", id); !r)
        return std::unexpected(StoreError(r.error()));
    // Deleting an absent id is no SQL error, so the count of changed rows is what turns a second
    // report of the same id into a failure.
    if (conn_.changes() == 0)
        return std::unexpected(StoreError::db("no Welcome waits with id " + std::to_string(id) +
                                              "; nothing was deleted"));
    return {};
}

} // namespace store
