// The files of a message as commands: finding one file of one message, the user texts of failed
// downloads, a self-removing temporary folder for one download, and the commands that keep a
// file (`fetch_file`), ask this person's other devices for a gone one (`ask_other_devices`),
// show a picture (`photo_data`) or a markdown file (`md_file`) and save a file where the user
// chooses (`save_file`).
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"
#include "core/net/error.h"
#include "core/records/message.h"
#include "core/store/store.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {
class Dialogs;
}

namespace commands {

// The largest picture photo_data shows (20 MiB) and the largest markdown file md_file reads
// (2 MiB), by the size the message names.
inline constexpr std::uint64_t max_photo_bytes = 20'971'520;
inline constexpr std::uint64_t max_markdown_bytes = 2'097'152;

// The file at `index` of the message in the room, reading only that message and its files:
// "that message is not in this room", "that message was deleted", "that message's account key
// is not accepted yet", "that file is no longer available", or a failed read ("the messages
// could not be read: {}", "the unaccepted devices could not be read: {}", "that message's files
// could not be read: {}").
std::expected<message::FileRef, std::string> file_at(store::Store &store, std::string_view room,
                                                     std::string_view message, std::uint64_t index);

// The user text of a failed download or ask: "the server no longer has it", "the file is
// damaged", a write failure's own text, else "the file could not be downloaded: {}" passed
// through note_if_dead (which clears the connected mark of a dead client).
std::string download_error(state::Inner &inner, const net::Error &error);

// A private folder "quendal-download-{id}" in the system's temporary folder holding one
// downloaded file while a command reads it; destroying the value removes the folder with all
// it holds (a failure to remove is ignored).
class TempDownload {
public:
    // Makes the folder (mode 0700) for a file called `name`, whose '/', '\' and control
    // characters become '_' ("file" for an empty name): "a temporary folder could not be made:
    // {}".
    static std::expected<TempDownload, std::string> make(std::string_view name);
    // The same folder in `parent` in place of the system's temporary folder.
    static std::expected<TempDownload, std::string> make_in(const std::filesystem::path &parent,
                                                            std::string_view name);
    TempDownload(TempDownload &&other) noexcept;
    TempDownload &operator=(TempDownload &&) = delete;
    TempDownload(const TempDownload &) = delete;
    ~TempDownload();

    const std::filesystem::path &folder() const { return folder_; }
    const std::filesystem::path &file() const { return file_; }

private:
    TempDownload(std::filesystem::path folder, std::filesystem::path file, int lock)
        : folder_(std::move(folder)), file_(std::move(file)), lock_(lock) {}
    std::filesystem::path folder_;
    std::filesystem::path file_;
    int lock_ = -1; // the folder, open and locked while the download lives
};

// The name a downloaded file gets inside its temporary folder.
std::string temp_file_name(std::string_view name);

// Removes the folders "quendal-download-*" in `temp` that belong to this user, left behind by a
// run that ended in the middle of a download; links, other entries and the folders of downloads
// still running (another copy of the program holds their lock) stay. Never fails.
void remove_leftover_downloads(const std::filesystem::path &temp);
// The same in the system's temporary folder; called once at start-up.
void remove_leftover_downloads();

// "{room}/{message}/{index}", the photo cache's key of one file.
std::string photo_cache_key(std::string_view room, std::string_view message, std::uint64_t index);

// Where saved files go first: the user's download folder (XDG), else ~/Downloads when it is a
// folder, else the home folder.
std::filesystem::path download_folder();

// The native save dialog suggesting `name` and starting in `folder`: the chosen local path,
// none when the user chose nothing, "the chosen place could not be used: {}" or "the save
// dialog closed unexpectedly". Blocks; not on the main thread.
std::expected<std::optional<std::filesystem::path>, std::string>
save_file_dialog(desktop::Dialogs &dialogs, std::string name, std::filesystem::path folder = {});

// The command bodies; each locks the account for its whole run (save_file lets go of it while
// its dialog is open).
// Keeps the file on this device: "saved", then "changed".
dispatcher::Result fetch_file(state::Account &account, std::string_view room,
                              std::string_view message, std::uint64_t index);
// Records an ask for the file and asks the relay; the record goes again when the ask fails:
// "asked", then "changed".
dispatcher::Result ask_other_devices(state::Account &account, std::string_view room,
                                     std::string_view message, std::uint64_t index);
// A picture as "data:{type};base64,{bytes}", from the photo cache when it holds it.
dispatcher::Result photo_data(state::AppState &app, std::string_view room, std::string_view message,
                              std::uint64_t index);
// A markdown file's whole text.
dispatcher::Result md_file(state::Account &account, std::string_view room, std::string_view message,
                           std::uint64_t index);
// The plain file at the place the user chooses, which starts in the download folder:
// {"savedTo": the folder it went to}, or "cancelled" with nothing done.
dispatcher::Result save_file(state::Account &account, desktop::Dialogs &dialogs,
                             std::string_view room, std::string_view message, std::uint64_t index);

// Binds the five commands; the dialogs must outlive the dispatcher's calls.
void bind_message_files(dispatcher::Dispatcher &dispatcher,
                        const std::shared_ptr<state::AppState> &app, desktop::Dialogs &dialogs);

} // namespace commands
