// The keep rules of this device: how long received photos and other files are kept (for the
// whole device and per room), where kept copies lie, the storage view per room, the thinning
// plans and the sweep of stray files. Kept copies lie in one folder per room inside the store's
// folder of kept files, one sealed file per copy named after the file's reference. Everything
// here is synchronous, talks to no relay and fails with store errors (plain-text ones display as
// "store: {}").
#pragma once

#include "core/store/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace store {
class Store;
}

namespace keep {

// How long a kind of file is kept: forever, 365, 90, 30 or 7 days, or zero days (never fetched,
// every kept copy thinned).
class KeepTime {
public:
    enum class Kind { Forever, Days, Zero };

    static KeepTime forever() { return KeepTime(Kind::Forever, 0); }
    static KeepTime zero() { return KeepTime(Kind::Zero, 0); }
    // One of 7, 30, 90 or 365 days; any other count is the refusal of parse.
    static store::Result<KeepTime> days(std::uint32_t n);
    // "forever", or an unsigned 32-bit decimal (optional '+', digits only) that is 0, 7, 30, 90
    // or 365; else Db "{quoted} is not a keep time; it is one of forever, 365, 90, 30, 7 or 0
    // days".
    static store::Result<KeepTime> parse(std::string_view text);
    // "forever", the day count, or "0".
    std::string as_str() const;

    Kind kind() const { return kind_; }
    std::uint32_t day_count() const { return days_; }
    // True for Forever and Days: files of the kind are fetched.
    bool fetches() const { return kind_ != Kind::Zero; }
    // Whether a kept copy of a message sent at `sent_at` is past this time at `now`: never for
    // Forever, always for Zero, for Days n when more than n days passed.
    bool past(std::int64_t now, std::int64_t sent_at) const;
    bool operator==(const KeepTime &) const = default;

private:
    KeepTime(Kind k, std::uint32_t d) : kind_(k), days_(d) {}
    Kind kind_;
    std::uint32_t days_;
};

// Photos (media types whose first 6 bytes are exactly "image/") and other files.
struct FileKind {
    enum Value { Photo, Other };
    constexpr FileKind(Value v) : value(v) {}
    static FileKind of(std::string_view media_type);
    // "photos" or "other files".
    const char *words() const;
    bool operator==(const FileKind &) const = default;
    Value value;
};

// True for a room id that may name a folder: 1 or more of A-Z, a-z, 0-9, '-' and '_'.
bool is_room_id(std::string_view room);

// The kept copy's file name: the first 16 bytes of the SHA-256 of the reference as 32
// lower-case hexadecimal digits.
std::string kept_name(std::string_view file_ref);

// The kept copy's path: the store's folder of kept files / room / kept_name(file_ref). Touches
// no file. A room id that fails is_room_id gives Db "\"{room}\" is not a room id; refusing to
// keep files for it".
store::Result<std::filesystem::path> kept_path(const store::Store &store, std::string_view room,
                                               std::string_view file_ref);

// The setting names: "files.keep.photos" / "files.keep.files" and
// "files.keep.room.{room}.photos" / ".files" (the room id unchecked).
std::string device_setting(FileKind kind);
std::string room_setting(std::string_view room, FileKind kind);

// A keep setting: none when not set; the parse error for a text that is not a keep time; Db
// "the keep time {name} is not stored as text" for any other JSON value.
store::Result<std::optional<KeepTime>> read_keep(store::Store &store, std::string_view name);
store::Result<std::optional<KeepTime>> device_keep(store::Store &store, FileKind kind);
store::Result<void> set_device_keep(store::Store &store, FileKind kind, KeepTime time);
// The room's own times; each refuses a bad room id before anything is read or written.
store::Result<std::optional<KeepTime>> room_keep(store::Store &store, std::string_view room,
                                                 FileKind kind);
store::Result<void> set_room_keep(store::Store &store, std::string_view room, FileKind kind,
                                  KeepTime time);
// Deleting a setting that does not exist succeeds.
store::Result<void> clear_room_keep(store::Store &store, std::string_view room, FileKind kind);

// The sealed byte count of a file of `plain_size` bytes as its message states it (saturating).
std::uint64_t sealed_bytes(std::uint64_t plain_size);

// One room's line of the storage view.
struct RoomStorage {
    std::string room;
    std::uint64_t text_bytes = 0;
    std::uint64_t photo_bytes = 0; // sealed bytes of kept photos
    std::uint64_t file_bytes = 0;  // sealed bytes of other kept files
    std::optional<KeepTime> keep_photos;
    std::optional<KeepTime> keep_files;
    bool operator==(const RoomStorage &) const = default;
};

// Every room of the store in the order added, with its text bytes, its kept files' sealed bytes
// (files of deleted messages, files not kept and gone files count nothing) and its own times.
store::Result<std::vector<RoomStorage>> storage_rooms(store::Store &store);

struct ThinTarget {
    std::string room;
    std::string message;
    std::string file_ref;
    std::uint64_t bytes = 0;
    FileKind kind = FileKind::Other;
    bool operator==(const ThinTarget &) const = default;
};

struct ThinCount {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool operator==(const ThinCount &) const = default;
};

// The kept copies a thinning would remove, in file-row order, grouped by (room, kind) in the
// order of each group's first target.
struct ThinPlan {
    std::vector<ThinTarget> targets;
    std::vector<std::tuple<std::string, FileKind, ThinCount>> groups;
    ThinCount total;
};

// The kept copies of messages not deleted that are past the time that applies (the room's own,
// else the device's). Db "the keep time for {photos|other files} on this device is not set" for
// a kept file with neither.
store::Result<ThinPlan> thin_plan(store::Store &store, std::int64_t now);

// The times a user is about to give one room; a missing one falls back to the given device time.
struct RoomProposal {
    std::string room;
    std::optional<KeepTime> photos;
    std::optional<KeepTime> files;
};

// thin_plan under the given device times, and for the proposal's room under its times (that
// room's stored settings are not read). Never fails for want of a setting.
store::Result<ThinPlan> plan_with(store::Store &store, std::int64_t now, KeepTime device_photos,
                                  KeepTime device_files,
                                  const std::optional<RoomProposal> &proposal);

// Whether the first file row of (room, reference) is still kept, its message not deleted, and
// past the time that applies at `now`; false when no time is set.
store::Result<bool> still_due(store::Store &store, std::int64_t now, std::string_view room,
                              std::string_view file_ref);

// Removes the regular files inside room folders of the folder of kept files that no file row of a
// message not deleted names, except ".part" files modified less than a day before `now`. Gives
// the number removed; a missing folder gives 0. Fails only when the file rows cannot be read.
store::Result<std::uint64_t> sweep_files(store::Store &store, std::int64_t now);
// The same at the wall clock's time.
store::Result<std::uint64_t> sweep_files(store::Store &store);

} // namespace keep
