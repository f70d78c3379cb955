// Display names: stored records and this account's own names.
#include "core/store/profiles.h"

#include "core/records/agent.h"
#include "core/store/keys.h"
#include "core/store/profile.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"

namespace store {

// Does not check the record: the caller must have verified signature, name and time first, as
// profile::apply_one does.
Result<bool> apply_profile_record(db::Connection &conn, std::string_view room,
                                  std::string_view person, std::string_view name, std::int64_t at,
                                  std::string_view record, std::string_view sig) {
    auto stored =
        conn.query_int("SELECT at FROM profiles WHERE room = ?1 AND person = ?2", room, person);
    if (!stored)
        return std::unexpected(StoreError(stored.error()));
    // On equal times the stored record stays. With 500 stored, a record of 500 returns false and
    // one of 501 replaces the row.
    if (stored->has_value() && **stored >= at)
        return false;
    auto r = conn.run("INSERT INTO profiles (room, person, name, at, record, sig) VALUES (?1, ?2, "
                      "?3, ?4, ?5, ?6) ON CONFLICT(room, person) DO UPDATE SET name = "
                      "excluded.name, at = excluded.at, record = excluded.record, sig = "
                      "excluded.sig",
                      room, person, name, at, record, sig);
    if (!r)
        return std::unexpected(StoreError(r.error()));
    return true;
}

// A name stored as empty text counts as no name and leads on to the nickname. Store::display_name
// has no such step.
Result<std::optional<std::string>> person_name_in(db::Connection &conn, std::string_view room,
                                                  std::string_view person) {
    auto name =
        conn.query_text("SELECT name FROM profiles WHERE room = ?1 AND person = ?2", room, person);
    if (!name)
        return std::unexpected(StoreError(name.error()));
    if (*name && !(*name)->empty())
        return *name;
    return rooms::person_nickname_in(conn, person);
}

// Gives the stored name as it is, without falling back to the nickname pinned with the person's
// key; use person_name_in for that.
Result<std::optional<std::string>> Store::display_name(std::string_view room,
                                                       std::string_view person) {
    return lift(conn_.query_text("SELECT name FROM profiles WHERE room = ?1 AND person = ?2", room,
                                 person));
}

Result<std::vector<ProfileRow>> Store::profile_records(std::string_view room) {
    auto st = conn_.prepare(
        "SELECT person, name, at, record, sig FROM profiles WHERE room = ?1 ORDER BY person");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(room); !r)
        return std::unexpected(StoreError(r.error()));
    std::vector<ProfileRow> rows;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            break;
        // Columns are read by position into the fields of ProfileRow in their declared order, so
        // the SELECT list, these indexes and the struct must change together.
        rows.push_back({st->text(0), st->text(1), st->int64(2), st->text(3), st->text(4)});
    }
    return rows;
}

// Sorted by id and not by time, so notes written with the same time keep a fixed order.
Result<std::vector<ProfileNote>> Store::profile_notes(std::string_view room) {
    auto st =
        conn_.prepare("SELECT person, reason, at FROM profile_notes WHERE room = ?1 ORDER BY id");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto r = st->bind_all(room); !r)
        return std::unexpected(StoreError(r.error()));
    std::vector<ProfileNote> notes;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            break;
        notes.push_back({st->text(0), st->text(1), st->int64(2)});
    }
    return notes;
}

// A setting that was not made gives none, but a value of another type is an error, so that damage
// is not taken for a name the user never set.
Result<std::optional<std::string>> Store::own_display_name() {
    auto v = setting("profile.name");
    if (!v)
        return std::unexpected(v.error());
    if (!*v)
        return std::optional<std::string>{};
    if (!(*v)->is_string())
        return std::unexpected(StoreError::db("the stored setting profile.name is not a name"));
    return std::optional<std::string>((*v)->get<std::string>());
}

// One setting holds the names of all rooms as an object. With {"r1":"Ann"} the room r1 gives "Ann"
// and r2 gives none; only the entry asked for is checked for its type.
Result<std::optional<std::string>> Store::own_room_display_name(std::string_view room) {
    auto v = setting("profile.rooms");
    if (!v)
        return std::unexpected(v.error());
    if (!*v)
        return std::optional<std::string>{};
    if (!(*v)->is_object())
        return std::unexpected(StoreError::db("the stored setting profile.rooms is not an object"));
    auto it = (*v)->find(std::string(room));
    if (it == (*v)->end())
        return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(StoreError::db("the stored setting profile.rooms names " +
                                              std::string(room) +
                                              " with something that is not a name"));
    return std::optional<std::string>(it->get<std::string>());
}

// Asks whether the record fits the key in force now. For this device's own person that is its own
// account key, not a pinned one, and the former key does not count here although
// profile::apply_one accepts it. A missing key or a signature that is not hex gives false, not an
// error.
Result<bool> Store::profile_record_current(std::string_view person, std::string_view record,
                                           std::string_view sig) {
    auto own = profile::own_person_in(conn_);
    if (!own)
        return std::unexpected(own.error());
    auto key = (*own && **own == person) ? rooms::account_key_public_in(conn_)
                                         : rooms::person_account_key_in(conn_, person);
    if (!key)
        return std::unexpected(key.error());
    if (!*key)
        return false;
    auto bytes = profile::hex_decode(sig);
    if (!bytes)
        return false;
    return profile::verify(**key, record, *bytes);
}

// Makes a record dated now but does not store it. An identity must exist first; the name is
// checked and trimmed by profile::make_record.
Result<message::ProfileRecord> Store::make_own_profile_record(std::string_view room,
                                                              std::string_view name) {
    auto identity = rooms::identity_in(conn_);
    if (!identity)
        return std::unexpected(identity.error());
    if (!*identity)
        return std::unexpected(StoreError::db("this store has no identity yet"));
    const std::string person(rooms::person_of((*identity)->identity));
    auto stored = export_account_key();
    if (!stored)
        return std::unexpected(stored.error());
    auto pair = settings::key_pair(*stored);
    if (!pair)
        return std::unexpected(pair.error());
    auto at = wallclock::now_ms();
    if (!at)
        return std::unexpected(at.error());
    return profile::make_record(*pair, person, room, name, *at);
}

// Leaves out stored records whose signer's key has since been replaced, as another device holding
// the new key could not verify them. The rows keep their order by person, and a store error on one
// row fails the whole call.
Result<std::vector<ProfileRow>> Store::forwardable_profile_records(std::string_view room) {
    auto rows = profile_records(room);
    if (!rows)
        return std::unexpected(rows.error());
    std::vector<ProfileRow> kept;
    for (auto &row : *rows) {
        auto current = profile_record_current(row.person, row.record, row.sig);
        if (!current)
            return std::unexpected(current.error());
        if (*current)
            kept.push_back(std::move(row));
    }
    return kept;
}

} // namespace store
