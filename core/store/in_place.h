// The count of message rows changed in place: edits, deletions and hidden flags rewrite a row
// (and a forgotten failed post removes one) without adding any, which a reader that only looks
// for new rows would miss. A trigger of the schema keeps the count.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <cstdint>

namespace store {

// How many message rows were changed in place or removed since the store was made; it only
// grows. Setting a field to the value it had does not count.
Result<std::uint64_t> messages_changed_in_place_in(db::Connection &conn);

// The log of messages changed after they were stored (table message_changes): the highest
// entry so far (0 for none), whether a message logged above `after` is gone from the store,
// and forgetting the entries up to `upto`.
Result<std::int64_t> message_changes_mark_in(db::Connection &conn);
Result<bool> messages_removed_since_in(db::Connection &conn, std::int64_t after);
Result<void> forget_message_changes_in(db::Connection &conn, std::int64_t upto);

} // namespace store
