/*
 * Measures what the program takes up on disk and joins it with per-room figures from the store
 * into one report. storage_report calls storage_rows under the account lock, and a refusal there
 * ends the call before any folder is walked. The folder sizes follow outside the lock, through
 * data_folder_bytes, dir_bytes and report_walk. Disk errors count as 0 bytes, or as no free-space
 * figure, while errors from the account's own store fail the whole report. Byte sums go through
 * report_add, which stops at the largest value instead of wrapping.
 */
#include "app/commands/storage/storage_report.h"

#include "app/commands/agents/agent_text.h"
#include "app/commands/rooms/room_list.h"
#include "app/commands/rooms/search.h"
#include "app/common/commands.h"
#include "core/files/keep.h"
#include "core/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>

namespace commands {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t report_max = std::numeric_limits<std::uint64_t>::max();

// Compares against the room left above a, which cannot underflow, rather than adding first and
// wrapping. With a at report_max - 1 and b at 5, 5 > 1 holds and the result is report_max.
std::uint64_t report_add(std::uint64_t a, std::uint64_t b) {
    return b > report_max - a ? report_max : a + b;
}

// The sizes of the regular files below an open folder; links are never followed, so the walk
// stays inside the tree and ends. Folders are opened relative to their parent's descriptor
// without following a link, so a folder swapped for a link while the walk runs is not entered.
std::uint64_t report_walk(int top) {
    std::uint64_t total = 0;
    // A stack in place of recursion: the folder at the back is read to its end before its parent
    // goes on, so one descriptor stays open per level of nesting.
    std::vector<DIR *> open;
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours and must be closed here. Either way the caller has given top away.
    if (DIR *d = ::fdopendir(top))
        open.push_back(d);
    else {
        ::close(top);
        return 0;
    }
    while (!open.empty()) {
        DIR *dir = open.back();
        errno = 0;
        const dirent *entry = ::readdir(dir);
        // Null ends this folder, whether all entries were read or reading failed; what was counted
        // so far stands.
        if (!entry) {
            ::closedir(dir);
            open.pop_back();
            continue;
        }
        const std::string_view name = entry->d_name;
        // These two are real folders, so O_NOFOLLOW would not stop them: entering them would loop
        // or climb out of the tree.
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        // The link itself is examined, not its target, so it matches neither branch below. An
        // entry that vanished since readdir is passed over.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            total = report_add(total, static_cast<std::uint64_t>(st.st_size));
        } else if (S_ISDIR(st.st_mode)) {
            int fd = ::openat(::dirfd(dir), entry->d_name,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (DIR *inner = ::fdopendir(fd))
                open.push_back(inner);
            else
                ::close(fd);
        }
    }
    return total;
}

std::string report_keep_text(const std::optional<keep::KeepTime> &time) {
    return time ? time->as_str() : std::string();
}

} // namespace

nlohmann::ordered_json to_json(const KeepTimes &times) {
    nlohmann::ordered_json j;
    j["photos"] = times.photos;
    j["files"] = times.files;
    return j;
}

nlohmann::ordered_json to_json(const StorageRoom &row) {
    nlohmann::ordered_json j;
    j["room"] = row.room;
    j["name"] = row.name;
    // Optional values leave their key out altogether, unlike freeBytes in the report, which is
    // present as null when unknown.
    if (row.nickname)
        j["nickname"] = *row.nickname;
    j["private"] = row.is_private;
    j["text"] = row.text;
    j["photos"] = row.photos;
    j["files"] = row.files;
    j["total"] = row.total;
    if (row.photos_keep)
        j["photosKeep"] = *row.photos_keep;
    if (row.files_keep)
        j["filesKeep"] = *row.files_keep;
    if (!row.not_searchable.empty())
        j["notSearchable"] = row.not_searchable;
    return j;
}

nlohmann::ordered_json to_json(const StorageReport &report) {
    nlohmann::ordered_json j;
    j["storeBytes"] = report.store_bytes;
    j["filesBytes"] = report.files_bytes;
    j["agentsBytes"] = report.agents_bytes;
    j["appBytes"] = report.app_bytes;
    j["freeBytes"] = report.free_bytes ? nlohmann::ordered_json(*report.free_bytes)
                                       : nlohmann::ordered_json(nullptr);
    j["device"] = to_json(report.device);
    j["rooms"] = nlohmann::ordered_json::array();
    for (const auto &row : report.rooms)
        j["rooms"].push_back(to_json(row));
    return j;
}

std::uint64_t dir_bytes(const fs::path &path) {
    struct stat st {};
    // lstat sees a link as a link, so it falls through both type checks to 0.
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode))
        return 0;
    // O_NOFOLLOW repeats the link check, since the path may have been replaced after lstat.
    // report_walk takes over the descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    return report_walk(fd);
}

DataFolderBytes data_folder_bytes(const fs::path &folder) {
    // The profile folder may itself be a link to where the data lives; nothing inside is followed.
    std::error_code ec;
    // Needed because dir_bytes gives 0 for a link, which would leave a linked profile with an app
    // figure of 0.
    fs::path at = fs::weakly_canonical(folder, ec);
    if (ec)
        at = folder;
    DataFolderBytes out;
    for (const char *name : {"store.db", "store.db-wal", "store.db-shm"})
        out.store = report_add(out.store, dir_bytes(at / name));
    out.files = dir_bytes(at / "files");
    out.agents = report_add(dir_bytes(at / "agents"), dir_bytes(at / "agent-runs"));
    // Walks the whole folder again, so this figure already contains the other three and must not
    // be added to them.
    out.app = dir_bytes(at);
    return out;
}

std::optional<std::uint64_t> free_space(const fs::path &path) {
    const std::string &text = path.native();
    // c_str() would end at the NUL and the query would answer for a different, shorter path.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    struct statvfs sv {};
    if (::statvfs(text.c_str(), &sv) != 0)
        return std::nullopt;
    // f_bavail counts units of f_frsize; the block size stands in where that is reported as 0.
    const std::uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
    // Two 64-bit factors always fit in 128 bits, so the product is exact before it is clamped.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(sv.f_bavail) * unit;
    return bytes > report_max ? report_max : static_cast<std::uint64_t>(bytes);
}

void order_storage_rows(std::vector<StorageRoom> &rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const StorageRoom &a, const StorageRoom &b) {
        if (a.total != b.total)
            return a.total > b.total;
        return a.name < b.name;
    });
}

std::expected<StorageReport, std::string> storage_rows(state::Inner &inner) {
    auto client = client_ref(inner);
    if (!client)
        return std::unexpected(client.error());
    store::Store &st = (*client)->store();
    auto photos = keep::device_keep(st, keep::FileKind::Photo);
    if (!photos)
        return std::unexpected(photos.error().message());
    auto files = keep::device_keep(st, keep::FileKind::Other);
    if (!files)
        return std::unexpected(files.error().message());
    // device_keep has two layers: an error when the store fails, and an empty value when no time
    // was stored. Both device times must be present, or no row is built.
    if (!*photos || !*files)
        return std::unexpected("the keep times of this device are not set; reopen the app or set "
                               "them on the storage screen");
    auto lines = keep::storage_rooms(st);
    if (!lines)
        return std::unexpected("the storage figures could not be read: " + lines.error().message());
    auto list = room_list(st);
    if (!list)
        return std::unexpected(list.error());
    // Points into *list, which must stay alive and unchanged while the map is in use.
    std::map<std::string, const Room *, std::less<>> listed;
    for (const auto &room : *list)
        listed.emplace(room.id, &room);
    auto unsearchable = not_searchable_by_room(st);
    if (!unsearchable)
        return std::unexpected(unsearchable.error());

    StorageReport report;
    report.device = {(*photos)->as_str(), (*files)->as_str()};
    // The rows come from the storage lines; the room list only supplies names, so a room it lacks
    // still gets a row.
    for (auto &line : *lines) {
        StorageRoom row;
        row.room = line.room;
        if (auto it = listed.find(line.room); it != listed.end()) {
            row.name = it->second->name;
            row.nickname = it->second->nickname;
            row.is_private = it->second->is_private;
        } else {
            row.name = unnamed_room(line.room);
        }
        if (line.keep_photos)
            row.photos_keep = report_keep_text(line.keep_photos);
        if (line.keep_files)
            row.files_keep = report_keep_text(line.keep_files);
        // Moves the texts out of the map, so an entry can serve only one row.
        if (auto it = unsearchable->find(line.room); it != unsearchable->end())
            row.not_searchable = std::move(it->second);
        row.text = line.text_bytes;
        row.photos = line.photo_bytes;
        row.files = line.file_bytes;
        row.total = report_add(report_add(row.text, row.photos), row.files);
        report.rooms.push_back(std::move(row));
    }
    std::vector<std::vector<std::pair<std::string, std::uint64_t>>> agent_lists;
    for (auto &[id, agent] : inner.agent_clients) {
        auto text = agent.store().text_bytes_by_room();
        // An agent store that cannot be read is left out, and the report goes on without its
        // texts.
        if (text)
            agent_lists.push_back(std::move(*text));
    }
    // This changes text and total figures, so it has to come before the sort by total.
    add_agent_text(report.rooms, agent_lists);
    order_storage_rows(report.rooms);
    return report;
}

std::expected<StorageReport, std::string> storage_report(state::Account &account,
                                                         const fs::path &profile) {
    std::expected<StorageReport, std::string> report;
    {
        // The block releases the lock before the folder walk, so a large profile does not hold up
        // other work on the account. The disk figures may therefore be slightly newer than the
        // rows.
        auto lock = commands::lock_account(account);
        report = storage_rows(account.inner);
    }
    if (!report)
        return report;
    const auto figures = data_folder_bytes(profile);
    report->app_bytes = figures.app;
    report->store_bytes = figures.store;
    report->files_bytes = figures.files;
    report->agents_bytes = figures.agents;
    report->free_bytes = free_space(profile);
    return report;
}

void bind_storage_report(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("storage_report",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &) {
                        const fs::path profile = a.profile;
                        auto report = storage_report(*a.account, profile);
                        if (!report)
                            return refuse(report.error());
                        return dispatcher::Result(to_json(*report));
                    }));
}

} // namespace commands
