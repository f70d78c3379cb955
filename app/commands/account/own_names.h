// This person's names: the account-wide display name ("profile.name"), the own names in single
// rooms ("profile.rooms") and the nickname the server gave; the commands `own_names`,
// `set_display_name` and `set_room_display_name`.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The synced setting of the own names in rooms.
inline constexpr const char *room_names_setting = "profile.rooms";

// The answer of `own_names`; each key only when present.
struct OwnNames {
    std::optional<std::string> display_name;
    std::optional<std::string> room_name;
    std::optional<std::string> nickname;
    bool operator==(const OwnNames &) const = default;
};
// {"displayName","roomName","nickname"} in that order, absent ones left out.
nlohmann::ordered_json to_json(const OwnNames &names);

// The command `own_names`: the names, with the own name in the room when a room is given
// (trimmed; blank means none). Reads only; no sign-in.
dispatcher::Result own_names(state::Account &account, std::optional<std::string_view> room);

// The command `set_display_name`: the name as received goes to the relay client, which checks,
// stores, puts and states it in every room without an own name. Emits "changed".
dispatcher::Result set_display_name(state::Account &account, std::string_view name);

// The command `set_room_display_name`: sets (or, for none or blank, clears) the own name in the
// room, puts the whole "profile.rooms" and states the name in the room when the store knows it.
// A blank room is refused before locking; a damaged setting is never overwritten. Emits
// "changed".
dispatcher::Result set_room_display_name(state::Account &account, std::string_view room,
                                         std::optional<std::string_view> name);

void bind_own_names(dispatcher::Dispatcher &dispatcher,
                    const std::shared_ptr<state::AppState> &app);

} // namespace commands
