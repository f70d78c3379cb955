// This account's invitations as the relay lists them ("invites"): the counts and one row per
// invitation, read strictly in the relay's order.
#pragma once

#include "core/net/error.h"
#include "core/records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace net {

// One invitation.
struct InviteRow {
    std::string id;
    std::int64_t created = 0;
    std::optional<std::int64_t> expires;
    std::optional<std::int64_t> used_at;
    std::optional<bool> taken_back;
    bool operator==(const InviteRow &) const = default;
};

// How many invitations are left and allowed per month, when the next is due, and the rows.
struct Invites {
    std::uint32_t left = 0;
    std::uint32_t per_month = 0;
    std::optional<std::int64_t> next_at;
    std::vector<InviteRow> rows;
    bool operator==(const Invites &) const = default;
};

// Reads one element of an invites answer's list: "id" (text), "created" (a whole number in the
// signed 64-bit range), then the optional "expires", "usedAt" and "takenBack". Fails with
// Error::Protocol naming the first key that does not fit.
Result<InviteRow> invite_row(const ::json::Sorted &value);

} // namespace net
