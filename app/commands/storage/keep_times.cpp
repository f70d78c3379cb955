/*
 * Works out which kept files have outlived their keep times, reports what that would free, and
 * removes them. A plan only reads: it hands proposed times to the planner and groups the counts by
 * room. Applying stores the times first and then runs the thinning pass, which goes by what is
 * stored. That pass takes the account lock in short stretches and fetches the client anew each
 * time, so other commands can run between files.
 */
#include "app/commands/storage/keep_times.h"

#include "app/commands/rooms/room_list.h"
#include "app/common/commands.h"
#include "core/store/store.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <utility>

namespace commands {

namespace {

constexpr std::uint64_t thin_max = std::numeric_limits<std::uint64_t>::max();

// Adds without wrapping round: the test compares b with the room left above a. With a two below
// thin_max and b = 5, 5 > 2 gives thin_max.
std::uint64_t thin_add(std::uint64_t a, std::uint64_t b) {
    return b > thin_max - a ? thin_max : a + b;
}

ThinCountView thin_view(const keep::ThinCount &count) {
    return {count.count, count.bytes};
}

ThinCountView thin_sum(const ThinCountView &a, const ThinCountView &b) {
    return {thin_add(a.count, b.count), thin_add(a.bytes, b.bytes)};
}

// The device's stored time of a kind, required.
std::expected<keep::KeepTime, std::string> thin_device_time(store::Store &st, keep::FileKind kind) {
    // There are two ways to have no time: the read fails, or it succeeds and nothing is stored.
    // Both become errors here, so callers get a plain KeepTime.
    auto time = keep::device_keep(st, kind);
    if (!time)
        return std::unexpected(time.error().message());
    if (!*time)
        return std::unexpected("the keep time for " + std::string(kind.words()) +
                               " on this device is not set");
    return **time;
}

// Holds its own copy of what the plan said about a file, so the thinning loop needs neither the
// plan nor the lock.
struct ThinFile {
    std::string room;
    std::string file_ref;
    std::uint64_t bytes = 0;
};

} // namespace

// The time is read on each call of the returned clock, not when the clock is made.
WallClock now_wall_clock() {
    return [] { return now_ms(); };
}

std::expected<std::optional<keep::KeepTime>, std::string> parse_keep(std::string_view text,
                                                                     bool required) {
    // An empty text means "no time of its own", which only a room may have. With `required` set it
    // is an error, so a successful result then always holds a time.
    if (text.empty()) {
        if (required)
            return std::unexpected(std::string("a keep time is needed for the device"));
        return std::optional<keep::KeepTime>{};
    }
    auto time = keep::KeepTime::parse(text);
    if (!time)
        return std::unexpected(time.error().message());
    return std::optional<keep::KeepTime>{*time};
}

nlohmann::ordered_json to_json(const ThinCountView &view) {
    nlohmann::ordered_json j;
    j["count"] = view.count;
    j["bytes"] = view.bytes;
    return j;
}

nlohmann::ordered_json to_json(const StoragePlanRoom &row) {
    nlohmann::ordered_json j;
    j["name"] = row.name;
    j["private"] = row.is_private;
    j["photos"] = to_json(row.photos);
    j["files"] = to_json(row.files);
    j["total"] = to_json(row.total);
    return j;
}

nlohmann::ordered_json to_json(const StoragePlan &plan) {
    nlohmann::ordered_json j;
    j["total"] = to_json(plan.total);
    // Set to an array before the loop so that a plan without rooms gives [] and not null.
    j["rooms"] = nlohmann::ordered_json::array();
    for (const auto &row : plan.rooms)
        j["rooms"].push_back(to_json(row));
    return j;
}

std::expected<StoragePlan, std::string>
storage_plan(state::Account &account, const std::optional<std::string> &room,
             std::string_view photos, std::string_view files, const WallClock &clock) {
    // Without a room the proposal is for the device, so both times are required. The texts are
    // parsed before the lock is taken, so a bad one is refused without waiting for the account.
    auto proposed_photos = parse_keep(photos, !room);
    if (!proposed_photos)
        return std::unexpected(proposed_photos.error());
    auto proposed_files = parse_keep(files, !room);
    if (!proposed_files)
        return std::unexpected(proposed_files.error());

    // Held to the end of the function, because `st` refers into the client and the room list is
    // read from it as well.
    auto lock = commands::lock_account(account);
    auto client = client_ref(account.inner);
    if (!client)
        return std::unexpected(client.error());
    store::Store &st = (*client)->store();
    // A room's proposal is planned against these device times. They are read for a device proposal
    // too, and one that is not set ends either kind of request.
    auto device_photos = thin_device_time(st, keep::FileKind::Photo);
    if (!device_photos)
        return std::unexpected(device_photos.error());
    auto device_files = thin_device_time(st, keep::FileKind::Other);
    if (!device_files)
        return std::unexpected(device_files.error());
    // Read after the lock is held, so time spent waiting for the account does not make it stale.
    auto now = clock();
    if (!now)
        return std::unexpected(now.error());

    std::expected<keep::ThinPlan, store::StoreError> plan;
    if (room)
        plan = keep::plan_with(st, *now, *device_photos, *device_files,
                               keep::RoomProposal{*room, *proposed_photos, *proposed_files});
    else
        plan = keep::plan_with(st, *now, **proposed_photos, **proposed_files, std::nullopt);
    if (!plan)
        return std::unexpected("the thinning plan could not be made: " + plan.error().message());

    auto list = room_list(st);
    if (!list)
        return std::unexpected(list.error());
    std::map<std::string, std::pair<std::string, bool>, std::less<>> named;
    for (const auto &r : *list)
        named.emplace(r.id, std::make_pair(r.name, r.is_private));

    // Photos are first in the pair and every other kind second. A photo group of 3 files and 900
    // bytes and another group of 1 and 50 give a room total of 4 and 950. Only rooms with a group
    // get a row, and the map puts the rows in order of room id.
    std::map<std::string, std::pair<ThinCountView, ThinCountView>> per_room;
    for (const auto &[group_room, kind, count] : plan->groups) {
        auto &entry = per_room[group_room];
        auto &slot = kind == keep::FileKind::Photo ? entry.first : entry.second;
        // Added rather than assigned, so several groups of the same room and kind would sum up.
        slot = thin_sum(slot, thin_view(count));
    }
    StoragePlan out;
    for (const auto &[id, kinds] : per_room) {
        StoragePlanRoom row;
        if (auto it = named.find(id); it != named.end()) {
            row.name = it->second.first;
            row.is_private = it->second.second;
        } else {
            row.name = unnamed_room(id);
        }
        row.photos = kinds.first;
        row.files = kinds.second;
        row.total = thin_sum(row.photos, row.files);
        out.rooms.push_back(std::move(row));
    }
    // Taken from the planner's own total, not summed from the rows.
    out.total = thin_view(plan->total);
    return out;
}

std::expected<ThinCountView, std::string>
apply_keep(state::Account &account, const std::optional<std::string> &room, std::string_view photos,
           std::string_view files, const WallClock &clock) {
    // Both texts are parsed before anything is stored, so a bad `files` text leaves the photos
    // time as it was.
    auto proposed_photos = parse_keep(photos, !room);
    if (!proposed_photos)
        return std::unexpected(proposed_photos.error());
    auto proposed_files = parse_keep(files, !room);
    if (!proposed_files)
        return std::unexpected(proposed_files.error());
    {
        // The block ends this lock before thin_now is called, because thin_now locks the account
        // itself.
        auto lock = commands::lock_account(account);
        auto client = client_ref(account.inner);
        if (!client)
            return std::unexpected(client.error());
        store::Store &st = (*client)->store();
        // The pointers lead to the optionals parsed above, which outlive the loop.
        const std::pair<keep::FileKind, const std::optional<keep::KeepTime> *> kinds[] = {
            {keep::FileKind::Photo, &*proposed_photos}, {keep::FileKind::Other, &*proposed_files}};
        for (const auto &[kind, time] : kinds) {
            store::Result<void> stored;
            // Without a room both times were required, so `**time` has a value. For a room, a
            // given time is stored and an empty one clears the room's setting: photos "" with a
            // files time clears the first and sets the second.
            if (!room)
                stored = keep::set_device_keep(st, kind, **time);
            else if (*time)
                stored = keep::set_room_keep(st, *room, kind, **time);
            else
                stored = keep::clear_room_keep(st, *room, kind);
            if (!stored)
                return std::unexpected(stored.error().message());
        }
    }
    auto now = clock();
    if (!now)
        return std::unexpected(now.error());
    return thin_now(account, *now);
}

// Lists the due files under one lock, then handles them one by one, and sweeps the folder at the
// end even if nothing was due. An error ends the pass at once, and files already removed stay
// removed.
std::expected<ThinCountView, std::string> thin_now(state::Account &account, std::int64_t now) {
    std::vector<ThinFile> due;
    {
        auto lock = commands::lock_account(account);
        auto client = client_ref(account.inner);
        if (!client)
            return std::unexpected(client.error());
        auto plan = keep::thin_plan((*client)->store(), now);
        if (!plan)
            return std::unexpected("the thinning plan could not be made: " +
                                   plan.error().message());
        due.reserve(plan->targets.size());
        for (auto &target : plan->targets)
            due.push_back({std::move(target.room), std::move(target.file_ref), target.bytes});
    }

    ThinCountView thinned;
    for (const auto &file : due) {
        std::filesystem::path path;
        {
            // The lock was free since the list was made, so a keep time may have been changed
            // meanwhile. The file is asked about again with the same `now`, and one no longer due
            // is passed over and not counted.
            auto lock = commands::lock_account(account);
            auto client = client_ref(account.inner);
            if (!client)
                return std::unexpected(client.error());
            auto still = keep::still_due((*client)->store(), now, file.room, file.file_ref);
            if (!still)
                return std::unexpected("a kept file's keep time could not be read again: " +
                                       still.error().message());
            if (!*still)
                continue;
        }
        {
            auto lock = commands::lock_account(account);
            auto client = client_ref(account.inner);
            if (!client)
                return std::unexpected(client.error());
            auto at = keep::kept_path((*client)->store(), file.room, file.file_ref);
            if (!at)
                return std::unexpected(at.error().message());
            path = std::move(*at);
        }
        // unlink, not remove: a folder in the copy's place is left alone.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            continue; // kept, and tried again at the next thinning
        {
            // The mark is cleared only after the copy is gone. If this step fails, the mark stays
            // without a copy, and a later pass that finds the file due takes ENOENT as removed and
            // gets here again.
            auto lock = commands::lock_account(account);
            auto client = client_ref(account.inner);
            if (!client)
                return std::unexpected(client.error());
            if (auto cleared = (*client)->store().clear_file_kept(file.room, file.file_ref);
                !cleared)
                return std::unexpected("the kept mark could not be cleared: " +
                                       cleared.error().message());
        }
        // Counts the size the plan gave, even when the copy was already missing. Files of 300 and
        // 500 bytes give a count of 2 and 800 bytes.
        thinned = thin_sum(thinned, {1, file.bytes});
    }

    auto lock = commands::lock_account(account);
    auto client = client_ref(account.inner);
    if (!client)
        return std::unexpected(client.error());
    // The sweep reads the wall clock itself: a ".part" written since the thinning began is young,
    // not from the future.
    if (auto swept = keep::sweep_files((*client)->store()); !swept)
        return std::unexpected("the kept files folder could not be swept: " +
                               swept.error().message());
    return thinned;
}

// Reads the clock once, so every file in the pass is judged against the same moment.
std::expected<ThinCountView, std::string> thin_now(state::Account &account) {
    auto now = now_ms();
    if (!now)
        return std::unexpected(now.error());
    return thin_now(account, *now);
}

// Passes on only how many files were thinned; the bytes are dropped.
std::expected<std::size_t, std::string> thin_step(state::AppState &app, std::int64_t now) {
    auto thinned = thin_now(*app.account, now);
    if (!thinned)
        return std::unexpected(thinned.error());
    return static_cast<std::size_t>(thinned->count);
}

void bind_keep_times(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app) {
    // A null room asks about the whole device. An empty photos or files text goes through as it
    // is, and parse_keep decides whether it is allowed.
    dispatcher.bind("storage_plan",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        auto plan = storage_plan(*a.account, args.text_or_null("room"),
                                                 args.text("photos"), args.text("files"));
                        if (!plan)
                            return refuse(plan.error());
                        return dispatcher::Result(to_json(*plan));
                    }));
    dispatcher.bind("apply_keep",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        // The answer counts what was thinned right away under the new times, not
                        // what a plan foresaw.
                        auto thinned = apply_keep(*a.account, args.text_or_null("room"),
                                                  args.text("photos"), args.text("files"));
                        if (!thinned)
                            return refuse(thinned.error());
                        return dispatcher::Result(to_json(*thinned));
                    }));
}

} // namespace commands
