// The room list: the command `rooms`, the rows it is built from, their order, and the rooms'
// problems of the last sync pass.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace commands {

// One row of the list.
struct Room {
    std::string id;
    std::string name;
    std::optional<std::string> nickname;
    std::optional<std::int64_t> last;
    bool confirmed = false;
    bool deleted = false;
    bool left = false;
    bool is_private = false;
    std::optional<std::int64_t> roles_failed_at;
    std::optional<std::string> sync_error;
    std::optional<std::string> description;
    bool operator==(const Room &) const = default;
};

// The row as its JSON object: keys in the fixed order, "last" always (null without messages),
// "nickname", "rolesFailedAt", "syncError" and "description" only when set.
nlohmann::ordered_json to_json(const Room &room);

// Every room of the store as a row, in list order, without sync errors; the first failed read
// ends the list with its text.
std::expected<std::vector<Room>, std::string> room_list(store::Store &store);

// Group rooms before private chats, newest message first (none last), then by id; stable.
void order_chat_list(std::vector<Room> &rooms);

// Replaces the rooms' sync problems with the report's (room, text) pairs; of two for one room
// the later wins. Gives the number of rooms with a problem. The caller holds the account lock.
std::size_t note_room_failures(state::Inner &inner,
                               const std::vector<std::pair<std::string, std::string>> &failures);

// The command `rooms`: waits while a backup or long task holds the account, then answers the
// rows with each room's last sync problem made readable.
dispatcher::Result rooms(state::Account &account);

void bind_room_list(dispatcher::Dispatcher &dispatcher,
                    const std::shared_ptr<state::AppState> &app);

} // namespace commands
