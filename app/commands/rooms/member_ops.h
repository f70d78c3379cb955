// Changing who is in a room and what they may do: finding the member a command names, and the
// commands that add a person, change a member's role or agents, remove a member and open a
// private chat with one.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace commands {

// The room (trimmed) and the account id of the member named in it.
struct MemberTarget {
    std::string room;
    std::string person;
    bool operator==(const MemberTarget &) const = default;
};

// Resolves the member: "the room is empty" for a blank room; signs in when not marked
// connected; then the one member of the room whose pinned nickname is the trimmed member text
// (member_person's texts, made readable). `lock` holds the account; a sign-in lets it go
// meanwhile (see connect_if_needed).
std::expected<MemberTarget, std::string>
member_target(state::AccountLock &lock, std::string_view room, std::string_view member);

void bind_member_ops(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app);

} // namespace commands
