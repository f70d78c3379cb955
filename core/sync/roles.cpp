// Changing a room's roles: the next signed record of its role chain, built from the checked head
// with one edit, sent with "setRoles" and brought back through a sync of the room.
#include "core/net/fields.h"
#include "core/net/net.h"

#include <algorithm>
#include <limits>

namespace net {

namespace {

// Used twice: for a room known to be private, and for a role chain whose head holds no room
// record.
constexpr std::string_view private_refusal = "a private chat has no owner or admins";
// Compared whole with the relay's refusal; only this text leads to a second attempt.
constexpr std::string_view retry_text = "the room's roles changed; try again";

// Sorting comes first because unique removes only neighbouring equals: b, a, b becomes a, b.
void sort_unique(std::vector<std::string> &list) {
    std::ranges::sort(list);
    auto [first, last] = std::ranges::unique(list);
    list.erase(first, last);
}

} // namespace

// Builds and signs the record that follows the stored head, without sending it. After head number
// 7 the new one has number 8 and the hash of 7 as `prev`, so it fits only while 7 is still the
// newest.
Result<role_record::SignedRecord> Client::build_role_record(std::string_view room,
                                                            const RoleEdit &edit) {
    auto head = store_.role_head(room);
    if (!head)
        return std::unexpected(Error::store(head.error()));
    if (!*head)
        return std::unexpected(Error::protocol("room " + std::string(room) +
                                               " holds no signed role record yet; read it "
                                               "before changing its roles"));
    auto me = identity();
    if (!me)
        return std::unexpected(me.error());
    auto account = person_of(*me);
    if (!account)
        return std::unexpected(account.error());
    const role_record::RoomRecord *head_record = (*head)->record.room_record();
    if (!head_record)
        return std::unexpected(Error::refused(std::string(private_refusal)));
    // A copy of the head: whatever the edit leaves alone is carried over into the new record.
    role_record::RoomRecord next = *head_record;
    // Checked before adding one, since the unsigned number would wrap to 0.
    if (next.n == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(
            Error::protocol("room " + std::string(room) + "'s role record number is too large"));
    next.n += 1;
    next.prev = (*head)->hash;
    // The record names the person behind this device's identity, not the device.
    next.by = std::string(*account);
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    next.at = *now;
    // The edit sees the record with its new number, hash, author and time, and must run before the
    // signing, which has to cover its changes.
    edit(next);
    auto signed_record = store_.sign_role_record(role_record::Record{std::move(next)});
    if (!signed_record)
        return std::unexpected(Error::store(signed_record.error()));
    return std::move(*signed_record);
}

// Three outcomes: an error when no answer came, nullopt when the relay took the record, and the
// relay's reason when it did not. change_roles needs the reason as a value to decide whether to
// try again.
Result<std::optional<std::string>>
Client::request_set_roles(std::string_view room, const role_record::SignedRecord &record) {
    json::Sorted signed_value = json::Sorted::object();
    signed_value["record"] = record.text;
    signed_value["sig"] = record.sig;
    json::Sorted body = json::Sorted::object();
    body["room"] = std::string(room);
    body["record"] = std::move(signed_value);
    auto reply = request("setRoles", std::move(body));
    if (!reply)
        return std::unexpected(reply.error());
    if (!reply->err && !reply->refused)
        return std::nullopt;
    std::string reason = reply->err ? *reply->err : *reply->refused;
    // The reason of any refusal is shown to note_room_gone first; if that call fails, its error is
    // returned in place of the reason.
    if (auto r = note_room_gone(room, reason); !r)
        return std::unexpected(r.error());
    return reason;
}

// The edit may run twice, on two different heads, so it must work from the record it is given and
// keep nothing from its first run.
Result<void> Client::change_roles(std::string_view room, const RoleEdit &edit) {
    if (auto r = refuse_agent_change("do this"); !r)
        return r;
    auto is_private = is_private_room(room);
    if (!is_private)
        return std::unexpected(is_private.error());
    if (*is_private)
        return std::unexpected(Error::refused(std::string(private_refusal)));

    auto attempt = [&]() -> Result<std::optional<std::string>> {
        auto record = build_role_record(room, edit);
        if (!record)
            return std::unexpected(record.error());
        return request_set_roles(room, *record);
    };
    auto refused = attempt();
    if (!refused)
        return std::unexpected(refused.error());
    // Another change got in first. The sync fetches the newer head, and the second attempt builds
    // on it. There is no third: the same refusal again goes to the caller.
    if (*refused && **refused == retry_text) {
        if (auto synced = sync_room(room); !synced)
            return std::unexpected(synced.error());
        refused = attempt();
        if (!refused)
            return std::unexpected(refused.error());
    }
    if (*refused)
        return std::unexpected(Error::refused(std::move(**refused)));
    // The relay has already taken the change here, so an error from this sync does not mean that
    // the roles stayed as they were.
    if (auto synced = sync_room(room); !synced)
        return std::unexpected(synced.error());
    return {};
}

// Naming someone who is already an admin leaves the list as it is, but a new record is still
// signed and sent.
Result<void> Client::set_role(std::string_view room, std::string_view person, bool admin) {
    const std::string who(person);
    return change_roles(room, [who, admin](role_record::RoomRecord &r) {
        if (admin) {
            if (std::ranges::find(r.admins, who) == r.admins.end()) {
                r.admins.push_back(who);
                std::ranges::sort(r.admins);
            }
        } else {
            std::erase(r.admins, who);
        }
    });
}

// With owner a and admins b and c, passing to b gives owner b and admins a and c: the old owner
// stays on as an admin.
Result<void> Client::pass_ownership(std::string_view room, std::string_view person) {
    const std::string who(person);
    return change_roles(room, [who](role_record::RoomRecord &r) {
        // Copied before the next line overwrites it.
        const std::string old_owner = r.owner;
        r.owner = who;
        std::erase_if(r.admins, [&](const std::string &a) { return a == who || a == old_owner; });
        r.admins.push_back(old_owner);
        std::ranges::sort(r.admins);
    });
}

// The record lists who is barred, so allowing removes the person and forbidding adds them.
Result<void> Client::allow_agents(std::string_view room, std::string_view person, bool allowed) {
    const std::string who(person);
    return change_roles(room, [who, allowed](role_record::RoomRecord &r) {
        auto &barred = r.settings.no_agents;
        if (allowed)
            std::erase(barred, who);
        else if (std::ranges::find(barred, who) == barred.end())
            barred.push_back(who);
        sort_unique(barred);
    });
}

Result<void> Client::set_suspicious(std::string_view room, bool off) {
    return change_roles(room,
                        [off](role_record::RoomRecord &r) { r.settings.suspicious_off = off; });
}

Result<void> Client::set_agent_files(std::string_view room, role_record::AgentFiles rule) {
    return change_roles(room,
                        [rule](role_record::RoomRecord &r) { r.settings.agent_files = rule; });
}

// No ceiling clears the setting, which differs from a ceiling of 0.
Result<void> Client::set_agent_ceiling(std::string_view room,
                                       std::optional<std::uint16_t> ceiling) {
    return change_roles(
        room, [ceiling](role_record::RoomRecord &r) { r.settings.agent_ceiling = ceiling; });
}

} // namespace net
