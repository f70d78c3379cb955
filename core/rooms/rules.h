// Whether the committer of a received key change may add whom it adds, by the room's roles and
// the people already in the room. A pure check: it changes nothing.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <span>
#include <string>
#include <string_view>

namespace rooms {

// Checks the identities a key change by `committer_person` adds against the room's roles and
// `present` (the people in the room before the change, without pending removals). True when
// the committer is the owner or an admin in force, or the room is a private chat; false when an
// ordinary member added no new person. Refused "this room's roles are not known yet", "a
// private chat holds only its two people", "an agent key needs a person who is already a member
// of this room", "an agent key does not change who is in a room" (the agent's person may not
// bring agents), "only the room's owner or an admin may add a new person"; store reads' failures
// pass on.
store::Result<bool> check_change_against_roles(db::Connection &conn, std::string_view room,
                                               std::string_view committer_person,
                                               std::span<const std::string> added,
                                               std::span<const std::string> present);

} // namespace rooms
