/*
 * Keeps the record of room log places that this device missed, and settles its state when it
 * returns after an absence. Place ranges are half-open throughout: the first place belongs to the
 * range, the end does not. Store::away works in one immediate transaction: it writes the gap,
 * settles the device's own key change and posts accepted inside it, moves the read position past
 * it and flags the room when the group no longer matches. Store::fill_gaps later cuts recovered
 * ranges out of the stored gaps. The helpers ending in _in open no transaction themselves, so
 * their caller must hold one for their writes to stand or fall together.
 */
#include "core/rooms/gaps.h"

#include "core/records/json.h"
#include "core/rooms/group.h"
#include "core/rooms/join.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/outbox.h"
#include "core/rooms/room_sync.h"
#include "core/rooms/welcomes.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"

#include <algorithm>

namespace room_sync {

// Fails the device's own posts whose accepted place lies in the missed range. With 10 to 15, a
// post at 14 is failed and one at 15 is left alone. Outbox rows without an accepted place never
// match, because a comparison with NULL is not true.
store::Result<void> fail_missed_posts_in(db::Connection &conn, std::string_view room,
                                         std::uint64_t from, std::uint64_t to) {
    // The ids are read in full first, so the marking below does not run while this query is still
    // stepping.
    auto posts = conn.rows(
        "SELECT local_id FROM outbox WHERE room = ?1 AND kind = 'message' AND "
        "accepted_seq >= ?2 AND accepted_seq < ?3",
        [](db::Statement &row) { return row.text(0); }, room, static_cast<std::int64_t>(from),
        static_cast<std::int64_t>(to));
    if (!posts)
        return std::unexpected(store::StoreError(posts.error()));
    for (const auto &local_id : *posts) {
        auto now = wallclock::now_ms();
        if (!now)
            return std::unexpected(now.error());
        if (auto r = mark_failed_in(conn, local_id, away_reason, *now); !r)
            return r;
    }
    return {};
}

} // namespace room_sync

namespace rooms {

// The answer comes from the group's pending change, so it must be asked before that change is
// confirmed.
store::Result<std::vector<std::string>> pending_added_in(Provider &provider, db::Connection &conn,
                                                         std::string_view room) {
    auto group = group_in(provider, conn, room);
    if (!group)
        return std::unexpected(group.error());
    return added_in_pending(provider, *group);
}

// Gives the newcomers as JSON text. The list recorded with the outbox row wins; a missing or empty
// one falls back to the group's pending change.
store::Result<std::string> own_change_newcomers_in(Provider &provider, db::Connection &conn,
                                                   std::string_view room,
                                                   const std::optional<std::string> &added) {
    if (added && !added->empty())
        return *added;
    auto pending = pending_added_in(provider, conn, room);
    if (!pending)
        return std::unexpected(pending.error());
    // Built as an array of texts, the form Store::away demands when it parses the newcomers.
    json::Ordered list = json::Ordered::array();
    for (const auto &id : *pending)
        list.push_back(id);
    return json::write(list);
}

} // namespace rooms

namespace store {

namespace {} // namespace

Result<std::vector<room_sync::Gap>> Store::gaps(std::string_view room) {
    std::vector<room_sync::Gap> out;
    auto st =
        conn_.query("SELECT from_seq, to_seq FROM gaps WHERE room = ?1 ORDER BY from_seq", room);
    if (!st)
        return db_failure(st.error());
    if (auto r = st->each([&](db::Statement &s) {
            out.push_back(
                {static_cast<std::uint64_t>(s.int64(0)), static_cast<std::uint64_t>(s.int64(1))});
        });
        !r)
        return db_failure(r.error());
    return out;
}

// Removes the places from `from` up to `to` from the room's gaps and returns how many gaps were
// touched, not how many places were filled. An empty or reversed range returns 0 and writes
// nothing.
Result<std::size_t> Store::fill_gaps(std::string_view room, std::uint64_t from, std::uint64_t to) {
    if (from >= to)
        return 0;
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return db_failure(tx.error());
    struct Row {
        std::int64_t f, t, noticed;
    };
    // Collected before the loop, which deletes from and inserts into the same table. Both
    // comparisons are strict, so a gap that merely touches the range stays: filling from 12 leaves
    // a gap of 5 to 12 as it is.
    std::vector<Row> overlapping;
    auto st = conn_.query("SELECT from_seq, to_seq, noticed_at FROM gaps WHERE room = ?1 AND "
                          "to_seq > ?2 AND from_seq < ?3",
                          room, static_cast<std::int64_t>(from), static_cast<std::int64_t>(to));
    if (!st)
        return db_failure(st.error());
    if (auto r = st->each([&](db::Statement &s) {
            overlapping.push_back({s.int64(0), s.int64(1), s.int64(2)});
        });
        !r)
        return db_failure(r.error());
    const char *insert = "INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, ?2, "
                         "?3, ?4)";
    // Each overlapping gap is replaced by what sticks out on either side, with its original
    // noticed time. Filling 12 to 15 in a gap of 10 to 20 leaves 10 to 12 and 15 to 20; filling 10
    // to 20 leaves nothing.
    for (const auto &g : overlapping) {
        if (auto r = conn_.run("DELETE FROM gaps WHERE room = ?1 AND from_seq = ?2 AND to_seq = ?3",
                               room, g.f, g.t);
            !r)
            return db_failure(r.error());
        if (g.f < static_cast<std::int64_t>(from))
            if (auto r = conn_.run(insert, room, g.f, static_cast<std::int64_t>(from), g.noticed);
                !r)
                return db_failure(r.error());
        if (g.t > static_cast<std::int64_t>(to))
            if (auto r = conn_.run(insert, room, static_cast<std::int64_t>(to), g.t, g.noticed); !r)
                return db_failure(r.error());
    }
    if (auto r = tx->commit(); !r)
        return db_failure(r.error());
    return overlapping.size();
}

// Returns the identities that must be added to the room again, empty when there are none. A
// failure at any step returns before the commit.
Result<std::vector<std::string>> Store::away(std::string_view room, std::uint64_t missed_from,
                                             std::uint64_t kept_from,
                                             std::optional<std::uint64_t> epoch,
                                             std::optional<std::span<const std::uint8_t>> group_id,
                                             std::int64_t time) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return db_failure(tx.error());
    // A key change with no accepted place cannot be sorted into or out of the missed range, and
    // the range query below would pass over it, so the absence is refused before anything is
    // written.
    auto unanswered = conn_.query_text("SELECT local_id FROM outbox WHERE room = ?1 AND kind = "
                                       "'change' AND accepted_seq IS NULL",
                                       room);
    if (!unanswered)
        return db_failure(unanswered.error());
    if (*unanswered)
        return std::unexpected(StoreError::db(
            "key change " + **unanswered + " in room " + std::string(room) +
            " waits for the room's answer: send the outbox first, then handle the absence"));
    const auto from = static_cast<std::int64_t>(missed_from);
    const auto to = static_cast<std::int64_t>(kept_from);
    if (auto r = conn_.run("INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, ?2, "
                           "?3, ?4)",
                           room, from, to, time);
        !r)
        return db_failure(r.error());

    rooms::Provider provider = this->provider();
    std::vector<std::string> add_again;
    auto change = conn_.query("SELECT local_id, accepted_seq, welcome, added FROM outbox WHERE "
                              "room = ?1 AND kind = 'change' AND accepted_seq >= ?2 AND "
                              "accepted_seq < ?3",
                              room, from, to);
    if (!change)
        return db_failure(change.error());
    auto row = change->step();
    if (!row)
        return db_failure(row.error());
    if (*row) {
        std::string local_id = change->text(0);
        std::int64_t place = change->int64(1);
        std::optional<Bytes> welcome;
        if (!change->is_null(2))
            welcome = change->blob(2);
        std::optional<std::string> added = change->opt_text(3);
        // Must come before confirm_in, since the fallback reads the change while it is still
        // pending in the group.
        auto newcomers = rooms::own_change_newcomers_in(provider, conn_, room, added);
        if (!newcomers)
            return std::unexpected(StoreError::db("the key change's newcomers could not be read: " +
                                                  newcomers.error().text()));
        if (auto r = rooms::confirm_in(provider, conn_, room); !r)
            return std::unexpected(r.error());
        // The query guarantees place < to, so this holds only when the change is the last missed
        // place. With to = 15, a change at 14 has its Welcome stored; one at 12 was followed by
        // other missed entries, so its newcomers are returned to be added again instead.
        if (to <= place + 1) {
            std::optional<std::span<const std::uint8_t>> w;
            if (welcome)
                w = std::span<const std::uint8_t>(*welcome);
            if (auto r = rooms::store_welcomes_in(conn_, room, static_cast<std::uint64_t>(place), w,
                                                  *newcomers);
                !r)
                return std::unexpected(r.error());
        } else if (welcome) {
            auto list = json::parse(*newcomers);
            bool texts = list && list->is_array() &&
                         std::ranges::all_of(*list, [](const auto &v) { return v.is_string(); });
            if (!texts)
                return std::unexpected(StoreError::db(
                    "the key change's list of newcomers in " + std::string(room) + " is damaged: " +
                    (list ? std::string("not a list of texts") : list.error().text)));
            // An empty list beside a Welcome is an error, because otherwise the newcomers would be
            // dropped without a word.
            if (list->empty())
                return std::unexpected(
                    StoreError::db("the key change at place " + std::to_string(place) + " in " +
                                   std::string(room) +
                                   " has a Welcome but no newcomer recorded; it cannot be "
                                   "added again"));
            for (const auto &v : *list)
                add_again.push_back(v.template get<std::string>());
        }
        if (auto r = conn_.run("DELETE FROM outbox WHERE local_id = ?1", local_id); !r)
            return db_failure(r.error());
        // The change's place is kept as an own entry once its outbox row is gone; a place already
        // listed is ignored.
        if (auto r = conn_.run("INSERT OR IGNORE INTO own_entries (room, seq) VALUES (?1, ?2)",
                               room, place);
            !r)
            return db_failure(r.error());
    }

    if (auto r = room_sync::fail_missed_posts_in(conn_, room, missed_from, kept_from); !r)
        return std::unexpected(r.error());

    // Reading goes on at the first kept place, which is exactly where the new gap ends.
    if (auto r = room_sync::set_next_in(conn_, room, kept_from); !r)
        return std::unexpected(r.error());
    // Read after confirm_in, so that the comparison below sees the group with the device's own
    // change in it.
    auto current = rooms::epoch_in(provider, conn_, room);
    if (!current)
        return std::unexpected(current.error());
    auto gid = rooms::room_group_id_in(conn_, room);
    if (!gid)
        return std::unexpected(gid.error());
    // An unknown epoch counts as unreadable, while an absent group id is simply not compared. If
    // the given epoch is 7 and the group stands at 6, the room is flagged for rejoining.
    bool readable =
        epoch && *epoch == *current && (!group_id || std::ranges::equal(*group_id, *gid));
    if (!readable)
        if (auto r = conn_.run("UPDATE room_sync SET must_rejoin = 1 WHERE room = ?1", room); !r)
            return db_failure(r.error());
    if (auto r = tx->commit(); !r)
        return db_failure(r.error());
    return add_again;
}

Result<std::vector<room_sync::UnreadableNote>> Store::unreadable_notes(std::string_view room) {
    std::vector<room_sync::UnreadableNote> out;
    auto st =
        conn_.query("SELECT seq, reason, at FROM unreadable WHERE room = ?1 ORDER BY seq", room);
    if (!st)
        return db_failure(st.error());
    if (auto r = st->each([&](db::Statement &s) {
            out.push_back({static_cast<std::uint64_t>(s.int64(0)), s.text(1), s.int64(2)});
        });
        !r)
        return db_failure(r.error());
    return out;
}

} // namespace store
