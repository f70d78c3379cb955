// Read positions of the rooms' logs, and the header of a log entry read without decrypting it.
// (Not "sync": POSIX sync() owns that name.)
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"
#include "mls/framing.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace room_sync {

using ByteView = std::span<const std::uint8_t>;

// The next place of the room's log to read. Db "no read position for room {}: a room gets one
// when it is created or joined" without a row.
store::Result<std::uint64_t> next_seq_in(db::Connection &conn, std::string_view room);
// Moves the read position, creating the row (not marked for rejoining) when missing; leaves the
// rejoin mark as it is.
store::Result<void> set_next_in(db::Connection &conn, std::string_view room,
                                std::uint64_t position);
// Whether the room must be joined again before it is read on. Db "no read position for room {}".
store::Result<bool> must_rejoin_in(db::Connection &conn, std::string_view room);

// Marks an outbox entry failed with the reason and time, and its message (when it has one) as
// failed in delivery.
store::Result<void> mark_failed_in(db::Connection &conn, std::string_view local_id,
                                   std::string_view reason, std::int64_t at);

// A Welcome waiting to be handed to the relay for one newcomer.
struct PendingWelcome {
    std::int64_t id = 0; // delivery order; given back once delivered
    std::string room;
    std::uint64_t place = 0; // the adding key change's place; a repair's place + 1
    std::string to_identity;
    std::vector<std::uint8_t> bytes; // the Welcome as an MLS message
    bool operator==(const PendingWelcome &) const = default;
};

// What a log entry's bytes say about themselves before anything is decrypted.
struct Header {
    std::vector<std::uint8_t> group_id;
    std::uint64_t epoch = 0;
    mls::WireFormat wire_format = 0; // public_message or private_message
    mls::ContentType content_type = mls::ContentType::application;
};

// The header of an MLS message holding a PublicMessage or PrivateMessage (bytes after it are
// not examined); none for anything else.
std::optional<Header> header_of(ByteView bytes);
std::optional<std::vector<std::uint8_t>> group_id_of(ByteView bytes);
std::optional<std::uint64_t> epoch_of(ByteView bytes);
// True for a PublicMessage (key changes travel as PublicMessage, room records as
// PrivateMessage) and for a commit framed as PrivateMessage, which readers refuse but which
// changes the room's epoch all the same.
bool is_key_change(ByteView bytes);

// The protocol message of a decoded MLS message, refusing what a room log may not carry: a
// Welcome, GroupInfo or key package, an application message framed as PublicMessage, and a
// commit or proposal framed as PrivateMessage (so that every key change is seen as one). The
// error is the reason, for "not a room message: {}".
std::expected<void, std::string> check_room_message(const mls::MLSMessage &message);

} // namespace room_sync
