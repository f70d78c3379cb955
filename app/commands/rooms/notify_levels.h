// Each room's notification level in the synced setting "notify.rooms" and the window-side
// values the notification step reads: the commands `notify_level`, `set_notify_level`,
// `notifications_available` and `set_room_in_view`.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The synced setting that holds the levels.
inline constexpr const char *notify_setting = "notify.rooms";

// The command `notify_level`: the room's level word ("all" without a setting or an entry).
// Refuses "the room is empty" before locking; then the client's refusal, "the notification
// level could not be read: {}" or the level reader's failure text.
dispatcher::Result notify_level(state::Account &account, std::string_view room);

// The command `set_notify_level`: writes the room's entry (also for all) into the whole object
// and puts it on the relay. Refuses a blank room and a level that is not exactly "all",
// "mentions" or "none" before locking. A stored value that is not an object is replaced by this
// room's entry alone and reported by an "error" event; a stored text that is not JSON is not
// touched. Emits "changed" after the lock is released.
dispatcher::Result set_notify_level(state::Account &account, std::string_view room,
                                    std::string_view level);

// The command `notifications_available`: whether the last notification could be shown.
dispatcher::Result notifications_available(const state::AppState &app);

// The command `set_room_in_view`: the room in view as given (not trimmed), none for null.
dispatcher::Result set_room_in_view(state::AppState &app, std::optional<std::string> room);

void bind_notify_levels(dispatcher::Dispatcher &dispatcher,
                        const std::shared_ptr<state::AppState> &app);

} // namespace commands
