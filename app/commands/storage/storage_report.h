// The storage report: what the program keeps on this computer, measured on disk in the profile
// folder, the free space beside it, this device's keep times, and one row per room with its
// texts, kept photos and other kept files.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace commands {

// Keep-time texts of one place: "forever", "365", "90", "30", "7" or "0".
struct KeepTimes {
    std::string photos;
    std::string files;
    bool operator==(const KeepTimes &) const = default;
};

// One room's row.
struct StorageRoom {
    std::string room;
    std::string name;
    std::optional<std::string> nickname;
    bool is_private = false;
    std::uint64_t text = 0;   // bytes of texts here and in the agents' stores
    std::uint64_t photos = 0; // sealed bytes of kept photos
    std::uint64_t files = 0;  // sealed bytes of other kept files
    std::uint64_t total = 0;
    std::optional<std::string> photos_keep; // the room's own times; none: follows the device
    std::optional<std::string> files_keep;
    std::vector<std::string> not_searchable;
    bool operator==(const StorageRoom &) const = default;
};

struct StorageReport {
    std::uint64_t store_bytes = 0;
    std::uint64_t files_bytes = 0;
    std::uint64_t agents_bytes = 0;
    std::uint64_t app_bytes = 0;
    std::optional<std::uint64_t> free_bytes;
    KeepTimes device;
    std::vector<StorageRoom> rooms;
};

// {"photos","files"}.
nlohmann::ordered_json to_json(const KeepTimes &times);
// {"room","name","nickname"?,"private","text","photos","files","total","photosKeep"?,
// "filesKeep"?,"notSearchable"?}; the marked keys only when set or not empty.
nlohmann::ordered_json to_json(const StorageRoom &row);
// {"storeBytes","filesBytes","agentsBytes","appBytes","freeBytes","device","rooms"}.
nlohmann::ordered_json to_json(const StorageReport &report);

// The apparent size of a regular file, or of everything below a folder. Symbolic links are never
// followed and count 0, as do sockets, pipes, devices and whatever cannot be read. Never fails.
std::uint64_t dir_bytes(const std::filesystem::path &path);

struct DataFolderBytes {
    std::uint64_t app = 0;    // the whole folder
    std::uint64_t store = 0;  // store.db with its -wal and -shm files
    std::uint64_t files = 0;  // "files"
    std::uint64_t agents = 0; // "agents" and "agent-runs"
    bool operator==(const DataFolderBytes &) const = default;
};

// The four figures of the profile folder (the folder itself resolved when it is a link).
DataFolderBytes data_folder_bytes(const std::filesystem::path &folder);

// Bytes available to an unprivileged user on the file system holding `path` (saturating); none
// when the system cannot tell.
std::optional<std::uint64_t> free_space(const std::filesystem::path &path);

// Sorts rows by total, largest first, then by name in byte order; stable.
void order_storage_rows(std::vector<StorageRoom> &rows);

// The report's store part, the account lock held: device keep times and the rows, the agents'
// texts added, in order. Fails with the client's refusal, the store error's text, "the keep
// times of this device are not set; reopen the app or set them on the storage screen", "the
// storage figures could not be read: {}", or the room list's or unsearchable files' text.
std::expected<StorageReport, std::string> storage_rows(state::Inner &inner);

// The whole report: storage_rows under the account lock, then the folder figures outside it.
std::expected<StorageReport, std::string> storage_report(state::Account &account,
                                                         const std::filesystem::path &profile);

void bind_storage_report(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app);

} // namespace commands
