// A role record that arrived as an entry of a room's log: trusted and kept in the room's chain,
// or noted as a failure while the roles stay as they are.
#pragma once

#include "core/records/role_record.h"
#include "core/rooms/storage.h"
#include "core/store/error.h"

#include <cstdint>
#include <string_view>

namespace rooms {

// Runs inside the entry's transaction. A record that fails a trust check (no pinned key for its
// signer, another fingerprint than stated, a broken link, a signer without a role in force, a
// hash other than the trusted head's) is noted as the room's role failure and counts as handled.
// Db "room {} received a role record that cannot be read: {}", "room {} received a role record
// for room {}", the clock's and the store's failures stop the page.
store::Result<void> apply_role_entry_in(Provider &provider, db::Connection &conn,
                                        std::string_view room, std::int64_t place,
                                        const role_record::SignedRecord &signed_record);

} // namespace rooms
