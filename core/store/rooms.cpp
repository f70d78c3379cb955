/*
 * Answers questions about rooms from the store's tables: which exist, which were deleted or left,
 * what waits in the outbox, which private chat two people share, and who takes over when an owner
 * goes. The lookups for private chats and successors combine stored roles and generations with the
 * live group members, which the caller supplies through a MembersOf callback. A database error
 * ends a lookup at once and is returned, so an empty optional means that nothing was found, not
 * that reading failed.
 */
#include "core/store/rooms.h"

#include "core/records/agent.h"
#include "core/store/keys.h"
#include "core/store/memo.h"
#include "core/store/store.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace store {

namespace {

// Tells whether the query yields a row. The result depends on the row being there, not on its
// value, so the statement should select a constant and take the room as ?1.
Result<bool> exists(db::Connection &conn, std::string_view sql, std::string_view room) {
    auto v = conn.query_int(sql, room);
    if (!v)
        return db_failure(v.error());
    return v->has_value();
}

// Members are identities such as "ann/phone", so they are reduced to their person before
// comparing. One remaining device is enough for a person to count as present.
bool has_person(std::span<const std::string> members, std::string_view person) {
    return std::any_of(members.begin(), members.end(),
                       [&](const std::string &id) { return rooms::person_of(id) == person; });
}

} // namespace

// Matches one exact identity: a waiting removal of "ann/phone" says nothing about Ann's other
// devices.
Result<bool> removal_waiting_in(db::Connection &conn, std::string_view room,
                                std::string_view identity) {
    auto v = conn.query_int("SELECT 1 FROM room_removals WHERE room = ?1 AND identity = ?2", room,
                            identity);
    if (!v)
        return db_failure(v.error());
    return v->has_value();
}

// The rowid order is relied on: private_chat_with walks this list backwards to try the rooms with
// the highest rowid first.
Result<std::vector<std::string>> Store::rooms() {
    auto st = conn_.prepare("SELECT id FROM rooms ORDER BY rowid");
    if (!st)
        return db_failure(st.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return db_failure(row.error());
        if (!*row)
            return out;
        out.push_back(st->text(0));
    }
}

Result<std::optional<std::string>> Store::room_name(std::string_view room) {
    return lift(conn_.query_text("SELECT name FROM room_names WHERE room = ?1", room));
}

Result<std::optional<std::string>> Store::room_description(std::string_view room) {
    return lift(conn_.query_text("SELECT description FROM room_names WHERE room = ?1", room));
}

Result<bool> Store::room_deleted(std::string_view room) {
    return remembered(conn_, memo(), RoomFact::deleted, room, [&] {
        return exists(conn_, "SELECT 1 FROM deleted_rooms WHERE room = ?1", room);
    });
}

Result<bool> Store::room_left(std::string_view room) {
    return remembered(conn_, memo(), RoomFact::left, room, [&] {
        return exists(conn_, "SELECT 1 FROM left_rooms WHERE room = ?1", room);
    });
}

// A second call leaves the existing mark alone but still runs the cleanup below, because a deleted
// room can no longer be a private chat in the making.
Result<void> Store::mark_deleted(std::string_view room, std::int64_t at) {
    if (auto r =
            conn_.run("INSERT OR IGNORE INTO deleted_rooms (room, at) VALUES (?1, ?2)", room, at);
        !r)
        return db_failure(r.error());
    return finish_private_start(room);
}

Result<void> Store::mark_left(std::string_view room, std::int64_t at) {
    if (auto r = conn_.run("INSERT OR IGNORE INTO left_rooms (room, at) VALUES (?1, ?2)", room, at);
        !r)
        return db_failure(r.error());
    return finish_private_start(room);
}

Result<void> Store::unmark_left(std::string_view room) {
    return lift(conn_.run("DELETE FROM left_rooms WHERE room = ?1", room));
}

// Counts an outbox row of this kind whatever its accepted or failed columns say, unlike
// outbox_waiting.
Result<bool> Store::change_waits(std::string_view room) {
    return exists(conn_, "SELECT 1 FROM outbox WHERE room = ?1 AND kind = 'change' LIMIT 1", room);
}

// An entry counts only while it is neither accepted nor failed and its time lies strictly ahead:
// with now = 100, a waiting_until of 100 no longer counts and 101 does.
Result<bool> Store::outbox_waiting(std::int64_t now) {
    auto v = conn_.query_int("SELECT 1 FROM outbox WHERE accepted_seq IS NULL AND failed_reason IS "
                             "NULL AND waiting_until IS NOT NULL AND waiting_until > ?1 LIMIT 1",
                             now);
    if (!v)
        return db_failure(v.error());
    return v->has_value();
}

Result<void> Store::note_removals(std::string_view room, std::span<const std::string> identities) {
    // The same set again writes nothing and takes no write lock.
    auto held = conn_.rows(
        "SELECT identity FROM room_removals WHERE room = ?1",
        [](db::Statement &s) { return s.text(0); }, room);
    if (!held)
        return db_failure(held.error());
    // Comparing as sets ignores order and repeats, so held {a, b} equals a given list b, a, b. The
    // views borrow from `held` and `identities`, which must outlive both sets.
    std::set<std::string_view> wanted(identities.begin(), identities.end());
    if (std::set<std::string_view>(held->begin(), held->end()) == wanted)
        return {};
    // The given list replaces the old one as a whole, so an empty list clears the room's waiting
    // removals.
    if (auto r = conn_.run("DELETE FROM room_removals WHERE room = ?1", room); !r)
        return db_failure(r.error());
    for (const auto &id : identities)
        if (auto r = conn_.run(
                "INSERT OR IGNORE INTO room_removals (room, identity) VALUES (?1, ?2)", room, id);
            !r)
            return db_failure(r.error());
    return {};
}

Result<void> Store::finish_private_start(std::string_view room) {
    return lift(conn_.run("DELETE FROM private_starts WHERE room = ?1", room));
}

Result<bool> Store::private_chat_people(std::string_view room, std::string_view a,
                                        std::string_view b) {
    auto stored = roles_in(conn_, room);
    if (!stored)
        return std::unexpected(stored.error());
    // A room with an owner is a group even if it has just these two people; without stored roles
    // nothing marks it as private.
    if (!*stored || !(*stored)->roles.owner.empty())
        return false;
    const auto &people = (*stored)->roles.admins;
    auto in = [&](std::string_view p) {
        return std::find(people.begin(), people.end(), p) != people.end();
    };
    return in(a) && in(b);
}

// Finds a live private chat between this device's person and `person`. Stored roles alone are not
// enough, since they still name both people after one has gone, so the group's current members are
// checked as well.
Result<std::optional<std::string>> Store::private_chat_with(std::string_view person,
                                                            const MembersOf &members_of) {
    using Out = std::optional<std::string>;
    auto identity = rooms::identity_in(conn_);
    if (!identity)
        return std::unexpected(identity.error());
    // Without an identity there is no own person to look for, which is an ordinary "none" and not
    // an error.
    if (!*identity)
        return Out{};
    const std::string own(rooms::person_of((*identity)->identity));

    auto all = rooms();
    if (!all)
        return std::unexpected(all.error());
    // Goes from the highest rowid down, so of several matching chats the one stored last wins. The
    // callback is asked only once the store's own checks have passed.
    for (auto it = all->rbegin(); it != all->rend(); ++it) {
        const std::string &room = *it;
        auto deleted = room_deleted(room);
        if (!deleted)
            return std::unexpected(deleted.error());
        if (*deleted)
            continue;
        auto left = room_left(room);
        if (!left)
            return std::unexpected(left.error());
        if (*left)
            continue;
        auto both = private_chat_people(room, own, person);
        if (!both)
            return std::unexpected(both.error());
        if (!*both)
            continue;
        auto members = members_of(room);
        if (!members)
            return std::unexpected(members.error());
        // An unknown room or one without a group gives an empty member list, fails this test and
        // is passed over.
        if (has_person(*members, own) && has_person(*members, person))
            return Out(room);
    }
    return Out{};
}

// Looks only at the latest start noted for the person. If that one is unusable the answer is none;
// older starts are not tried.
Result<std::optional<std::string>> Store::unfinished_private_start(std::string_view own_person,
                                                                   std::string_view person) {
    using Out = std::optional<std::string>;
    auto room = conn_.query_text(
        "SELECT room FROM private_starts WHERE person = ?1 ORDER BY at DESC, rowid DESC LIMIT 1",
        person);
    if (!room)
        return db_failure(room.error());
    if (!*room)
        return Out{};
    auto all = rooms();
    if (!all)
        return std::unexpected(all.error());
    // A start can name a room that has no row in `rooms`, and such a room must not be offered for
    // reuse.
    if (std::find(all->begin(), all->end(), **room) == all->end())
        return Out{};
    auto deleted = room_deleted(**room);
    if (!deleted)
        return std::unexpected(deleted.error());
    auto left = room_left(**room);
    if (!left)
        return std::unexpected(left.error());
    if (*deleted || *left)
        return Out{};
    auto both = private_chat_people(**room, own_person, person);
    if (!both)
        return std::unexpected(both.error());
    return *both ? Out(**room) : Out{};
}

// Picks the person with the lowest member generation, leaving out `leaving` with all their
// devices. None when nobody else is in the group.
Result<std::optional<std::string>> Store::oldest_other(std::string_view room,
                                                       std::string_view leaving,
                                                       std::span<const std::string> preferred,
                                                       const MembersOf &members_of) {
    auto members = members_of(room);
    if (!members)
        return std::unexpected(members.error());
    std::vector<std::string> others;
    for (const auto &id : *members) {
        std::string p(rooms::person_of(id));
        // Several devices of one person collapse into one entry.
        if (p != leaving && std::find(others.begin(), others.end(), p) == others.end())
            others.push_back(std::move(p));
    }
    std::vector<std::string> first;
    for (const auto &p : others)
        if (std::find(preferred.begin(), preferred.end(), p) != preferred.end())
            first.push_back(p);
    // `preferred` narrows the choice only when at least one of them is still a member; otherwise
    // everyone left is considered.
    const auto &candidates = first.empty() ? others : first;

    // Key: (has no generation, generation, person id); the smallest wins.
    std::optional<std::tuple<bool, std::int64_t, std::string>> best;
    for (const auto &p : candidates) {
        auto gen = member_gen_in(conn_, room, p);
        if (!gen)
            return std::unexpected(gen.error());
        // False sorts before true, so a known generation beats a missing one: (false, 7, "bob")
        // wins over (true, 0, "ann"). People who joined together share a generation, and the
        // person id then decides, giving the same pick whatever the member order.
        std::tuple<bool, std::int64_t, std::string> key{!gen->has_value(), gen->value_or(0), p};
        if (!best || key < *best)
            best = std::move(key);
    }
    if (!best)
        return std::optional<std::string>{};
    return std::optional<std::string>(std::get<2>(*best));
}

// Names who should follow `leaving`: an admin who counts now if one remains, even when a plain
// member has been there longer, else the longest-standing member.
Result<std::optional<std::string>> Store::successor(std::string_view room, std::string_view leaving,
                                                    const MembersOf &members_of) {
    auto effective = effective_roles(room, members_of);
    if (!effective)
        return std::unexpected(effective.error());
    // No stored roles means no admins to prefer, so generation alone decides.
    if (!*effective)
        return oldest_other(room, leaving, {}, members_of);
    auto stored = roles_in(conn_, room);
    if (!stored)
        return std::unexpected(stored.error());
    // An empty owner marks a private chat, where both people are listed as admins. Without this
    // stop the other person would be named as successor in a chat that has no owner to replace.
    if (*stored && (*stored)->roles.owner.empty())
        return std::optional<std::string>{};
    return oldest_other(room, leaving, (*effective)->admins, members_of);
}

} // namespace store
