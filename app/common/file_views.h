// Where each file of a message stands on this device, and its kind, as the message list shows
// them.
#pragma once

#include "core/records/message.h"
#include "core/store/store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// One file of a message: its place in the message's list, name, plain size, kind ("photo",
// "md" or "file") and state ("kept", "missing", "gone", "asked", "none", or "waiting" for a file
// of an own post still to go up, which has no reference yet).
struct MessageFile {
    std::uint64_t index = 0;
    std::string name;
    std::uint64_t size = 0;
    std::string kind;
    std::string state;
    bool operator==(const MessageFile &) const = default;
};

// {"index":…,"name":…,"size":…,"kind":…,"state":…} in that order.
nlohmann::ordered_json to_json(const MessageFile &file);

// How long an ask of this person's other devices shows as "asked": 7 days.
inline constexpr std::int64_t ask_shown_ms = 604'800'000;

// "photo" for the four picture types (exact, case-sensitive), "md" for a name ending in ".md"
// (ASCII case ignored) or the type "text/markdown", else "file".
std::string file_kind(std::string_view name, std::string_view type);

// The files' views in order, at the time `now` (ms since 1970). A kept mark whose copy is gone
// shows "missing" and is cleared in the store, or, with `vanished` given, its reference is added
// there for the caller to clear once its read is over (clear_vanished). The first failure ends
// the call.
std::expected<std::vector<MessageFile>, std::string>
message_files_at(store::Store &store, std::string_view room,
                 const std::vector<message::FileRef> &files, std::int64_t now,
                 std::vector<std::string> *vanished = nullptr);
// The same at the wall clock's time; "the clock is before 1970: {}".
std::expected<std::vector<MessageFile>, std::string>
message_files_in(store::Store &store, std::string_view room,
                 const std::vector<message::FileRef> &files,
                 std::vector<std::string> *vanished = nullptr);

// Clears the kept marks of the room's files whose copies were found gone and are still gone, each
// once; the first failure ends it with "the kept mark could not be cleared: {}".
std::expected<void, std::string> clear_vanished(store::Store &store, std::string_view room,
                                                const std::vector<std::string> &vanished);

} // namespace commands
