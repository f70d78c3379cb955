/*
 * Takes this device into a room from a Welcome and the key change that added it, and settles what
 * an earlier stay left behind. join_room works in one immediate transaction: it notes and erases
 * the old group, joins through the Welcome, checks the new group against the key change and the
 * vouching callback, and only then writes the room's rows. The checks run after the MLS storage
 * has changed, so a refusal depends on the transaction staying uncommitted. welcome_is_redundant
 * tells whether the room's present state makes a Welcome needless.
 */
#include "core/rooms/join.h"

#include "core/records/agent.h"
#include "core/records/json.h"
#include "core/rooms/gaps.h"
#include "core/rooms/group.h"
#include "core/rooms/room_check.h"
#include "core/rooms/room_sync.h"
#include "core/rooms/welcomes.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "mls/codec.h"
#include "mls/framing.h"

#include <algorithm>

namespace rooms {

// Reads the newcomers from the proposals of the pending commit, taking each identity from the key
// package, since a newcomer has no leaf in the group until the commit is merged. Proposals other
// than Add are passed over, so a change that only removes members gives an empty list.
store::Result<std::vector<std::string>> added_in_pending(Provider &provider,
                                                         const mls::Group &group) {
    auto proposals = group.pending_proposals(provider);
    if (!proposals)
        return std::unexpected(store::StoreError::db(
            "the key change's newcomers could not be read: " + proposals.error().message()));
    std::vector<std::string> out;
    for (const auto &p : *proposals)
        if (const auto *add = std::get_if<mls::Add>(&p.proposal.value))
            out.push_back(identity_of(add->key_package.leaf_node.credential));
    return out;
}

} // namespace rooms

namespace store {

namespace {

std::unexpected<StoreError> db_text_fail(std::string text) {
    return std::unexpected(StoreError::db(std::move(text)));
}

// The group this device had for the room before the join.
struct OldGroup {
    // Copied out before the old group is erased, because the epoch comparison in join_room happens
    // after the new group has been joined.
    Bytes id;
    std::uint64_t epoch = 0;
    bool active = true;
};

// One outbox row of kind 'change'. An empty accepted_seq means the relay never took the change; an
// empty added means its newcomers were not recorded and have to come from the pending commit.
struct ChangeRow {
    std::string local_id;
    std::optional<Bytes> welcome;
    std::optional<std::int64_t> accepted_seq;
    std::optional<std::string> added;
};

// This device's own key changes of the room: the ones the relay never took are dropped and
// named; the Welcomes of the ones it took are kept for their newcomers.
Result<std::vector<std::string>> settle_own_changes(db::Connection &conn, std::string_view room,
                                                    const std::vector<std::string> &pending) {
    auto rows = conn.rows(
        "SELECT local_id, welcome, accepted_seq, added FROM outbox WHERE room = ?1 AND "
        "kind = 'change'",
        [](db::Statement &row) {
            return ChangeRow{row.text(0), row.opt_blob(1), row.opt_int64(2), row.opt_text(3)};
        },
        room);
    if (!rows)
        return store::db_failure(rows.error());
    std::vector<std::string> dropped;
    for (const auto &row : *rows) {
        // A change without an accepted place has no effect on the room, so its id is only reported
        // to the caller. An accepted one may have newcomers still waiting for their Welcome, which
        // has to be saved before the row is deleted below.
        if (!row.accepted_seq) {
            dropped.push_back(row.local_id);
        } else {
            std::string newcomers;
            if (row.added) {
                newcomers = *row.added;
            } else {
                // The JSON writer reports failure by throwing; the catch turns that into a
                // StoreError, so the caller sees a Result as everywhere else.
                try {
                    newcomers = json::write(json::Ordered(pending));
                } catch (const std::exception &e) {
                    return db_text_fail(
                        std::string("the key change's newcomers could not be read: ") + e.what());
                }
            }
            // A view into the row's own bytes, which stay alive in rows for the whole call. It
            // stays empty when the change made no Welcome.
            std::optional<std::span<const std::uint8_t>> welcome;
            if (row.welcome)
                welcome = std::span<const std::uint8_t>(*row.welcome);
            if (auto r = rooms::store_welcomes_in(
                    conn, room, static_cast<std::uint64_t>(*row.accepted_seq), welcome, newcomers);
                !r)
                return std::unexpected(r.error());
        }
        // Reached for dropped and accepted changes alike: both were made against the group state
        // that the join replaces.
        if (auto r = conn.run("DELETE FROM outbox WHERE local_id = ?1", row.local_id); !r)
            return store::db_failure(r.error());
    }
    return dropped;
}

// The log places this device missed while it was away: a gap, and its own posts taken there
// marked failed.
Result<void> note_time_away(db::Connection &conn, std::string_view room, std::uint64_t place) {
    // Has to run before join_room overwrites next_seq, since the old value is where the absence
    // begins.
    auto old_next = room_sync::next_seq_in(conn, room);
    if (!old_next)
        return std::unexpected(old_next.error());
    // With an old next place of 12 and a join at 20, the gap is 12 to 20, which covers places 12
    // to 19; reading goes on at 20. When the old position is already at or past the join's place,
    // nothing was missed and no gap is written.
    if (*old_next < place) {
        auto now = wallclock::now_ms();
        if (!now)
            return std::unexpected(now.error());
        if (auto r = conn.run("INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, "
                              "?2, ?3, ?4)",
                              room, static_cast<std::int64_t>(*old_next),
                              static_cast<std::int64_t>(place), *now);
            !r)
            return store::db_failure(r.error());
    }
    return room_sync::fail_missed_posts_in(conn, room, *old_next, place);
}

} // namespace

// Joins for the first time, or again after an absence or a removal. The old group is dealt with
// first, then the Welcome is joined, then the result is checked, and the room's own rows are
// written last. Each failure returns before the commit at the end. The result names the own key
// changes that were dropped, and is empty for a new room.
Result<rooms::Joined> Store::join_room(std::string_view room, std::string_view name,
                                       std::span<const std::uint8_t> welcome, std::uint64_t place,
                                       std::span<const std::uint8_t> change,
                                       const room_check::VouchCheck &check) {
    const std::string room_text(room);
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return store::db_failure(tx.error());
    auto p = provider();

    auto known = conn_.query_int("SELECT 1 FROM rooms WHERE id = ?1", room);
    if (!known)
        return store::db_failure(known.error());
    // Kept apart from whether a group was held: a room can have a row and no group, and then old
    // stays empty and no absence is recorded.
    const bool had_row = known->has_value();

    std::optional<OldGroup> old;
    std::vector<std::string> pending;
    if (had_row) {
        auto group = rooms::group_or_none(p, conn_, room);
        if (!group)
            return std::unexpected(group.error());
        if (*group) {
            const mls::Group &g = **group;
            auto rejoin = room_sync::must_rejoin_in(conn_, room);
            if (!rejoin)
                return std::unexpected(rejoin.error());
            // Both conditions are needed to refuse: a group marked for rejoining may be replaced
            // while still active, and an inactive one may be replaced without the mark.
            if (!*rejoin && g.active())
                return db_text_fail(
                    "already in room " + room_text +
                    "; a device joins again only after it was away too long or removed");
            old = OldGroup{g.group_id(), g.epoch(), g.active()};
            // Has to come before the erase, since the pending commit is part of the stored group
            // state. settle_own_changes uses these names for changes without a recorded list.
            auto added = rooms::added_in_pending(p, g);
            if (!added)
                return std::unexpected(added.error());
            pending = std::move(*added);
            // The new Welcome may be for the same group id, so the old state is cleared before the
            // join stores its own under it.
            if (auto r = mls::Group::erase(p, g.group_id()); !r)
                return std::unexpected(
                    rooms::mls_failure("drop the old state of the room", r.error()));
        }
    }

    mls::MLSMessage welcome_message;
    {
        mls::Reader r(welcome);
        if (auto ok = mls::read(r, welcome_message); !ok)
            return std::unexpected(rooms::mls_failure("welcome", ok.error()));
    }
    const auto *w = std::get_if<mls::Welcome>(&welcome_message.message);
    if (!w)
        return db_text_fail("not a Welcome");
    auto staged = mls::Group::stage_welcome(p, *w, rooms::room_group_config());
    if (!staged)
        return std::unexpected(rooms::mls_failure("welcome", staged.error()));
    // Taken now because the staged Welcome is moved into the join below. It is compared later with
    // the sender of the key change.
    const mls::LeafIndex welcome_sender = staged->sender();
    auto joined = mls::Group::join(p, std::move(*staged));
    if (!joined)
        return std::unexpected(rooms::mls_failure("join", joined.error()));
    const mls::Group &group = *joined;

    mls::MLSMessage change_message;
    {
        mls::Reader r(change);
        if (auto ok = mls::read(r, change_message); !ok)
            return std::unexpected(rooms::mls_failure("the adding key change", ok.error()));
    }
    const auto *pub = std::get_if<mls::PublicMessage>(&change_message.message);
    const auto *priv = std::get_if<mls::PrivateMessage>(&change_message.message);
    if (!pub && !priv)
        return db_text_fail("the adding key change: not a PublicMessage or PrivateMessage");

    // Both message forms carry the group id in the open, so a change for another group is named as
    // such here, before the stricter test further down that only a PublicMessage can pass.
    const Bytes &change_group = pub ? pub->content.group_id : priv->group_id;
    if (change_group != group.group_id())
        return db_text_fail("the Welcome is for another group than the key change that added this "
                            "device to room " +
                            room_text);

    // All failing members are collected before refusing, so that the error names every one of them
    // and not just the first.
    std::vector<std::string> unvouched;
    for (const auto &m : group.members()) {
        room_check::Added member{rooms::identity_of(m.credential), m.signature_key, false};
        if (!check(member))
            unvouched.push_back(std::move(member.identity));
    }
    if (!unvouched.empty()) {
        std::string names;
        for (const auto &u : unvouched)
            names += (names.empty() ? "" : ", ") + u;
        return db_text_fail("the room has members not vouched for by their account key: " + names);
    }

    // Ties the key change to the Welcome: in MLS the commit and the group it leads to carry the
    // same confirmation tag, so a commit from another branch or epoch does not match. The test for
    // an empty tag matters because two absent tags would compare equal.
    if (!pub || pub->content.content_type() != mls::ContentType::commit ||
        pub->auth.confirmation_tag.empty() ||
        pub->auth.confirmation_tag != group.confirmation_tag())
        return db_text_fail("the Welcome does not continue room " + room_text +
                            " as its server holds it");

    const mls::Sender &sender = pub->content.sender;
    // The index is a leaf position only for a member sender, so the type has to be tested before
    // the index is used.
    if (sender.sender_type != mls::SenderType::member)
        return db_text_fail("the key change that added this device to room " + room_text +
                            " names no member sender; cannot say who added the room");
    // If the commit comes from leaf 2, the Welcome has to come from leaf 2 as well; otherwise the
    // person recorded as the adder might not be the one who made the change.
    if (sender.index != welcome_sender.value)
        return db_text_fail("the key change that added this device to room " + room_text +
                            " names another sender than the member who made its Welcome");
    const mls::LeafNode *adder_leaf = group.tree().leaf(welcome_sender);
    if (!adder_leaf)
        return db_text_fail("the member who made the Welcome for room " + room_text +
                            " is not in the group");
    const std::string adder_identity = rooms::identity_of(adder_leaf->credential);
    // Every member refuses a key change committed by an agent; so does the newcomer.
    if (rooms::is_agent_identity(adder_identity))
        return std::unexpected(
            StoreError::refused("an agent key does not change who is in a room"));
    // Only the person is kept, not the device that made the change; this is what room_trust stores
    // as added_by.
    const std::string adder(rooms::person_of(adder_identity));

    // Epochs can be compared only within one group, so a Welcome for a different group id skips
    // this. With an old epoch of 7, a group that was still active needs 8 or more, while one this
    // device was removed from may also continue at 7.
    if (old && old->id == group.group_id()) {
        const bool later = old->active ? group.epoch() > old->epoch : group.epoch() >= old->epoch;
        if (!later)
            return db_text_fail("joining " + room_text + " again must lead to a later epoch than " +
                                std::to_string(old->epoch));
    }

    rooms::Joined result;
    // The database stores signed 64-bit integers, hence the cast.
    const auto place_value = static_cast<std::int64_t>(place);
    if (!had_row) {
        if (auto r = conn_.run("INSERT INTO rooms (id, name) VALUES (?1, ?2)", room, name); !r)
            return store::db_failure(r.error());
        if (auto r = conn_.run("INSERT INTO room_sync (room, next_seq) VALUES (?1, ?2)", room,
                               place_value);
            !r)
            return store::db_failure(r.error());
    } else {
        auto dropped = settle_own_changes(conn_, room, pending);
        if (!dropped)
            return std::unexpected(dropped.error());
        result.dropped_changes = std::move(*dropped);
        // Runs only when an old group was held, and before the statement below moves next_seq,
        // which note_time_away still has to read.
        if (old)
            if (auto r = note_time_away(conn_, room, place); !r)
                return std::unexpected(r.error());
        // A known room may lack a read position (it had no group); the join gives it one.
        if (auto r = conn_.run("INSERT INTO room_sync (room, next_seq, must_rejoin) VALUES (?1, "
                               "?2, 0) ON CONFLICT(room) DO UPDATE SET next_seq = "
                               "excluded.next_seq, must_rejoin = 0",
                               room, place_value);
            !r)
            return store::db_failure(r.error());
    }

    // Records the id the Welcome carried, so room_group_id_in finds this group from now on even if
    // the room pointed to another one before.
    if (auto r = conn_.run("INSERT INTO room_groups (room, group_id) VALUES (?1, ?2) ON "
                           "CONFLICT(room) DO UPDATE SET group_id = excluded.group_id",
                           room, group.group_id());
        !r)
        return store::db_failure(r.error());
    // Joining again resets confirmed to 0, even for a room that was confirmed earlier, since the
    // adder and the members may have changed.
    if (auto r = conn_.run("INSERT INTO room_trust (room, confirmed, added_by) VALUES (?1, 0, ?2) "
                           "ON CONFLICT(room) DO UPDATE SET confirmed = 0, added_by = "
                           "excluded.added_by",
                           room, adder);
        !r)
        return store::db_failure(r.error());
    // Goes by person while the loop goes by leaf, so a person with three devices in the room is
    // passed three times.
    for (const auto &m : group.members())
        if (auto r = seed_member_gen_at_in(conn_, room,
                                           rooms::person_of(rooms::identity_of(m.credential)));
            !r)
            return std::unexpected(r.error());
    if (auto r = raise_member_gen_counter_in(conn_, room); !r)
        return std::unexpected(r.error());

    // Up to this point nothing is permanent: the erased group, the joined group and the room's
    // rows take effect together here.
    if (auto r = tx->commit(); !r)
        return store::db_failure(r.error());
    return result;
}

// Mirrors the refusal in join_room: a Welcome is needless when a group is held, is active and is
// not marked for rejoining. A caller can thus skip a join that would only fail.
Result<bool> Store::welcome_is_redundant(std::string_view room) {
    auto p = provider();
    auto group = rooms::group_or_none(p, conn_, room);
    if (!group)
        return std::unexpected(group.error());
    if (!*group)
        return false;
    auto mark = conn_.query_int("SELECT must_rejoin FROM room_sync WHERE room = ?1", room);
    if (!mark)
        return store::db_failure(mark.error());
    // A room without a room_sync row counts as not marked, so its active group alone makes the
    // Welcome redundant.
    return mark->value_or(0) == 0 && (*group)->active();
}

} // namespace store
