// The room's pending files as commands, and sending a message with them: the list, removing an
// entry, confirming an unclean picture as a plain file, picking files in the native dialog, files
// dropped on the window, and send_with_attachments, which cleans each picture, keeps every file
// sealed with the post and sends them in one message once they are up (the text exactly as post
// does when nothing is pending).
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"
#include "core/records/message.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class Dialogs;
}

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

// By the bytes (photo::sniff): a JPEG, PNG, GIF or WebP is cleaned; any other picture goes as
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

// The attachments' lock. A holder that leaves by an exception marks the list as poisoned; every
// later lock then fails.
class AttachmentsLock {
public:
    explicit AttachmentsLock(state::AppState &app);
    AttachmentsLock(AttachmentsLock &&) noexcept = default;
    ~AttachmentsLock();
    state::Attachments *operator->() const { return &app_->attachments; }
    state::Attachments &operator*() const { return app_->attachments; }

private:
    state::AppState *app_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};
// The locked attachments, or "the attachment list is locked by a failed task" (the lock is let go
// at once).
std::expected<AttachmentsLock, std::string> lock_attachments(state::AppState &app);

// The command bodies.
dispatcher::Result pending_attachments(state::AppState &app, const std::string &room);
dispatcher::Result remove_attachment(state::AppState &app, const std::string &room,
                                     const std::string &id);
dispatcher::Result confirm_attachment_as_file(state::AppState &app, const std::string &room,
                                              const std::string &id);
// Reads and cleans the files without the account lock, then, holding it, keeps the post with its
// files sealed on this device (shown waiting) and syncs the room, which uploads them; with the
// relay down or silent the post waits, as a plain post does, and goes up with a later sync.
// Emits "changed" after a post, and "attachments" with the room's remaining list after a post
// with files. A refusal leaves the list as it was; a post the relay refused shows failed.
dispatcher::Result send_with_attachments(state::AppState &app, const std::string &room,
                                         const std::string &text,
                                         const std::vector<std::string> &handles);
// The several-files dialog, waited for without a lock; what could be added joins the room's list
// (one "error" event per file that could not). Not on the main thread.
dispatcher::Result pick_attachments(state::AppState &app, desktop::Dialogs &dialogs,
                                    const std::string &room);

// Files dropped on the window: added to the room in view ("attachments" event, then one "error"
// per file that could not be added), or refused with the "error" event "open a room first, then
// drop the files there". The entries are made outside the lock.
void on_files_dropped(state::AppState &app, const std::vector<std::filesystem::path> &paths);

void bind_attachments(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app);
// pick_attachments with the shell's dialogs, which outlive the dispatcher's calls.
void bind_pick_attachments(dispatcher::Dispatcher &dispatcher,
                           const std::shared_ptr<state::AppState> &app, desktop::Dialogs &dialogs);

} // namespace commands
