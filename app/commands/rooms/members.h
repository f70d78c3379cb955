// Who is in a room and what this person may do there, from the local store alone: the commands
// `members` and `room_rights`, and the rules other commands share (finding a member by
// nickname, the room's roles and people).
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

enum class Role { owner, admin, member };
std::string_view role_text(Role role);

// One row of the member list.
struct Member {
    std::string name;
    std::optional<std::string> handle;
    std::uint64_t devices = 0;
    Role role = Role::member;
    bool me = false;
    bool can_make_admin = false;
    bool can_unmake_admin = false;
    bool can_pass_ownership = false;
    bool can_remove = false;
    bool agents_off = false;
    bool operator==(const Member &) const = default;
};

// What this person may do in the room.
struct RoomRights {
    Role role = Role::member;
    bool can_rename = false;
    bool can_add = false;
    bool can_delete = false;
    bool can_leave = false;
    std::optional<std::string> leave_reason;
    std::optional<std::uint32_t> agent_ceiling;
    bool suspicious_off = false;
    std::string agent_files = "review";
    bool operator==(const RoomRights &) const = default;
};

// The objects with their keys in the fixed order; "handle" and "leaveReason" only when set,
// "agentCeiling" always (null without a ceiling).
nlohmann::ordered_json to_json(const Member &member);
nlohmann::ordered_json to_json(const RoomRights &rights);

// Owner, else admin when listed as one, else member.
Role role_of(const store::Roles &roles, std::string_view person);
// The roles in force; "the roles of {} could not be read: {}", or "this room's roles are not
// known yet; sync the room first" without stored roles.
std::expected<store::Roles, std::string> room_roles(store::Store &store, std::string_view room);
// The account ids of the room's members (an agent counts as its owner), distinct, ascending.
std::expected<std::vector<std::string>, std::string> room_people(store::Store &store,
                                                                 std::string_view room);
// Account id -> how many of the identities are devices (agents count 0), by account id.
std::map<std::string, std::uint64_t> device_counts(const std::vector<std::string> &members);
// The rights of a role among `people` people (agent fields at their defaults).
RoomRights rights_for(Role role, std::size_t people, bool deleted, bool left, bool is_private);
// One row per entry of `counts`, in its order; fails with a label's text.
std::expected<std::vector<Member>, std::string>
build_members(store::Store &store, std::string_view room, std::string_view me, Role my_role,
              const store::Roles &roles, const std::map<std::string, std::uint64_t> &counts,
              bool gone);
std::expected<std::vector<Member>, std::string> app_members(store::Store &store,
                                                            std::string_view room);
std::expected<RoomRights, std::string> app_room_rights(store::Store &store, std::string_view room);
// The account id of the one person of the room whose pinned nickname is the name with white
// space trimmed, case mattering: "the member is empty", "no member is named {}", "more than one
// member is named {}", "the nickname of a member could not be read: {}".
std::expected<std::string, std::string> member_person(store::Store &store, std::string_view room,
                                                      std::string_view name);

void bind_members(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app);

} // namespace commands
