/*
 * Carries this device's queued records through what follows queueing: encrypting a waiting entry
 * again, letting it take effect once its place in the log is read, and confirming a room when
 * someone else posts. Both encrypt_again_in and apply_own_message_in start from the plaintext kept
 * in the outbox row; an entry without content stands for a post whose text lives in the messages
 * table. The room_sync functions leave the commit to their caller. Store::encrypt_again supplies
 * that transaction for one of them, while Store::room_confirmed only reads.
 */
#include "core/rooms/own_messages.h"

#include "core/records/agent.h"
#include "core/rooms/group.h"
#include "core/rooms/outbox.h"
#include "core/store/keys.h"
#include "core/store/migrate.h"
#include "core/store/store.h"

namespace room_sync {

namespace {

using store::StoreError;

StoreError nothing_waits(std::string_view local_id, std::string_view room) {
    return StoreError::db("nothing called " + std::string(local_id) + " waits in the outbox of " +
                          std::string(room));
}

// The kept content of a 'message' entry: none without a row, an empty optional inside for a row
// without content.
store::Result<std::optional<std::optional<Bytes>>>
kept_content(db::Connection &conn, std::string_view room, std::string_view local_id) {
    // Filtering on kind makes an entry of another kind look like a missing row, so its content is
    // never taken for a record's plaintext.
    return store::lift(conn.row(
        "SELECT content FROM outbox WHERE room = ?1 AND local_id = ?2 AND kind = 'message'",
        [](db::Statement &st) { return st.opt_blob(0); }, room, local_id));
}

// An id with no row in messages matches nothing, which SQL does not count as an error.
store::Result<void> mark_sent(db::Connection &conn, std::string_view local_id) {
    return store::lift(conn.run("UPDATE messages SET delivery = 'sent' WHERE id = ?1", local_id));
}

} // namespace

store::Result<std::vector<std::uint8_t>> encrypt_again_in(rooms::Provider &provider,
                                                          db::Connection &conn,
                                                          std::string_view room,
                                                          std::string_view local_id) {
    auto kept = kept_content(conn, room, local_id);
    if (!kept)
        return std::unexpected(kept.error());
    Bytes plaintext;
    // A missing row and a row without content both take the else branch. There the join finds
    // nothing for the missing one, which becomes the "no chat message" error, while the other is
    // rebuilt from its stored message.
    if (*kept && **kept) {
        plaintext = std::move(***kept);
    } else {
        struct Stored {
            std::string text;
            std::optional<std::string> reply_to;
            std::int64_t sent_at;
        };
        auto stored = conn.row(
            "SELECT m.text, m.reply_to, m.sent_at FROM outbox o JOIN messages m ON m.id = "
            "o.local_id WHERE o.room = ?1 AND o.local_id = ?2 AND o.kind = "
            "'message'",
            [](db::Statement &st) {
                return Stored{st.text(0), st.opt_text(1), st.int64(2)};
            },
            room, local_id);
        if (!stored)
            return std::unexpected(StoreError(stored.error()));
        if (!*stored)
            return std::unexpected(StoreError::db("no chat message " + std::string(local_id) +
                                                  " waits in the outbox of " + std::string(room)));
        auto files = store::files_of(conn, room, local_id);
        if (!files)
            return std::unexpected(files.error());
        message::Post post;
        post.text = std::move((*stored)->text);
        post.reply_to = std::move((*stored)->reply_to);
        post.files = std::move(*files);
        // The stored time is used rather than the current one, so encrypting again does not make
        // the post look newly written.
        post.written = (*stored)->sent_at;
        // The envelope's id stays the entry's local_id, so the rebuilt record is still the same
        // message as the row in messages.
        auto encoded = message::encode(message::Envelope{std::string(local_id), std::move(post)});
        if (!encoded)
            return std::unexpected(
                StoreError::db("the waiting message " + std::string(local_id) +
                               " could not be written: " + encoded.error().text()));
        plaintext = std::move(*encoded);
    }
    // Encrypting advances the group's sending state inside this transaction, and the update below
    // stores the bytes made from it, so the two are kept or undone together.
    auto sealed = rooms::encrypt_in(provider, conn, room, plaintext);
    if (!sealed)
        return std::unexpected(sealed.error());
    // The hash is replaced in the same statement because it belongs to these exact bytes; changing
    // one alone would leave a pair that no longer matches.
    if (auto r = conn.run("UPDATE outbox SET bytes = ?1, bytes_hash = ?2 WHERE local_id = ?3",
                          *sealed, store::outbox_bytes_hash(*sealed), local_id);
        !r)
        return std::unexpected(StoreError(r.error()));
    return std::move(*sealed);
}

store::Result<void> apply_own_message_in(rooms::Provider &provider, db::Connection &conn,
                                         std::string_view room, std::string_view local_id,
                                         std::int64_t time,
                                         const store::IncomingCheck &suspicious) {
    auto kept = kept_content(conn, room, local_id);
    if (!kept)
        return std::unexpected(kept.error());
    if (!*kept)
        return std::unexpected(nothing_waits(local_id, room));
    // Without content the entry is a post that already has its message row, so only its delivery
    // mark is left to change.
    if (!**kept)
        return mark_sent(conn, local_id);
    auto read = read_waiting(local_id, ***kept);
    if (!read)
        return std::unexpected(read.error());
    const auto &record = *read;
    // Sealing already stored the post, so applying it here would meet its own row; marking it is
    // enough.
    if (std::holds_alternative<message::Post>(record.content))
        return mark_sent(conn, local_id);
    if (std::holds_alternative<message::Typing>(record.content))
        return {};

    auto own = rooms::identity_in(conn);
    if (!own)
        return std::unexpected(own.error());
    if (!*own)
        return std::unexpected(StoreError::db("this store has no identity yet"));
    const std::string &identity = (*own)->identity;
    auto group = rooms::group_in(provider, conn, room);
    if (!group)
        return std::unexpected(group.error());
    auto views = rooms::views_of(*group);
    // Sealing only tried these kinds in a savepoint that was rolled back, so this is where they
    // take effect. The rules run again with the log entry's time and the group's present members,
    // so a record that passed when queued can still be refused. The literal true stands where
    // receive.cpp passes entry.room_change.
    auto applied = rooms::apply_envelope_marked(conn, room, record, identity,
                                                rooms::is_agent_identity(identity), views.person,
                                                views.agent, views.member, time, true, suspicious);
    if (!applied)
        return std::unexpected(applied.error());
    return {};
}

// For example, in a room where person A added this device, posts by A or by this person's other
// devices leave confirmed at 0, and the first post by a person B sets it to 1.
store::Result<void> mark_confirmed_in(db::Connection &conn, std::string_view room,
                                      const rooms::Incoming &result) {
    const auto *posted = std::get_if<rooms::Incoming::Posted>(&result);
    if (!posted)
        return {};
    struct Trust {
        bool confirmed;
        std::optional<std::string> added_by;
    };
    auto trust = conn.row(
        "SELECT confirmed, added_by FROM room_trust WHERE room = ?1",
        [](db::Statement &st) {
            return Trust{st.int64(0) != 0, st.opt_text(1)};
        },
        room);
    if (!trust)
        return std::unexpected(StoreError(trust.error()));
    // Without a trust row there is nothing to confirm, and a confirmed room is never set back
    // here, so both stop before the identity is loaded.
    if (!*trust || (*trust)->confirmed)
        return {};
    auto own = rooms::identity_in(conn);
    if (!own)
        return std::unexpected(own.error());
    if (!*own)
        return std::unexpected(StoreError::db("this store has no identity yet"));
    // People are compared, not devices. When added_by is null the second comparison is false, so a
    // post by anyone but this person confirms the room.
    auto author = rooms::person_of(posted->message.author);
    if (author == rooms::person_of((*own)->identity) || (*trust)->added_by == author)
        return {};
    return store::lift(conn.run("UPDATE room_trust SET confirmed = 1 WHERE room = ?1", room));
}

} // namespace room_sync

namespace store {

// The immediate transaction takes the write lock before the entry is read, so no other writer can
// change the entry or the group state in between. Only a success reaches the commit.
Result<Bytes> Store::encrypt_again(std::string_view room, std::string_view local_id) {
    auto tx = db::Transaction::immediate(conn_);
    if (!tx)
        return std::unexpected(StoreError(tx.error()));
    rooms::Provider provider = this->provider();
    auto sealed = room_sync::encrypt_again_in(provider, conn_, room, local_id);
    if (!sealed)
        return sealed;
    if (auto r = tx->commit(); !r)
        return std::unexpected(StoreError(r.error()));
    return sealed;
}

Result<bool> Store::room_confirmed(std::string_view room) {
    auto roles = roles_in(conn_, room);
    if (!roles)
        return std::unexpected(roles.error());
    // Roles with an empty owner make the room count as confirmed, whatever room_trust holds.
    if (*roles && (*roles)->roles.owner.empty())
        return true;
    auto confirmed = conn_.query_int("SELECT confirmed FROM room_trust WHERE room = ?1", room);
    if (!confirmed)
        return std::unexpected(StoreError(confirmed.error()));
    // No trust row also counts as confirmed; only a row holding 0 gives false.
    return !*confirmed || **confirmed != 0;
}

} // namespace store
