/*
 * Applies a page of the relay's entries to a room, in order, opening a transaction for each entry
 * it takes up. An entry is a role record, something this device sent, a repair, or another
 * member's message or key change, and each kind has its own branch. The room's next place is saved
 * together with an entry's effects, so a page can be delivered twice without being applied twice.
 * Entries that are refused are noted as unreadable and passed, but a key change that cannot be
 * followed stops reading unless the page also holds its repair. Once must_rejoin is set, apply
 * fails before it touches any entry.
 */
#include "core/rooms/log_apply.h"

#include "core/records/json.h"
#include "core/rooms/gaps.h"
#include "core/rooms/group.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/outbox.h"
#include "core/rooms/own_messages.h"
#include "core/rooms/receive.h"
#include "core/rooms/repair.h"
#include "core/rooms/role_entry.h"
#include "core/rooms/room_sync.h"
#include "core/rooms/welcomes.h"
#include "core/store/keys.h"
#include "core/store/migrate.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"

#include <algorithm>

namespace store {

namespace {

std::string place_text(std::uint64_t place) {
    return std::to_string(place);
}

// A clash replaces the older row, so a place can be noted again with a newer reason. The callers
// pass the entry's own time for at, not this device's clock.
Result<void> note_unreadable(db::Connection &conn, std::string_view room, std::uint64_t place,
                             std::string_view reason, std::int64_t at) {
    return lift(
        conn.run("INSERT OR REPLACE INTO unreadable (room, seq, reason, at) VALUES (?1, ?2, "
                 "?3, ?4)",
                 room, static_cast<std::int64_t>(place), reason, at));
}

// What the database knows of an entry as this device's own. The ids come from rows still in the
// outbox; noted comes from own_entries, which still recognises the entry after its outbox row is
// deleted. With none of them set, the entry is treated as another member's.
struct OwnRows {
    std::optional<std::string> change_id;
    std::optional<Bytes> welcome;
    std::optional<std::string> added;
    std::optional<std::string> message_id;
    bool noted = false;
};

Result<OwnRows> own_rows(db::Connection &conn, std::string_view room,
                         const room_sync::Entry &entry) {
    OwnRows out;
    const auto place = static_cast<std::int64_t>(entry.place);
    // Looked up by the place the relay gave the entry, then by the hash of its bytes, each through
    // its index (an OR of the two would scan every queued row); equal bytes decide.
    const auto hash = outbox_bytes_hash(entry.bytes);
    // The match by bytes finds a change whose accepted_seq was never filled in. Only the first row
    // is read, so a row that matches both ways does no harm.
    auto change = conn.query("SELECT local_id, welcome, added FROM outbox WHERE room = ?1 AND "
                             "kind = 'change' AND accepted_seq = ?2 UNION ALL "
                             "SELECT local_id, welcome, added FROM outbox WHERE room = ?1 AND "
                             "kind = 'change' AND bytes_hash = ?3 AND bytes = ?4",
                             room, place, hash, entry.bytes);
    if (!change)
        return db_failure(change.error());
    auto row = change->step();
    if (!row)
        return db_failure(row.error());
    if (*row) {
        out.change_id = change->text(0);
        if (!change->is_null(1))
            out.welcome = change->blob(1);
        out.added = change->opt_text(2);
    }
    auto message = conn.query_text("SELECT local_id FROM outbox WHERE room = ?1 AND kind = "
                                   "'message' AND accepted_seq = ?2 UNION ALL "
                                   "SELECT local_id FROM outbox WHERE room = ?1 AND kind = "
                                   "'message' AND bytes_hash = ?3 AND bytes = ?4",
                                   room, place, hash, entry.bytes);
    if (!message)
        return db_failure(message.error());
    out.message_id = std::move(*message);
    auto noted =
        conn.query_int("SELECT 1 FROM own_entries WHERE room = ?1 AND seq = ?2", room, place);
    if (!noted)
        return db_failure(noted.error());
    out.noted = noted->has_value();
    return out;
}

} // namespace

// The entries must come in rising order of place without gaps. When an error is returned, the
// results gathered so far are lost to the caller, but the entries behind them stay applied.
Result<std::vector<room_sync::Applied>> Store::apply(std::string_view room,
                                                     const std::vector<room_sync::Entry> &entries,
                                                     const room_check::VouchCheck &vouched,
                                                     const IncomingCheck &screen) {
    auto rejoin = must_rejoin(room);
    if (!rejoin)
        return std::unexpected(rejoin.error());
    rooms::Provider provider = this->provider();
    if (*rejoin) {
        // Loaded only to choose the message: an inactive group means this device was removed,
        // while no group or an active one means it fell behind.
        auto group = rooms::group_or_none(provider, conn_, room);
        if (!group)
            return std::unexpected(group.error());
        if (*group && !(*group)->active())
            return std::unexpected(StoreError::db("this device was removed from room " +
                                                  std::string(room) +
                                                  "; it reads on only once it is added again"));
        return std::unexpected(StoreError::db("this device must be added to room " +
                                              std::string(room) +
                                              " again before it reads on (it was away too long)"));
    }
    std::vector<room_sync::Applied> out;

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto &entry = entries[i];
        // Opened before the next place is read, so no other writer can move that place between the
        // check and the update.
        auto tx = db::Transaction::immediate(conn_);
        if (!tx)
            return db_failure(tx.error());
        auto next = room_sync::next_seq_in(conn_, room);
        if (!next)
            return std::unexpected(next.error());
        // With the next place at 7, entries 5 and 6 are skipped and 7 is applied; if 9 follows,
        // the call fails and asks for a new page from 8.
        if (entry.place < *next)
            continue; // already applied; the transaction rolls back
        if (entry.place > *next)
            return std::unexpected(
                StoreError::db("the room skipped from place " + place_text(*next) + " to " +
                               place_text(entry.place) + "; ask again from " + place_text(*next)));
        // The entry is handled: reading goes on after it.
        auto done = [&](room_sync::Applied applied) -> Result<void> {
            // This has to be an entry's last step, because it commits: writes made afterwards
            // would fall outside the transaction. The result is added only once the commit has
            // succeeded.
            if (auto r = room_sync::set_next_in(conn_, room, entry.place + 1); !r)
                return r;
            if (auto r = tx->commit(); !r)
                return db_failure(r.error());
            out.push_back(std::move(applied));
            return {};
        };

        if (entry.role_record) {
            if (auto r = rooms::apply_role_entry_in(provider, conn_, room,
                                                    static_cast<std::int64_t>(entry.place),
                                                    *entry.role_record);
                !r)
                return std::unexpected(r.error());
            if (auto r = done(room_sync::Applied::RoleRecord{entry.place}); !r)
                return std::unexpected(r.error());
            continue;
        }

        // Own entries are sorted out before the group reads anything. An MLS sender does not
        // process its own commit but merges the pending one, and it normally cannot decrypt its
        // own messages.
        auto own = own_rows(conn_, room, entry);
        if (!own)
            return std::unexpected(own.error());
        // An entry that is only noted has nothing left to apply; it falls through to the shared
        // steps below and the place moves on.
        bool is_own = own->change_id || own->message_id || own->noted;
        if (own->change_id) {
            // Asked while the commit is still pending, since confirm_in merges it and its Add
            // proposals can no longer be read from the group afterwards.
            auto added = rooms::own_change_newcomers_in(provider, conn_, room, own->added);
            if (!added)
                return std::unexpected(added.error());
            if (auto r = rooms::confirm_in(provider, conn_, room); !r)
                return std::unexpected(r.error());
            std::optional<std::span<const std::uint8_t>> welcome;
            if (own->welcome)
                welcome = std::span<const std::uint8_t>(*own->welcome);
            if (auto r = rooms::store_welcomes_in(conn_, room, entry.place, welcome, *added); !r)
                return std::unexpected(r.error());
            // Frees the room for the next change, since send_change refuses while a change row
            // exists. The own_entries row written below keeps the entry recognisable.
            if (auto r = conn_.run("DELETE FROM outbox WHERE local_id = ?1", *own->change_id); !r)
                return db_failure(r.error());
        } else if (own->message_id) {
            auto applied = room_sync::apply_own_message_in(provider, conn_, room, *own->message_id,
                                                           entry.time, screen);
            if (applied) {
                if (auto r = conn_.run("DELETE FROM outbox WHERE local_id = ?1", *own->message_id);
                    !r)
                    return db_failure(r.error());
            } else if (applied.error().kind() == StoreError::Kind::Refused) {
                // A refused message is marked failed with the reason instead of being deleted, and
                // the entry still counts as handled. Errors of other kinds end the call and leave
                // the place where it was.
                auto now = wallclock::now_ms();
                if (!now)
                    return std::unexpected(now.error());
                if (auto r = room_sync::mark_failed_in(conn_, *own->message_id,
                                                       applied.error().text(), *now);
                    !r)
                    return std::unexpected(r.error());
            } else {
                return std::unexpected(applied.error());
            }
        }
        if (is_own) {
            // The row is already there when the entry was recognised through own_entries, hence OR
            // IGNORE.
            if (auto r = conn_.run("INSERT OR IGNORE INTO own_entries (room, seq) VALUES (?1, ?2)",
                                   room, static_cast<std::int64_t>(entry.place));
                !r)
                return db_failure(r.error());
            if (auto r = done(room_sync::Applied::Own{entry.place, own->change_id.has_value()}); !r)
                return std::unexpected(r.error());
            continue;
        }

        // Another member's entry, read with the room's group.
        auto group = rooms::group_in(provider, conn_, room);
        // The group is loaded anew for each entry, because an earlier one in the page may have
        // moved it to another epoch or removed this device.
        if (!group)
            return std::unexpected(group.error());
        if (!group->active()) {
            // This device applied its own removal: it reads no more of the room, keeps no
            // repair secret and takes part in no repair until it is added again.
            if (auto r = conn_.run("UPDATE room_sync SET must_rejoin = 1 WHERE room = ?1", room);
                !r)
                return db_failure(r.error());
            // Commits without done, so only the mark is saved: the next place stays at this entry
            // and the rest of the page is left unread.
            if (auto r = tx->commit(); !r)
                return db_failure(r.error());
            out.push_back(room_sync::Applied::MustRejoin{entry.place});
            return out;
        }

        if (entry.repair_from) {
            const std::uint64_t at = *entry.repair_from;
            // A repair this device takes no part in: noted with the reason, and reading goes on.
            auto pass_over = [&](std::string reason) -> Result<void> {
                if (auto r = note_unreadable(conn_, room, entry.place, reason, entry.time); !r)
                    return r;
                // Clears whatever repair was waiting in the room, not just one with this entry's
                // group id. done then commits, so callers of pass_over have only to continue.
                if (auto r = conn_.run("DELETE FROM waiting_repairs WHERE room = ?1", room); !r)
                    return db_failure(r.error());
                return done(room_sync::Applied::Unreadable{std::move(reason), entry.place});
            };
            auto info = rooms::repair_group_info(entry.bytes);
            if (!info) {
                if (auto r = pass_over(info.error().text()); !r)
                    return std::unexpected(r.error());
                continue;
            }
            auto me = rooms::identity_in(conn_);
            if (!me)
                return std::unexpected(me.error());
            if (!*me)
                return std::unexpected(StoreError::db("this store has no identity yet"));
            auto pending = rooms::pending_repair_in(conn_, room);
            if (!pending)
                return std::unexpected(pending.error());
            // This is the repair this device made itself. Both the repaired place and the group id
            // must agree, since another member may have repaired the same key change with a
            // different group.
            if (*pending && (*pending)->at == at && (*pending)->group_id == info->group_id) {
                if (auto r = rooms::finish_repair_in(provider, conn_, room, entry.place, at,
                                                     entry.sender);
                    !r)
                    return std::unexpected(r.error());
                // This path does not go through done, so it relies on finish_repair_in to move the
                // next place; otherwise the entry after it would be reported as a skip.
                if (auto r = tx->commit(); !r)
                    return db_failure(r.error());
                out.push_back(room_sync::Applied::Own{entry.place, true});
                continue;
            }
            // Only a device that could not follow the key change takes part in its repair.
            auto stuck = rooms::stuck_before_in(provider, conn_, room, at);
            if (!stuck)
                return std::unexpected(stuck.error());
            if (!*stuck) {
                if (auto r = pass_over("passed over: this device followed the key change at "
                                       "place " +
                                       place_text(at));
                    !r)
                    return std::unexpected(r.error());
                continue;
            }
            if (auto r = rooms::check_repair_in(conn_, room, at, entry.sender, info->signer,
                                                info->members);
                !r) {
                // Only a refusal means the repair itself is not acceptable and may be passed over.
                // Other errors, such as a failing database, end the call so that the entry is
                // tried again.
                if (r.error().kind() != StoreError::Kind::Refused)
                    return std::unexpected(r.error());
                if (auto p = pass_over(r.error().text()); !p)
                    return std::unexpected(p.error());
                continue;
            }
            // The repaired group either lists this device, which then waits to be let in, or
            // leaves it out, which means it must be added again.
            if (std::ranges::find(info->members, (*me)->identity) != info->members.end()) {
                // A room has one waiting repair at most; a later one overwrites every column of
                // the earlier.
                if (auto r = conn_.run(
                        "INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, "
                        "confirmation_tag, by_identity) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                        "ON CONFLICT(room) DO UPDATE SET seq = excluded.seq, at = excluded.at, "
                        "group_id = excluded.group_id, epoch = excluded.epoch, "
                        "confirmation_tag = excluded.confirmation_tag, "
                        "by_identity = excluded.by_identity",
                        room, static_cast<std::int64_t>(entry.place), static_cast<std::int64_t>(at),
                        info->group_id, static_cast<std::int64_t>(info->epoch),
                        info->confirmation_tag, entry.sender);
                    !r)
                    return db_failure(r.error());
                // The place is not moved and the page ends here, so the next call meets this
                // repair again. A device that was left out goes through done below instead and
                // moves past it.
                if (auto r = tx->commit(); !r)
                    return db_failure(r.error());
                out.push_back(room_sync::Applied::RepairWaiting{entry.place, at});
                return out;
            }
            if (auto r = conn_.run("UPDATE room_sync SET must_rejoin = 1 WHERE room = ?1", room);
                !r)
                return db_failure(r.error());
            if (auto r = done(room_sync::Applied::LeftOutOfRepair{entry.place, at}); !r)
                return std::unexpected(r.error());
            return out;
        }

        // Only entries of the room's current group count towards its epoch and key changes;
        // another group's (the one a repair left behind, or the repaired one this device did
        // not join) are read as such and refused.
        auto entry_group = room_sync::group_id_of(entry.bytes);
        // False also when no group id can be read from the bytes. Such an entry skips the epoch
        // and key change tests and goes straight to receive_in.
        const bool same_group = entry_group && *entry_group == group->group_id();
        if (auto claimed = room_sync::epoch_of(entry.bytes);
            same_group && claimed && *claimed > group->epoch()) {
            // With the group at epoch 5, an entry of epoch 7 shows that key changes in between
            // never reached this device, so it cannot derive the keys. Entries of epoch 5 or
            // earlier go on to receive_in.
            if (auto r = conn_.run("UPDATE room_sync SET must_rejoin = 1 WHERE room = ?1", room);
                !r)
                return db_failure(r.error());
            if (auto r = tx->commit(); !r)
                return db_failure(r.error());
            out.push_back(room_sync::Applied::MustRejoin{entry.place});
            return out;
        }
        bool key_change = same_group && room_sync::is_key_change(entry.bytes);
        // Saved before receive_in, because following the commit moves the group on and the old
        // epoch's secrets go with it. It also comes before the savepoint, so a refused key change
        // rolls back without losing the secret that a repair needs.
        if (key_change)
            if (auto r =
                    rooms::save_repair_secret_in(provider, conn_, room, entry.place, entry.sender);
                !r)
                return std::unexpected(r.error());

        // Place 12 of room r1 gives r1:12.
        std::string fallback = std::string(room) + ":" + place_text(entry.place);
        rooms::ReceivedEntry received{
            room,       fallback,         entry.sender, entry.bytes, entry.sender_is_agent,
            entry.time, entry.room_change};
        // Lets a refused entry be undone by itself, while the transaction around it lives on to
        // record the reason and the new place.
        auto sp = db::Savepoint::begin(conn_, "receive_entry");
        if (!sp)
            return db_failure(sp.error());
        auto result = rooms::receive_in(provider, conn_, received, vouched, screen);
        if (result) {
            if (auto r = sp->release(); !r)
                return db_failure(r.error());
            // Has to come before done, which moves the result away and commits.
            if (auto r = room_sync::mark_confirmed_in(conn_, room, *result); !r)
                return std::unexpected(r.error());
            if (auto r = done(room_sync::Applied::Received{std::move(*result)}); !r)
                return std::unexpected(r.error());
            continue;
        }
        // Not the entry's fault as far as can be told: returning rolls back the whole transaction,
        // the saved secret included, and the entry is met again on the next call.
        if (result.error().kind() != StoreError::Kind::Refused)
            return std::unexpected(result.error());
        // Undoes whatever receive_in wrote before it refused. The notes below must come after
        // this, or they would be undone with it.
        sp->rollback();
        std::string reason = result.error().text();
        // Without a key change the group's epoch is unaffected, so later entries can still be read
        // and this one is simply noted.
        if (!key_change) {
            if (auto r = note_unreadable(conn_, room, entry.place, reason, entry.time); !r)
                return std::unexpected(r.error());
            if (auto r = done(room_sync::Applied::Unreadable{std::move(reason), entry.place}); !r)
                return std::unexpected(r.error());
            continue;
        }

        // A key change this device cannot follow: a repair later in the page may take over.
        auto repair = std::find_if(entries.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   entries.end(), [&](const room_sync::Entry &e) {
                                       return e.repair_from && *e.repair_from == entry.place;
                                   });
        // The next place is not moved here, so a later call starts at the same key change and can
        // get past it once the page includes a repair.
        if (repair == entries.end()) {
            if (auto r = tx->commit(); !r) // keeps the saved repair secret
                return db_failure(r.error());
            return std::unexpected(StoreError::stuck(std::string(room), entry.place, reason));
        }
        std::string passed = "passed over: the room was repaired at " + place_text(repair->place);
        std::vector<room_sync::Applied> over;
        // For a key change at 10 repaired at 13, places 10, 11 and 12 are noted. The outer loop
        // still visits 11 and 12, but they now lie before the next place and are skipped.
        for (auto e = entries.begin() + static_cast<std::ptrdiff_t>(i); e != repair; ++e) {
            if (auto r = note_unreadable(conn_, room, e->place, passed, e->time); !r)
                return std::unexpected(r.error());
            over.push_back(room_sync::Applied::Unreadable{passed, e->place});
        }
        // Set to the repair's own place, not the one after it, so the loop reaches the repair and
        // handles it in its own branch and transaction.
        if (auto r = room_sync::set_next_in(conn_, room, repair->place); !r)
            return std::unexpected(r.error());
        if (auto r = tx->commit(); !r)
            return db_failure(r.error());
        // Held back until the commit succeeded, so that out reports only what was saved.
        for (auto &a : over)
            out.push_back(std::move(a));
    }
    return out;
}

} // namespace store
