// Joining a room from a Welcome that another member's key change made for this device, and the
// newcomers of this device's own pending key change. Store::join_room and
// Store::welcome_is_redundant are declared in store.h.
#pragma once

#include "core/rooms/storage.h"
#include "core/store/error.h"
#include "mls/group.h"

#include <string>
#include <vector>

namespace rooms {

// What a join did besides joining.
struct Joined {
    // Local ids of this device's own key changes in the room that the relay never took; the
    // join dropped them from the outbox.
    std::vector<std::string> dropped_changes;
    bool operator==(const Joined &) const = default;
};

// The identities the Add proposals of this device's pending commit add, in proposal order;
// empty without a pending commit. Db "the key change's newcomers could not be read: {}" when
// the storage fails.
store::Result<std::vector<std::string>> added_in_pending(Provider &provider,
                                                         const mls::Group &group);

} // namespace rooms
