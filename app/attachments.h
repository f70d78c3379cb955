// The room's pending files as commands, and sending a message with them: the list, removing an
// entry, confirming an unclean picture as a plain file, and send_with_attachments, which posts
// the text exactly as post does when nothing is pending.
#pragma once

#include "app/dispatcher.h"
#include "app/state.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

inline constexpr std::size_t max_files_per_message = 32;
inline constexpr std::uint64_t max_file_bytes = 20'971'520;

// How a file goes out.
struct UploadPlan {
    enum class Kind { clean, as_is, refuse };
    Kind kind = Kind::as_is;
    std::string media_type;  // as_is
    std::string format_name; // refuse
};

// By the bytes: a picture that can be cleaned is cleaned; any other picture goes as
// application/octet-stream once confirmed and is refused before; anything else goes with the
// name's media type (application/octet-stream in place of an image/ type).
UploadPlan upload_plan(std::span<const std::uint8_t> bytes, std::string_view name,
                       bool confirmed_as_file);
// The media type of the name's part after its last "." (all of it without one), by the table of
// known kinds; application/octet-stream otherwise.
std::string media_type_for(std::string_view name);
// The whole file, at most max_file_bytes: "{} could not be read: {}", "{}: file larger than
// 20 MB".
std::expected<std::vector<std::uint8_t>, std::string> read_pending(const state::PendingFile &file);

// The command bodies.
dispatcher::Result pending_attachments(state::AppState &app, const std::string &room);
dispatcher::Result remove_attachment(state::AppState &app, const std::string &room,
                                     const std::string &id);
dispatcher::Result confirm_attachment_as_file(state::AppState &app, const std::string &room,
                                              const std::string &id);
// Locks the account for its whole run; emits "changed" after a post, and "attachments" with the
// room's remaining list after a post with files.
dispatcher::Result send_with_attachments(state::AppState &app, const std::string &room,
                                         const std::string &text,
                                         const std::vector<std::string> &handles);

// Files dropped on the window: added to the room in view ("attachments" event, then one "error"
// per file that could not be added), or refused with the "error" event "open a room first, then
// drop the files there". The entries are made outside the lock.
void on_files_dropped(state::AppState &app, const std::vector<std::filesystem::path> &paths);

void bind_attachments(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app);

} // namespace commands
