/*
 * Creates a room's MLS group and its database rows together, and removes a room that was never
 * used. Both creating methods open a transaction, let begin_room make the group through
 * start_group and write the first rows, add the read position and commit last. The GroupInfo bytes
 * are handed out only after that commit, so a caller never holds them for a room that was not
 * saved. The room id's bytes serve as the MLS group id, which is how forget_unopened_room finds
 * the group again.
 */
#include "core/rooms/room_create.h"

#include "core/records/agent.h"
#include "core/rooms/group.h"
#include "core/store/keys.h"
#include "core/store/store.h"
#include "core/store/wallclock.h"
#include "mls/codec.h"
#include "mls/framing.h"

#include <ctime>

namespace rooms {

// Needs this device's identity, since its credential and signature key make up the group's first
// leaf; without them it returns before anything is created.
store::Result<std::vector<std::uint8_t>> start_group(Provider &provider,
                                                     std::span<const std::uint8_t> group_id) {
    auto me = rooms::me(provider.connection());
    if (!me)
        return std::unexpected(me.error());
    auto group = mls::Group::create(
        provider, provider.suite(), mls::Bytes(group_id.begin(), group_id.end()), me->credential,
        me->signature_key, room_leaf_options(static_cast<std::uint64_t>(std::time(nullptr))),
        room_group_config());
    if (!group)
        return std::unexpected(mls_failure("create room", group.error()));
    auto info = group->group_info(provider, true);
    if (!info)
        return std::unexpected(mls_failure("group info", info.error()));
    auto bytes = mls::encode(mls::MLSMessage{mls::mls10, std::move(*info)});
    if (!bytes)
        return std::unexpected(mls_failure("group info", bytes.error()));
    return std::move(*bytes);
}

} // namespace rooms

namespace store {

namespace {

// Borrows the text's memory without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The room row, its first roles and its read position at 0, with the group, in the caller's
// transaction.
Result<Bytes> begin_room(db::Connection &conn, std::string_view room, std::string_view name,
                         const Roles &roles) {
    rooms::Provider provider(conn);
    auto info = rooms::start_group(provider, bytes_of(room));
    if (!info)
        return std::unexpected(info.error());
    if (auto r = conn.run("INSERT INTO rooms (id, name) VALUES (?1, ?2)", room, name); !r)
        return db_failure(r.error());
    if (auto r = set_roles_at_gen_in(conn, room, roles, 0, std::nullopt); !r)
        return std::unexpected(r.error());
    return std::move(*info);
}

// Inserts without a conflict clause, so a position that already exists is an error and is not set
// back to 0.
Result<void> read_position_zero(db::Connection &conn, std::string_view room) {
    return lift(conn.run("INSERT INTO room_sync (room, next_seq) VALUES (?1, 0)", room));
}

} // namespace

Result<Bytes> Store::create_room(std::string_view room, std::string_view name) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return db_failure(tx.error());
    // Only a store failure stops here. A missing identity leaves the owner unset for the moment,
    // and begin_room then refuses.
    auto own = rooms::identity_in(conn_);
    if (!own)
        return std::unexpected(own.error());
    Roles roles;
    if (*own)
        roles.owner = std::string(rooms::person_of((*own)->identity));
    auto info = begin_room(conn_, room, name, roles); // without an identity: rooms::me refuses
    if (!info)
        return std::unexpected(info.error());
    // The owner is the person, not the device, so the member generations start from the same name
    // as the roles.
    if (auto r = seed_member_gen_in(conn_, room, roles.owner); !r)
        return std::unexpected(r.error());
    if (auto r = read_position_zero(conn_, room); !r)
        return std::unexpected(r.error());
    if (auto r = tx->commit(); !r)
        return db_failure(r.error());
    return std::move(*info);
}

Result<Bytes> Store::create_private_room(std::string_view room, std::string_view me,
                                         std::string_view other) {
    // Comes before the transaction, so a refused pair of people returns without touching the
    // database.
    auto roles = Roles::private_chat(me, other);
    if (!roles)
        return std::unexpected(roles.error());
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return db_failure(tx.error());
    // The room id is also stored as the name.
    auto info = begin_room(conn_, room, room, *roles);
    if (!info)
        return std::unexpected(info.error());
    if (auto r = read_position_zero(conn_, room); !r)
        return std::unexpected(r.error());
    auto now = wallclock::now_ms();
    if (!now)
        return std::unexpected(now.error());
    // Records the other person and the start time in the same transaction as the room, so neither
    // is saved without the other.
    if (auto r = conn_.run("INSERT INTO private_starts (room, person, at) VALUES (?1, ?2, ?3)",
                           room, other, *now);
        !r)
        return db_failure(r.error());
    if (auto r = tx->commit(); !r)
        return db_failure(r.error());
    return std::move(*info);
}

// Checks and deletions share one immediate transaction, which holds the write lock from the start,
// so no message or outbox row can slip in between them.
Result<void> Store::forget_unopened_room(std::string_view room) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return db_failure(tx.error());
    auto next = conn_.query_int("SELECT next_seq FROM room_sync WHERE room = ?1", room);
    if (!next)
        return db_failure(next.error());
    auto messages = conn_.query_int("SELECT count(*) FROM messages WHERE room = ?1", room);
    if (!messages)
        return db_failure(messages.error());
    auto outbox = conn_.query_int("SELECT count(*) FROM outbox WHERE room = ?1", room);
    if (!outbox)
        return db_failure(outbox.error());
    // A missing position refuses as well. A position of 1 refuses even with no messages, because
    // an entry has been read already. The two counts need no test for a missing value, since
    // count(*) gives a number even for an empty table.
    if (!*next || **next != 0 || **messages != 0 || **outbox != 0)
        return std::unexpected(StoreError::refused(
            "room " + std::string(room) + " holds history; only an unopened start is forgotten"));

    rooms::Provider provider = this->provider();
    // The group must load before it is erased; if it cannot, the method returns with the rows
    // still in place.
    auto group = rooms::load_group(provider, bytes_of(room));
    if (!group)
        return std::unexpected(group.error());
    if (auto r = mls::Group::erase(provider, group->group_id()); !r)
        return std::unexpected(rooms::mls_failure("drop the unopened room", r.error()));
    // The rooms row goes last, after the rows that refer to it by id. Any failure returns before
    // the commit.
    for (const char *sql :
         {"DELETE FROM private_starts WHERE room = ?1", "DELETE FROM room_roles WHERE room = ?1",
          "DELETE FROM room_sync WHERE room = ?1", "DELETE FROM room_names WHERE room = ?1",
          "DELETE FROM room_trust WHERE room = ?1", "DELETE FROM rooms WHERE id = ?1"})
        if (auto r = conn_.run(sql, room); !r)
            return db_failure(r.error());
    return lift(tx->commit());
}

} // namespace store
