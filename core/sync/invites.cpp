// Reading this account's invitations from the relay.
#include "core/sync/invites.h"

#include "core/net/fields.h"
#include "core/net/net.h"

#include <limits>

namespace net {

// The optional fields stay empty in the row when the answer leaves them out, so a missing time is
// not confused with zero.
Result<InviteRow> invite_row(const json::Sorted &value) {
    InviteRow row;
    auto id = field_str(value, "id");
    if (!id)
        return std::unexpected(id.error());
    row.id = std::string(*id);
    const auto &created = field(value, "created");
    // is_number_integer also holds for unsigned values, so those are compared with the signed
    // maximum before the conversion. 9223372036854775807 passes, while 9223372036854775808 is
    // refused because it would not fit; negative numbers pass.
    const bool fits = created.is_number_integer() &&
                      (!created.is_number_unsigned() ||
                       created.get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits)
        return std::unexpected(Error::protocol("an answer has no whole number created"));
    row.created = created.get<std::int64_t>();
    auto expires = opt_field_ms(value, "expires");
    if (!expires)
        return std::unexpected(expires.error());
    row.expires = *expires;
    auto used = opt_field_ms(value, "usedAt");
    if (!used)
        return std::unexpected(used.error());
    row.used_at = *used;
    auto taken_back = opt_field_bool(value, "takenBack");
    if (!taken_back)
        return std::unexpected(taken_back.error());
    row.taken_back = *taken_back;
    return row;
}

namespace {

// "left", "perMonth" and "nextAt" in that order, then every row of "invites".
Result<Invites> invites_answer(const json::Sorted &ok) {
    // One row that does not fit fails the whole answer, so a caller never gets a shortened list
    // that looks complete.
    Invites out;
    auto left = count_field(ok, "left");
    if (!left)
        return std::unexpected(left.error());
    out.left = *left;
    auto per_month = count_field(ok, "perMonth");
    if (!per_month)
        return std::unexpected(per_month.error());
    out.per_month = *per_month;
    auto next = opt_field_ms(ok, "nextAt");
    if (!next)
        return std::unexpected(next.error());
    out.next_at = *next;
    const auto &list = field(ok, "invites");
    // An empty array is a valid answer and gives no rows; a missing or different value is an
    // error.
    if (!list.is_array())
        return std::unexpected(Error::protocol("an invites answer has no invites"));
    for (const auto &element : list) {
        auto row = invite_row(element);
        if (!row)
            return std::unexpected(row.error());
        out.rows.push_back(std::move(*row));
    }
    return out;
}

} // namespace

// Asks with an empty body. A failed request and a refusal by the relay are separate errors, and
// only an accepted answer is parsed.
Result<Invites> Client::invites() {
    auto reply = request("invites", json::Sorted::object());
    if (!reply)
        return std::unexpected(reply.error());
    auto ok = reply->ok();
    if (!ok)
        return std::unexpected(ok.error());
    return invites_answer(**ok);
}

} // namespace net
