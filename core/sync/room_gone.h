// Whether the store holds a room as deleted or left, and the refusal text that goes with it.
#pragma once

#include "core/net/error.h"

#include <optional>
#include <string_view>

namespace store {
class Store;
}

namespace net {

inline constexpr std::string_view deleted_reason = "this room was deleted by its owner";
inline constexpr std::string_view removed_reason = "removed from this room";
inline constexpr std::string_view not_member_reason = "not a member of this room";

// The deleted text for a room marked deleted, the removed text for one marked left, none for a
// room still held; a failed read is Error::Store.
Result<std::optional<std::string_view>> stored_gone_text(store::Store &store,
                                                         std::string_view room);

} // namespace net
