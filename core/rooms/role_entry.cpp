/*
 * Takes one signed role record from a room's log and either adds it to the stored chain or notes a
 * failure. The record is parsed and matched to the room, then its number is compared with the
 * stored chain's head and with the trusted head, which decides the proof it needs. A number the
 * trusted head covers is checked without an account key; a later one needs its signer's key and,
 * past the first record of a room that is not private, a role in force. Both paths end in keep,
 * which stores the record and settles the roles.
 */
#include "core/rooms/role_entry.h"

#include "core/records/agent.h"
#include "core/rooms/group.h"
#include "core/store/keys.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/wallclock.h"

#include <algorithm>

namespace rooms {

namespace {

// Whether the record's signer holds the owner or an admin role in force under the stored head.
store::Result<bool> signer_in_force(Provider &provider, db::Connection &conn, std::string_view room,
                                    const role_record::Checked &head, std::string_view by) {
    auto members = members_in(provider, conn, room);
    if (!members)
        return std::unexpected(members.error());
    auto present = store::present_people_in(conn, room, *members);
    if (!present)
        return std::unexpected(present.error());
    auto good = store::role_good_in(conn, room);
    if (!good)
        return std::unexpected(good.error());
    // Without a good record the mark is 0, so each person with a generation above 0 counts as
    // later. With a mark of 4, a person at 4 stays off the list and one at 5 goes on it; a person
    // with no stored generation is left off too.
    std::int64_t good_gen = *good ? (*good)->member_gen : 0;
    std::vector<std::string> later;
    for (const auto &p : *present) {
        auto gen = store::member_gen_in(conn, room, p);
        if (!gen)
            return std::unexpected(gen.error());
        if (*gen && **gen > good_gen)
            later.push_back(p);
    }
    auto effective = role_record::effective_roles(head, *present, later);
    return (effective.owner && *effective.owner == by) ||
           std::ranges::find(effective.admins, by) != effective.admins.end();
}

store::Result<void> keep(db::Connection &conn, std::string_view room, std::int64_t place,
                         std::int64_t now, bool newcomer,
                         const role_record::SignedRecord &signed_record,
                         const role_record::Checked &checked) {
    if (auto r = store::store_role_record_in(conn, room, signed_record); !r)
        return r;
    // For a newcomer the roles are settled by refresh_roles_in, and the trust row and good mark
    // below are not written here.
    if (newcomer)
        return store::refresh_roles_in(conn, room, place, now);
    if (auto r = store::clear_role_failure_in(conn, room); !r)
        return r;
    if (auto r = conn.run("INSERT OR IGNORE INTO role_trusted (room) VALUES (?1)", room); !r)
        return std::unexpected(store::StoreError(r.error()));
    // The counter is read now and stored with the good record, so that signer_in_force can tell
    // people numbered after this point from those already counted.
    auto counter = store::member_gen_counter_in(conn, room);
    if (!counter)
        return std::unexpected(counter.error());
    if (auto r = store::note_role_good_in(conn, room, static_cast<std::int64_t>(checked.record.n()),
                                          checked.hash, *counter);
        !r)
        return r;
    return store::set_roles_at_gen_in(conn, room, store::roles_of_record(checked.record), place,
                                      std::nullopt);
}

} // namespace

store::Result<void> apply_role_entry_in(Provider &provider, db::Connection &conn,
                                        std::string_view room, std::int64_t place,
                                        const role_record::SignedRecord &signed_record) {
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());
    auto newcomer = store::newcomer_awaits_head_in(conn, room);
    if (!newcomer)
        return std::unexpected(newcomer.error());
    auto chain = store::check_stored_chain_in(conn, room, *now);
    if (!chain)
        return std::unexpected(chain.error());
    // Points into chain->passed, so chain must stay alive and unchanged for as long as head is
    // used. Null means no stored record has passed.
    const role_record::Checked *head = chain->passed.empty() ? nullptr : &chain->passed.back();

    auto record = role_record::Record::parse(signed_record.text);
    if (!record)
        return std::unexpected(store::StoreError::db("room " + std::string(room) +
                                                     " received a role record that cannot be "
                                                     "read: " +
                                                     record.error()));
    if (record->room() != room)
        return std::unexpected(store::StoreError::db(
            "room " + std::string(room) + " received a role record for room " + record->room()));
    const auto n = static_cast<std::int64_t>(record->n());
    // Gives the result of the write itself, so a noted failure ends as success and only a store
    // error reaches the caller.
    auto note_failure = [&] { return store::note_role_failure_in(conn, room, n, record->at()); };

    // With a head at 5, records 4 and 5 stop here without being stored, checked or noted as
    // failures; 6 goes on.
    if (head && record->n() <= head->record.n())
        return store::refresh_roles_in(conn, room, place, *now);

    auto trusted = store::role_trust_head_in(conn, room);
    if (!trusted)
        return std::unexpected(trusted.error());
    // At the trusted number itself the hash must match, so a different record cannot take that
    // place. With a trusted head at 7, record 7 is compared by hash, while 6 goes straight to the
    // step check.
    if (*trusted && n <= (*trusted)->n) {
        if (n == (*trusted)->n) {
            auto own = role_record::Checked::from_text(signed_record.text);
            if (!own || own->hash != (*trusted)->hash)
                return note_failure();
        }
        auto checked = role_record::check_step_inner(head, signed_record, std::nullopt, *now);
        if (!checked)
            return note_failure();
        return keep(conn, room, place, *now, *newcomer, signed_record, *checked);
    }

    auto key = person_account_key_in(conn, record->by());
    if (!key)
        return std::unexpected(key.error());
    if (!*key)
        return note_failure();
    // A signer without a stated fingerprint passes here; only a stated one that differs from the
    // pinned key's is a failure.
    if (*newcomer) {
        auto stated = store::stated_fingerprints_in(conn, room);
        if (!stated)
            return std::unexpected(stated.error());
        auto it = stated->find(record->by());
        if (it != stated->end() && it->second != role_record::account_fingerprint(**key))
            return note_failure();
    }
    auto checked =
        role_record::check_step_inner(head, signed_record, crypto::ByteView(**key), *now);
    if (!checked)
        return note_failure();
    // The role is judged under the previous head, not under the new record, so a signer cannot
    // give itself the right through the record being checked. The first record has no head to
    // judge by.
    if (head && !checked->record.is_private()) {
        auto may = signer_in_force(provider, conn, room, *head, record->by());
        if (!may)
            return std::unexpected(may.error());
        if (!*may)
            return note_failure();
    }
    return keep(conn, room, place, *now, *newcomer, signed_record, *checked);
}

} // namespace rooms
