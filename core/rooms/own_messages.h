// This device's own room records after they were queued: encrypting a waiting record again when
// the room's group moved on, letting a record take effect when reading reaches its log entry
// (from the plaintext the outbox kept, never from the log), and the confirmation of a room
// joined through someone else's invitation. The Store methods encrypt_again and room_confirmed
// are declared in store.h; everything here runs inside the caller's transaction.
#pragma once

#include "core/rooms/apply.h"
#include "core/rooms/storage.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "core/store/messages.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace room_sync {

// Encrypts the entry's kept record again for the room's group as it is now and stores the new
// bytes in the entry; content and state columns stay. An entry without kept content is rebuilt
// as a post from its stored message (text, reply-to, files; no mentions). Db "no chat message
// {} waits in the outbox of {}", "the waiting message {} could not be written: {}", and
// rooms::encrypt_in's failures.
store::Result<std::vector<std::uint8_t>> encrypt_again_in(rooms::Provider &provider,
                                                          db::Connection &conn,
                                                          std::string_view room,
                                                          std::string_view local_id);

// Lets an own record take effect at its log entry's `time`: a post (or an entry without content)
// is marked 'sent'; a typing notice does nothing; every other kind is applied under the room's
// rules with this device as its sender. Db "nothing called {} waits in the outbox of {}", "the
// waiting message {} is damaged: {}", "the waiting message {} needs a newer quendal", "this
// store has no identity yet", the loading failures; the rules' refusals unchanged. The caller
// removes the entry after a success.
store::Result<void> apply_own_message_in(rooms::Provider &provider, db::Connection &conn,
                                         std::string_view room, std::string_view local_id,
                                         std::int64_t time, const store::IncomingCheck &suspicious);

// Confirms a room joined through an invitation when the received entry is a chat message of a
// person other than this one and the one who added this device. Db "this store has no identity
// yet".
store::Result<void> mark_confirmed_in(db::Connection &conn, std::string_view room,
                                      const rooms::Incoming &result);

} // namespace room_sync
