// Which newly synced messages raise a desktop notification and what the notifications say; the
// plain one-line form of a message's markdown mention links. Pure functions, no state.
#pragma once

#include "app/common/notify_level.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace message {
struct Mention;
}
namespace store {
class Store;
}

namespace notify {

enum class FileKind { photo, file };

// One newly synced message as the rules see it.
struct NewMessage {
    std::string sender;    // the sender's label
    std::string room;      // room id
    std::string room_name; // as shown
    std::string text;      // empty for a message hidden as suspicious
    std::vector<FileKind> files;
    std::map<std::size_t, std::string> mention_names; // position in the mention list -> name
    std::int64_t time = 0;                            // ms since 1970
    bool private_chat = false;
    bool unaccepted_key = false; // from a device the account has not accepted yet
    bool suspicious = false;
    bool mentions_me = false;
    bool own = false; // written by this account's person (its agents included)
};

struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification &) const = default;
};

// The notifications of the new messages (arrival order): own messages never; level all unless
// the window is focused on the message's room; mentions only for a message that mentions this
// person, with the same exception; none never. One per room, newest room first (ties by room id);
// beyond five rooms the first four and "and {} more chats".
std::vector<Notification> notifications_for(const std::vector<NewMessage> &messages,
                                            const std::map<std::string, Level> &levels,
                                            const std::optional<std::string> &room_in_view,
                                            bool focused);

// "{sender} in {room}", or the sender alone in a private chat; hidden characters shown, white
// space collapsed.
std::string title(const NewMessage &message);
// The key text, the suspicion text, the plain summary cut to 120 characters, or what was sent.
std::string body(const NewMessage &message);
// The text with each mention link "[label](mention:N)" whose N has a name written "@name";
// hidden characters shown, white space collapsed.
std::string plain_summary(std::string_view text,
                          const std::map<std::size_t, std::string> &mention_names);
// The first limit - 1 characters and "…" when the text has more than `limit` characters.
std::string cut(std::string_view text, std::size_t limit);
// Every run of Unicode white space made one space, none at either end.
std::string collapse(std::string_view text);

// "quendal" / "{agent}'s draft is ready in {room}".
Notification draft_notification(std::string_view agent, std::string_view room);

// Whether a mention in `room` should tell the owner: never at level none, else unless the
// window is focused on that room.
bool should_notify_mention(Level level, std::string_view room,
                           const std::optional<std::string> &room_in_view, bool focused);

// The names the mentions of a message are shown by, by position: an agent mention's name, else
// the mentioned person's display name in the room, "unknown person" when a look-up fails.
std::map<std::size_t, std::string> mention_names(store::Store &store, std::string_view room,
                                                 const std::optional<std::string> &own_person,
                                                 const std::vector<message::Mention> &mentions);

} // namespace notify
