/*
 * Keeps each room's read position and rejoin mark, and reads the outer header of room messages
 * without decrypting them. The functions ending in _in work on the caller's connection, and the
 * Store methods put the remembered facts in front of two of them. The header helpers all go
 * through header_of, so they agree on which bytes count as a room message. check_room_message
 * holds the rule for how each kind of content must be framed.
 */
#include "core/rooms/room_sync.h"

#include "core/store/memo.h"
#include "core/store/store.h"

#include <variant>

namespace room_sync {

store::Result<std::uint64_t> next_seq_in(db::Connection &conn, std::string_view room) {
    auto next = conn.query_int("SELECT next_seq FROM room_sync WHERE room = ?1", room);
    if (!next)
        return std::unexpected(store::StoreError(next.error()));
    // A missing row is an error rather than position 0, so a room that was never set up is not
    // read from the start.
    if (!*next)
        return std::unexpected(
            store::StoreError::db("no read position for room " + std::string(room) +
                                  ": a room gets one when it is created or joined"));
    return static_cast<std::uint64_t>(**next);
}

store::Result<void> set_next_in(db::Connection &conn, std::string_view room,
                                std::uint64_t position) {
    // On an existing row only next_seq changes, so a must_rejoin mark already set there survives a
    // move of the position.
    return store::lift(conn.run("INSERT INTO room_sync (room, next_seq) VALUES (?1, ?2) "
                                "ON CONFLICT(room) DO UPDATE SET next_seq = excluded.next_seq",
                                room, static_cast<std::int64_t>(position)));
}

store::Result<bool> must_rejoin_in(db::Connection &conn, std::string_view room) {
    auto mark = conn.query_int("SELECT must_rejoin FROM room_sync WHERE room = ?1", room);
    if (!mark)
        return std::unexpected(store::StoreError(mark.error()));
    if (!*mark)
        return std::unexpected(
            store::StoreError::db("no read position for room " + std::string(room)));
    return **mark != 0;
}

// The outbox row and the message share local_id. The two updates belong in one transaction, or a
// failure between them leaves an outbox entry marked failed while its message is not.
store::Result<void> mark_failed_in(db::Connection &conn, std::string_view local_id,
                                   std::string_view reason, std::int64_t at) {
    if (auto r =
            conn.run("UPDATE outbox SET failed_reason = ?1, failed_at = ?2 WHERE local_id = ?3",
                     reason, at, local_id);
        !r)
        return std::unexpected(store::StoreError(r.error()));
    return store::lift(conn.run("UPDATE messages SET delivery = 'failed' WHERE id = ?1", local_id));
}

// Reads only the fields MLS leaves in the clear, so it needs no group and no keys. Nothing is
// verified here: the epoch and group id are what the sender claims until the message is processed.
// Unreadable bytes and other message kinds, such as a Welcome, give none.
std::optional<Header> header_of(ByteView bytes) {
    mls::Reader r(bytes);
    mls::MLSMessage message;
    if (!mls::read(r, message))
        return std::nullopt;
    if (const auto *pub = std::get_if<mls::PublicMessage>(&message.message))
        return Header{pub->content.group_id, pub->content.epoch, mls::wire_format::public_message,
                      pub->content.content_type()};
    if (const auto *priv = std::get_if<mls::PrivateMessage>(&message.message))
        return Header{priv->group_id, priv->epoch, mls::wire_format::private_message,
                      priv->content_type};
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> group_id_of(ByteView bytes) {
    auto h = header_of(bytes);
    if (!h)
        return std::nullopt;
    return std::move(h->group_id);
}

std::optional<std::uint64_t> epoch_of(ByteView bytes) {
    auto h = header_of(bytes);
    if (!h)
        return std::nullopt;
    return h->epoch;
}

// A public message counts whatever its content type, while a private one counts only if it carries
// a commit. Unreadable bytes give false, so false does not prove an application message.
bool is_key_change(ByteView bytes) {
    auto h = header_of(bytes);
    return h && (h->wire_format == mls::wire_format::public_message ||
                 h->content_type == mls::ContentType::commit);
}

// Application content must be private so that its text is encrypted, and commits and proposals
// must be public so that their content can be read without the group's keys.
std::expected<void, std::string> check_room_message(const mls::MLSMessage &message) {
    if (const auto *pub = std::get_if<mls::PublicMessage>(&message.message)) {
        if (pub->content.content_type() == mls::ContentType::application)
            return std::unexpected(
                std::string("an application message must be sent as a PrivateMessage"));
        return {};
    }
    if (const auto *priv = std::get_if<mls::PrivateMessage>(&message.message)) {
        if (priv->content_type != mls::ContentType::application)
            return std::unexpected(std::string(
                "a commit or proposal must be sent as a PublicMessage, not a PrivateMessage"));
        return {};
    }
    return std::unexpected(
        std::string("a Welcome, GroupInfo or key package is not a room message"));
}

} // namespace room_sync

namespace store {

// The lambda reads the row through next_seq_in, so its error for a missing position applies here
// too. The room and the kind of fact together name the remembered value.
Result<std::uint64_t> Store::next_seq(std::string_view room) {
    return remembered(conn_, memo(), RoomFact::next_seq, room,
                      [&] { return room_sync::next_seq_in(conn_, room); });
}

Result<bool> Store::must_rejoin(std::string_view room) {
    return remembered(conn_, memo(), RoomFact::must_rejoin, room,
                      [&] { return room_sync::must_rejoin_in(conn_, room); });
}

} // namespace store
