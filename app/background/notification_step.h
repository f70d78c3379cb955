// Desktop notifications of new messages: the mark from which stored messages count as new, the
// step after each sync that gathers what arrived and picks the notifications by each room's
// level, and showing them with the tray's unread count.
#pragma once

#include "app/commands/rooms/sync_command.h"
#include "app/common/notify.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host {
class Host;
}
namespace state {
struct AppState;
struct Inner;
} // namespace state
namespace store {
class Store;
}

namespace commands {

// At most this many new messages are read per pass; more wait for the next one.
inline constexpr std::int64_t new_messages_per_pass = 200;

// Sets the notification mark once, to the store's newest arrival number (0 without a message,
// without a relay client or when the read fails). A set mark is left alone.
void seed_notifications(state::Inner &inner);

struct NewMessages {
    std::vector<notify::NewMessage> messages; // in arrival order
    std::int64_t highest = 0;                 // the highest arrival read, skipped ones included
    bool read_any = false;
};

// The messages stored after `mark` (at most new_messages_per_pass) as the notification rules
// see them. Messages of rooms the store does not list, and those whose sender cannot be
// labelled, are skipped. None when a read before the walk fails (messages, identity,
// unaccepted devices, rooms, a room's roles or name).
std::optional<NewMessages> collect_new_messages(store::Store &store, std::int64_t mark);

// The level of each room that has a new message, from the synced setting "notify.rooms": an
// unreadable setting is reported and leaves every room at all; one that is not an object is
// reported once per run and makes every room none; a bad entry is reported and makes its
// room none.
std::map<std::string, notify::Level>
notification_levels(state::AppState &app, store::Store &store,
                    const std::vector<notify::NewMessage> &messages);

// The notifications of what arrived since the mark (seeding it first when unset, then giving
// none); moves the mark over every message read, whether it notifies or not. Never fails.
std::vector<notify::Notification> new_notifications(state::AppState &app, state::Inner &inner);

// Shows each notification in order; the notifications-available flag follows the last
// attempt. When any was shown the unread count grows by their number and the tray's tooltip
// follows. Needs no lock.
void show_notifications(host::Host &app, const std::vector<notify::Notification> &notes);
// The same, where a note with an action (`opens[i]` set) runs it when clicked.
void show_notifications(host::Host &app, const std::vector<notify::Notification> &notes,
                        const std::vector<std::function<void()>> &opens);

// The three above as the notification step of the change loop and the sync command.
NotificationStep notification_step(host::Host &app);

} // namespace commands
