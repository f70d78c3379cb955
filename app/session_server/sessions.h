// The session memory: what the server keeps for each session folder between calls, for as long
// as the program runs.
#pragma once

#include "core/records/message.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace session_server {

// A draft a session filed: the room it waits in, the agent it is filed for, and for a question
// the member asked.
struct Made {
    std::string room;
    std::string agent;
    std::optional<message::Mention> asked;
    bool operator==(const Made &) const = default;
};

// The last message handed to a folder's sessions for a room.
struct ReadMarker {
    std::int64_t at = 0;
    std::string id;
    bool operator==(const ReadMarker &) const = default;
};

// Shared by every connection; `mutex` (the session memory lock) is held only for one short read
// or write at a time.
struct Sessions {
    std::mutex mutex;
    std::map<std::filesystem::path, std::map<std::string, Made>> made;
    std::map<std::filesystem::path, std::map<std::string, ReadMarker>> marks;
};

// Records the folder's draft, replacing an older entry of that id.
void remember_draft(Sessions &sessions, const std::filesystem::path &folder, std::string_view id,
                    Made made);

// The draft the folder's sessions filed, if they filed it.
std::optional<Made> made_here(Sessions &sessions, const std::filesystem::path &folder,
                              std::string_view id);

// The folder's read marker for the room, if it has one.
std::optional<ReadMarker> read_marker(Sessions &sessions, const std::filesystem::path &folder,
                                      std::string_view room);

// Puts the folder's read marker for the room at that message, replacing the old one.
void set_marker(Sessions &sessions, const std::filesystem::path &folder, std::string_view room,
                std::int64_t at, std::string_view id);

} // namespace session_server
