// The checks on a device that asks to be taken back into a room, and the reading of the relay's
// answer to a device's own "rejoin".
#pragma once

#include "core/net/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace net {

// None when the answered account key is the pinned one and its vouch for the identity's
// signature key verifies; else the reason not to add the identity.
std::optional<std::string> rejoin_check(std::span<const std::uint8_t> pinned,
                                        std::span<const std::uint8_t> answered_account,
                                        std::span<const std::uint8_t> answered_signature,
                                        std::span<const std::uint8_t> answered_vouch,
                                        std::string_view identity);
// The relay's answer to "rejoin" for the room: none when taken back; the reason for "the room
// is not open" and "not a member of this room"; else the refusal
// "the room refused the rejoin for {room}: {err}".
Result<std::optional<std::string>> rejoin_answer(std::string_view room,
                                                 const std::optional<std::string> &err);

} // namespace net
