// Keep times from the storage screen: previewing what proposed keep times would remove, saving
// them, and thinning kept files that are past their keep time (also run by the change loop once
// a day). A thinned file's message, text and file record stay; only its kept copy goes.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"
#include "core/files/keep.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// Milliseconds since 1970, or "the clock is before 1970: {}".
using WallClock = std::function<std::expected<std::int64_t, std::string>()>;
// commands::now_ms as a WallClock.
WallClock now_wall_clock();

// A keep-time text from the page: none for "" when not required; "a keep time is needed for the
// device" for "" when required; the store error's text for anything that is not a keep time.
std::expected<std::optional<keep::KeepTime>, std::string> parse_keep(std::string_view text,
                                                                     bool required);

// Files and their sealed bytes.
struct ThinCountView {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool operator==(const ThinCountView &) const = default;
};

struct StoragePlanRoom {
    std::string name;
    bool is_private = false;
    ThinCountView photos;
    ThinCountView files;
    ThinCountView total;
    bool operator==(const StoragePlanRoom &) const = default;
};

// What a proposal would remove: in all, and per room where something would go (ascending room
// id; the rows carry no id).
struct StoragePlan {
    ThinCountView total;
    std::vector<StoragePlanRoom> rooms;
};

// {"count","bytes"}.
nlohmann::ordered_json to_json(const ThinCountView &view);
// {"name","private","photos","files","total"}.
nlohmann::ordered_json to_json(const StoragePlanRoom &row);
// {"total","rooms"}.
nlohmann::ordered_json to_json(const StoragePlan &plan);

// The preview of keep times for one room (none: the device); an empty text for a room means it
// follows the device. Holds the account lock throughout and writes nothing. Fails with
// parse_keep's texts, the client's refusal, the store error's text, "the keep time for photos
// on this device is not set" (or "other files"), the clock's text, "the thinning plan could not
// be made: {}", or the room list's text.
std::expected<StoragePlan, std::string> storage_plan(state::Account &account,
                                                     const std::optional<std::string> &room,
                                                     std::string_view photos,
                                                     std::string_view files,
                                                     const WallClock &clock = now_wall_clock());

// Stores the keep times (a room's, or cleared where none is given; the device's), then thins.
// Nothing is written when a text or the room id is refused; what was stored before a later
// failure stays stored. Answers what the thinning removed, or its failure.
std::expected<ThinCountView, std::string>
apply_keep(state::Account &account, const std::optional<std::string> &room, std::string_view photos,
           std::string_view files, const WallClock &clock = now_wall_clock());

// Thins at `now` under the stored keep times: each planned file is re-checked, its kept copy
// removed without the account lock, and its kept mark cleared; a copy already missing counts, a
// copy that cannot be removed stays kept and uncounted. Then stray files are swept. Takes the
// lock for each store step. Fails with the client's refusal, "the thinning plan could not be
// made: {}", "a kept file's keep time could not be read again: {}", the kept path's store
// error, "the kept mark could not be cleared: {}" or "the kept files folder could not be swept:
// {}"; files thinned before a failure stay thinned.
std::expected<ThinCountView, std::string> thin_now(state::Account &account, std::int64_t now);
// The same at the wall clock's time.
std::expected<ThinCountView, std::string> thin_now(state::Account &account);

// The change loop's thinning step: thin_now on the app's account, giving the number of files
// removed.
std::expected<std::size_t, std::string> thin_step(state::AppState &app, std::int64_t now);

void bind_keep_times(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app);

} // namespace commands
