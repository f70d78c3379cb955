// Applying a validated history snapshot's records to the store, inside the import's transaction,
// and recomputing the hidden flag of the messages whose record left it out.
#pragma once

#include "core/records/json.h"
#include "core/store/db.h"
#include "core/store/error.h"
#include "core/store/messages.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace snapshot {

// What one import added.
struct Counts {
    std::uint64_t rooms = 0;
    std::uint64_t messages = 0;
};

// Ids of inserted messages whose record carried no boolean "hiddenSuspicious", in byte order.
using MissingHidden = std::set<std::string>;

// Writes one validated record (any type but "accountKey") where the store lacks it. Db for
// database errors and the refusals of the pinning, key-change and profile writers.
store::Result<void> apply_record(db::Connection &conn, const json::Ordered &record, Counts &counts,
                                 MissingHidden &missing);
// Screens each message of the set with `screen` when its room has stored roles with an owner
// that turn suspicious messages off, and hides it when anything is found. Db "room {} screens
// posts, but no check was given" when such a message meets an empty check.
store::Result<void> recompute_missing_hidden(db::Connection &conn, const MissingHidden &missing,
                                             const store::IncomingCheck &screen);
// Whether this import inserted the message.
store::Result<bool> added_here(db::Connection &conn, std::string_view id);
// The message's room, author and sending time; Db "a snapshot record names message {}, which
// the snapshot does not hold".
store::Result<std::tuple<std::string, std::string, std::int64_t>> message_meta(db::Connection &conn,
                                                                               std::string_view id);

} // namespace snapshot
