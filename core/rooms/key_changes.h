// Key changes of this device: a commit that adds and removes members, staged as the group's
// pending commit and queued in the outbox until the relay places it; then merged or dropped.
// The `_in` functions run inside the caller's transaction (the Store method send_change, in
// store.h, opens its own).
#pragma once

#include "core/rooms/storage.h"
#include "core/store/error.h"
#include "mls/group.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rooms {

using Bytes = std::vector<std::uint8_t>;

// A key change as it is sent: the commit (a PublicMessage) and, when it adds someone, the
// Welcome, both as MLS message bytes.
struct KeyChange {
    Bytes commit;
    std::optional<Bytes> welcome;
    bool operator==(const KeyChange &) const = default;
};

// Builds one commit removing `remove` (member identities, in order) and adding the devices of
// `key_packages` (in order), and stages it as the group's pending commit; the group keeps its
// epoch. Db "key package: {}", "not a key package", "{} is not in room {}", "key change: {}",
// "welcome: {}", and the loading failures.
store::Result<KeyChange> propose_in(Provider &provider, db::Connection &conn, std::string_view room,
                                    std::span<const Bytes> key_packages,
                                    std::span<const std::string> remove);

// Merges the pending commit and records who joined and who left (member generations). Db "no
// key change of this device is pending in {}", "apply key change: {}".
store::Result<void> confirm_in(Provider &provider, db::Connection &conn, std::string_view room);

// Drops the pending commit; nothing to drop is no failure. Db "discard key change: {}".
store::Result<void> discard_in(Provider &provider, db::Connection &conn, std::string_view room);

// The member identities of a group in leaf order.
std::vector<std::string> leaf_identities(const mls::Group &group);

} // namespace rooms
