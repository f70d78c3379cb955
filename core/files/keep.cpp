/*
 * Decides how long the files attached to messages stay on the device, and works on the kept
 * copies. Keep times are stored as text settings, one per file kind for the device and optionally
 * one per room, where the room's own time wins. The planning functions walk the store's file rows,
 * pick the time for each kept one and list those past it, but delete nothing. The sweep goes the
 * other way, from the folder to the rows, and unlinks files that no live row names. The sweep and
 * the search indexing both get a file's place from kept_path, so a change to its naming affects
 * both.
 */
#include "core/files/keep.h"

#include "core/files/files.h"
#include "core/records/quoted.h"
#include "core/store/store.h"
#include "core/store/windows.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace keep {

namespace {

// The length of a day in ms, used both for keep times and for how long the sweep spares an
// unreferenced .part file.
constexpr std::int64_t day_ms = 86'400'000;

store::StoreError plain(std::string text) {
    return store::StoreError::db(std::move(text));
}

// Run before a room goes into a path or a setting name. The accepted characters include no slash
// and no dot, so a room stays one folder name and cannot blur the dotted parts of a setting name.
store::Result<void> check_room(std::string_view room) {
    if (!is_room_id(room))
        return std::unexpected(
            plain(quoted::quote(room) + " is not a room id; refusing to keep files for it"));
    return {};
}

json::Sorted setting_value(KeepTime time) {
    return json::Sorted(time.as_str());
}

// The time that applies to one file: the room's own when set, else the device's.
store::Result<std::optional<KeepTime>> applying(store::Store &store, std::string_view room,
                                                FileKind kind) {
    auto own = room_keep(store, room, kind);
    // Returns early on two different outcomes: the room's time could not be read, or the room has
    // one. The device's time is looked up just when the read worked and found nothing, so a
    // damaged room setting is reported and not replaced by the device's.
    if (!own || *own)
        return own;
    return device_keep(store, kind);
}

// The walk shared by both plans; `time_for` gives the time of a kept row or fails.
template <class TimeFor>
store::Result<ThinPlan> plan_rows(store::Store &store, std::int64_t now, TimeFor &&time_for) {
    // Rows come from the store in one read, and a failure of time_for for one row abandons the
    // whole plan, so a caller gets a complete plan or an error.
    auto rows = store.file_keeping();
    if (!rows)
        return std::unexpected(rows.error());
    ThinPlan plan;
    for (const auto &row : *rows) {
        // Skipped before time_for runs, so a missing or unreadable keep time matters just when a
        // kept file needs it.
        if (row.deleted || row.keeping.kind != store::KeepState::Kind::Kept)
            continue;
        const FileKind kind = FileKind::of(row.file.type);
        auto time = time_for(row, kind);
        if (!time)
            return std::unexpected(time.error());
        if (!time->past(now, row.sent_at))
            continue;
        // Counts what the sealed copy takes on disk, tags included, and not the plain size in the
        // row.
        const std::uint64_t bytes = sealed_bytes(row.file.size);
        plan.targets.push_back({row.room, row.message_id, row.file.ref, bytes, kind});
        // Adds one file to a count, holding the bytes at the maximum where the sum would wrap. The
        // same step feeds the plan's total and the group, which keeps the two in agreement.
        auto add = [bytes](ThinCount &c) {
            c.count += 1;
            c.bytes = bytes > UINT64_MAX - c.bytes ? UINT64_MAX : c.bytes + bytes;
        };
        add(plan.total);
        // Groups are keyed by room and kind together and stand in the order their first target was
        // met. The search is linear over the groups made so far.
        auto group = std::find_if(plan.groups.begin(), plan.groups.end(), [&](const auto &g) {
            return std::get<0>(g) == row.room && std::get<1>(g) == kind;
        });
        if (group == plan.groups.end())
            group = plan.groups.insert(plan.groups.end(), {row.room, kind, ThinCount{}});
        add(std::get<2>(*group));
    }
    return plan;
}

// Stops at the maximum where a plain sum would wrap to a small number and make a large total look
// tiny.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The file's modification time in ms since 1970, none when it cannot be read.
std::optional<std::int64_t> modified_ms(const std::filesystem::path &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Whole seconds times 1000 plus the nanoseconds cut to ms: 5 s and 250,900,000 ns give 5250.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Looks at the text after the last dot: "a.part" matches, "a.part.bin" does not. A name whose one
// dot comes first, such as ".part", counts as having no extension.
bool has_part_extension(const std::string &name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    return name.compare(dot + 1, std::string::npos, "part") == 0;
}

} // namespace

// The four day counts are built directly. Other numbers go through parse, which turns 0 into the
// zero time and words the refusal of the rest, so both ways in accept the same set.
store::Result<KeepTime> KeepTime::days(std::uint32_t n) {
    if (n == 7 || n == 30 || n == 90 || n == 365)
        return KeepTime(Kind::Days, n);
    return parse(std::to_string(n));
}

// Reads "forever" or a decimal number with an optional leading plus. Leading zeros do not matter,
// so "+030" gives 30 days, while an empty text, a lone "+", a minus or a space is refused.
store::Result<KeepTime> KeepTime::parse(std::string_view text) {
    if (text == "forever")
        return forever();
    auto refuse = [&] {
        return std::unexpected(plain(quoted::quote(text) +
                                     " is not a keep time; it is one of forever, 365, 90, 30, 7 "
                                     "or 0 days"));
    };
    std::string_view digits = text;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return refuse();
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return refuse();
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n is at most 4,294,967,295 before the next multiplication
        // by ten and the 64-bit value cannot wrap, however long the text is.
        if (n > UINT32_MAX)
            return refuse();
    }
    if (n == 0)
        return zero();
    if (n == 7 || n == 30 || n == 90 || n == 365)
        return KeepTime(Kind::Days, static_cast<std::uint32_t>(n));
    return refuse();
}

// Gives the text that is stored as the setting. parse must accept each form given here, or a saved
// time could not be read back.
std::string KeepTime::as_str() const {
    switch (kind_) {
    case Kind::Forever:
        return "forever";
    case Kind::Days:
        return std::to_string(days_);
    case Kind::Zero:
        return "0";
    }
    return {};
}

// A file is past its time when its age is strictly greater than the limit: at 7 days, an age of
// 604,800,000 ms is still kept and 604,800,001 is past. A sent_at ahead of now gives a negative
// age, which no day count reaches, but the zero time is past even then.
bool KeepTime::past(std::int64_t now, std::int64_t sent_at) const {
    switch (kind_) {
    case Kind::Forever:
        return false;
    case Kind::Zero:
        return true;
    case Kind::Days: {
        // In 128 bits: neither the difference nor the limit can overflow.
        const __int128 age = static_cast<__int128>(now) - sent_at;
        return age > static_cast<__int128>(days_) * day_ms;
    }
    }
    return false;
}

// Chosen by the prefix "image/" in lower case, so "image/png" is a photo, and "Image/png" or an
// empty type falls under the other files.
FileKind FileKind::of(std::string_view media_type) {
    return media_type.size() >= 6 && media_type.substr(0, 6) == "image/" ? Photo : Other;
}

const char *FileKind::words() const {
    return value == Photo ? "photos" : "other files";
}

bool is_room_id(std::string_view room) {
    return !room.empty() && std::all_of(room.begin(), room.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// Hashes the reference, not the file's content, and writes the first 16 bytes of the SHA-256 as 32
// hex digits. The name has a fixed length and no characters from the reference. Changing this
// leaves copies already on disk under names that no row leads to.
std::string kept_name(std::string_view file_ref) {
    auto digest = crypto::sha256(crypto::view(file_ref));
    return encoding::hex(std::span<const std::uint8_t>(digest.data(), 16));
}

// Builds files_dir/room/name without looking at the disk, so a path comes back whether or not the
// file exists. It fails just for a room that is not a room id.
store::Result<std::filesystem::path> kept_path(const store::Store &store, std::string_view room,
                                               std::string_view file_ref) {
    if (auto ok = check_room(room); !ok)
        return std::unexpected(ok.error());
    return store.files_dir() / std::string(room) / kept_name(file_ref);
}

std::string device_setting(FileKind kind) {
    return kind == FileKind::Photo ? "files.keep.photos" : "files.keep.files";
}

// For room "abc" and photos this gives "files.keep.room.abc.photos". Callers check the room first.
std::string room_setting(std::string_view room, FileKind kind) {
    return "files.keep.room." + std::string(room) +
           (kind == FileKind::Photo ? ".photos" : ".files");
}

// Keeps three outcomes apart: no setting gives an empty optional, a valid one gives the time, and
// a value that is not text or does not parse is an error. A damaged setting is therefore not
// mistaken for an unset one.
store::Result<std::optional<KeepTime>> read_keep(store::Store &store, std::string_view name) {
    auto value = store.local_setting(name);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::optional<KeepTime>{};
    if (!(*value)->is_string())
        return std::unexpected(
            plain("the keep time " + std::string(name) + " is not stored as text"));
    auto time = KeepTime::parse((*value)->get_ref<const std::string &>());
    if (!time)
        return std::unexpected(time.error());
    return std::optional<KeepTime>{*time};
}

store::Result<std::optional<KeepTime>> device_keep(store::Store &store, FileKind kind) {
    return read_keep(store, device_setting(kind));
}

store::Result<void> set_device_keep(store::Store &store, FileKind kind, KeepTime time) {
    return store.set_local_setting(device_setting(kind), setting_value(time));
}

store::Result<std::optional<KeepTime>> room_keep(store::Store &store, std::string_view room,
                                                 FileKind kind) {
    if (auto ok = check_room(room); !ok)
        return std::unexpected(ok.error());
    return read_keep(store, room_setting(room, kind));
}

store::Result<void> set_room_keep(store::Store &store, std::string_view room, FileKind kind,
                                  KeepTime time) {
    if (auto ok = check_room(room); !ok)
        return ok;
    return store.set_local_setting(room_setting(room, kind), setting_value(time));
}

// Removes the setting's row so that the room follows the device's time again. That differs from
// storing "forever", which would override the device. Clearing a room without its own time deletes
// no row and is no error.
store::Result<void> clear_room_keep(store::Store &store, std::string_view room, FileKind kind) {
    if (auto ok = check_room(room); !ok)
        return ok;
    return store::lift(
        store.conn().run("DELETE FROM local_settings WHERE name = ?1", room_setting(room, kind)));
}

// The size under the format without a salt: an empty file takes 16 bytes, and 65,537 plain bytes
// make two pieces and take 65,569.
std::uint64_t sealed_bytes(std::uint64_t plain_size) {
    return files::encrypted_size(plain_size);
}

// Gives one line per entry of store.rooms(), in that order, with text bytes, kept file bytes per
// kind and the room's own keep times. An empty optional there means the room follows the device.
store::Result<std::vector<RoomStorage>> storage_rooms(store::Store &store) {
    auto text = store.text_bytes_by_room();
    if (!text)
        return std::unexpected(text.error());
    std::unordered_map<std::string, std::uint64_t> text_of;
    for (auto &[room, bytes] : *text)
        text_of.emplace(std::move(room), bytes);
    auto rooms = store.rooms();
    if (!rooms)
        return std::unexpected(rooms.error());
    std::vector<RoomStorage> lines;
    std::unordered_map<std::string, std::size_t> line_of;
    for (const auto &room : *rooms) {
        // Holds an index and not a pointer, because push_back may move the lines while the map is
        // being filled.
        line_of.emplace(room, lines.size()); // the first line of a room counts
        lines.push_back(RoomStorage{room, 0, 0, 0, std::nullopt, std::nullopt});
    }
    auto rows = store.file_keeping();
    if (!rows)
        return std::unexpected(rows.error());
    for (const auto &row : *rows) {
        if (row.deleted || row.keeping.kind != store::KeepState::Kind::Kept)
            continue;
        auto at = line_of.find(row.room);
        // A file whose room is not among the listed rooms is left out of the sums.
        if (at == line_of.end())
            continue;
        auto &line = lines[at->second];
        auto &sum =
            FileKind::of(row.file.type) == FileKind::Photo ? line.photo_bytes : line.file_bytes;
        sum = saturating_add(sum, sealed_bytes(row.file.size));
    }
    for (auto &line : lines) {
        if (auto t = text_of.find(line.room); t != text_of.end())
            line.text_bytes = t->second;
        auto photos = room_keep(store, line.room, FileKind::Photo);
        if (!photos)
            return std::unexpected(photos.error());
        line.keep_photos = *photos;
        auto others = room_keep(store, line.room, FileKind::Other);
        if (!others)
            return std::unexpected(others.error());
        line.keep_files = *others;
    }
    return lines;
}

// Plans with the stored settings. It fails when a kept file's room has no time of its own and the
// device has none for that kind, since there is then no answer to whether the file is past.
store::Result<ThinPlan> thin_plan(store::Store &store, std::int64_t now) {
    // A room holds many files: each room's time of a kind is read once per plan.
    std::map<std::pair<std::string, FileKind::Value>, KeepTime, std::less<>> times;
    return plan_rows(
        store, now, [&](const store::FileKeeping &row, FileKind kind) -> store::Result<KeepTime> {
            auto key = std::make_pair(row.room, kind.value);
            // The cached value already has the device's time folded in, so a hit needs no further
            // read of the settings.
            if (auto it = times.find(key); it != times.end())
                return it->second;
            auto time = applying(store, row.room, kind);
            if (!time)
                return std::unexpected(time.error());
            if (!*time)
                return std::unexpected(plain("the keep time for " + std::string(kind.words()) +
                                             " on this device is not set"));
            times.emplace(std::move(key), **time);
            return **time;
        });
}

// Plans with times that are not stored, to show what a change would remove. Nothing is written.
store::Result<ThinPlan> plan_with(store::Store &store, std::int64_t now, KeepTime device_photos,
                                  KeepTime device_files,
                                  const std::optional<RoomProposal> &proposal) {
    return plan_rows(
        store, now, [&](const store::FileKeeping &row, FileKind kind) -> store::Result<KeepTime> {
            const KeepTime device = kind == FileKind::Photo ? device_photos : device_files;
            if (proposal && row.room == proposal->room) {
                const auto &proposed = kind == FileKind::Photo ? proposal->photos : proposal->files;
                // For the proposed room its stored time is not consulted: an empty proposal means
                // following the device. With 30 stored, none proposed and 90 for the device, the
                // plan uses 90.
                return proposed.value_or(device);
            }
            auto own = room_keep(store, row.room, kind);
            if (!own)
                return std::unexpected(own.error());
            return own->value_or(device);
        });
}

// Asks the store again about a single file, so a time changed or a file removed since a plan was
// made counts. A file that is unknown, deleted or not in the Kept state is not due.
store::Result<bool> still_due(store::Store &store, std::int64_t now, std::string_view room,
                              std::string_view file_ref) {
    auto row = store::first_file_row(store, room, file_ref);
    if (!row)
        return std::unexpected(row.error());
    if (!*row || (*row)->deleted || (*row)->keeping.kind != store::KeepState::Kind::Kept)
        return false;
    const FileKind kind = FileKind::of((*row)->file.type);
    auto device = device_keep(store, kind);
    if (!device)
        return std::unexpected(device.error());
    auto own = room_keep(store, room, kind);
    if (!own)
        return std::unexpected(own.error());
    const auto time = *own ? *own : *device;
    // With neither time set the file is not due, whereas thin_plan reports an error in that case.
    if (!time)
        return false;
    return time->past(now, (*row)->sent_at);
}

// Returns how many files it unlinked. It goes through files_dir and the folders directly inside
// it, and leaves the folders themselves in place.
store::Result<std::uint64_t> sweep_files(store::Store &store, std::int64_t now) {
    auto rows = store.file_keeping();
    if (!rows)
        return std::unexpected(rows.error());
    std::unordered_set<std::string> named;
    for (const auto &row : *rows) {
        if (row.deleted)
            continue;
        // Paths are gathered whatever the keep state, as long as the row is not deleted. They are
        // compared as exact text, which works because both sides start from the same files_dir().
        if (auto path = kept_path(store, row.room, row.file.ref))
            named.insert(path->native());
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator top(store.files_dir(), ec);
    // A files folder that cannot be opened, for instance because it does not exist yet, means
    // nothing to sweep and is no error.
    if (ec)
        return 0;
    std::uint64_t removed = 0;
    for (; top != fs::directory_iterator(); top.increment(ec)) {
        if (ec)
            break;
        std::error_code room_ec;
        fs::directory_iterator inner(top->path(), room_ec);
        if (room_ec)
            continue; // not a folder, or not one that can be listed
        for (; inner != fs::directory_iterator(); inner.increment(room_ec)) {
            if (room_ec)
                break;
            std::error_code entry_ec;
            const auto &path = inner->path();
            if (!fs::is_regular_file(inner->status(entry_ec)) || entry_ec)
                continue;
            if (named.contains(path.native()))
                continue;
            if (has_part_extension(path.filename().native())) {
                auto modified = modified_ms(path);
                // Spares a .part file changed less than a day ago: one hour old stays, exactly 24
                // hours old goes. A modification time that is ahead of now or cannot be read gives
                // no such delay.
                if (modified && *modified <= now && now - *modified < day_ms)
                    continue;
            }
            // A file that cannot be unlinked is left out of the count, and the sweep goes on.
            if (::unlink(path.c_str()) == 0)
                ++removed;
        }
    }
    return removed;
}

// Supplies the wall clock in ms since 1970, the unit and origin modified_ms uses.
store::Result<std::uint64_t> sweep_files(store::Store &store) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return sweep_files(store, static_cast<std::int64_t>(now));
}

} // namespace keep

namespace store {

namespace {

// Walks the text code point by code point; U8_NEXT moves i forward and sets c negative at an
// ill-formed sequence. Its indexes are 32-bit, hence the size limit before the loop. An empty text
// is valid.
bool valid_utf8(std::string_view s) {
    const auto *p = reinterpret_cast<const std::uint8_t *>(s.data());
    int32_t n = static_cast<int32_t>(s.size()), i = 0;
    if (s.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0)
            return false;
    }
    return true;
}

// Either the media type or the file name is enough, so "NOTES.MD" counts even when sent as
// application/octet-stream. Just ASCII letters of the name are lowered.
bool plain_text_file(std::string_view mime, std::string_view name) {
    if (mime.starts_with("text/"))
        return true;
    std::string lower(name);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower.ends_with(".md") || lower.ends_with(".markdown") || lower.ends_with(".txt");
}

// Checks for 64 digits before decoding, as the key and the hash are 32 bytes each.
std::optional<std::vector<std::uint8_t>> fixed32(std::string_view hex) {
    if (hex.size() != 64)
        return std::nullopt;
    return encoding::hex_decode(hex);
}

} // namespace

// Puts the text of a kept file into the search tables, once for each message in the room that
// carries it. Messages already linked in search_files are left out by the query, so calling this
// again adds no second entry.
Result<void> Store::index_kept_text(std::string_view room, std::string_view file_ref) {
    struct Row {
        std::string message_id, name, mime;
        std::uint64_t size;
        std::string key, sha256, author;
        std::int64_t sent_at;
    };
    // Rows are collected and the statement is dropped at the end of the block, before the loop
    // below writes to search_files, a table this query reads.
    std::vector<Row> rows;
    {
        auto st = conn_.prepare(
            "SELECT f.message_id, f.name, f.mime, f.size, f.key, f.sha256, m.author, m.sent_at"
            " FROM message_files f JOIN messages m ON m.id = f.message_id"
            " WHERE m.room = ?1 AND f.file_ref = ?2 AND NOT EXISTS (SELECT 1 FROM search_files s"
            " WHERE s.file_ref = f.file_ref AND s.message_id = f.message_id)"
            " ORDER BY f.rowid");
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto b = st->bind_all(room, file_ref); !b)
            return std::unexpected(StoreError(b.error()));
        for (;;) {
            auto r = st->step();
            if (!r)
                return std::unexpected(StoreError(r.error()));
            if (!*r)
                break;
            // Columns are taken by position, so the SELECT list, these indexes and the fields of
            // Row must change together.
            rows.push_back({st->text(0), st->text(1), st->text(2),
                            static_cast<std::uint64_t>(st->int64(3)), st->text(4), st->text(5),
                            st->text(6), st->int64(7)});
        }
    }

    for (const auto &row : rows) {
        if (!plain_text_file(row.mime, row.name))
            continue;
        // Judged by the size in the row, before the file is opened, because the whole text is
        // later held in memory.
        if (row.size > kept_text_limit)
            continue;
        auto key = fixed32(row.key);
        auto sha = fixed32(row.sha256);
        if (!key || !sha)
            return std::unexpected(
                StoreError::db("the key or hash of " + row.name + " is damaged"));
        auto path = keep::kept_path(*this, room, file_ref);
        if (!path)
            return std::unexpected(path.error());

        auto file = files::File::open_read(*path);
        if (!file) {
            // No copy on disk is no error: the row stays without a link, and a later call tries it
            // again.
            if (file.error() == std::errc::no_such_file_or_directory)
                continue;
            return std::unexpected(
                StoreError::db("the kept copy of " + row.name +
                               " could not be opened to search it: " + file.error().message()));
        }
        auto opener = files::Opener::make(std::move(*file), *key, *sha, row.size);
        if (!opener)
            return std::unexpected(
                StoreError::db("the kept copy of " + row.name +
                               " could not be opened to search it: " + opener.error().message()));
        // Reading to the end makes the opener check the tags, the size and the hash, so text from
        // a changed or cut copy fails here and does not reach the index.
        auto plain = opener->read_to_end();
        if (!plain)
            return std::unexpected(
                StoreError::db("the kept copy of " + row.name +
                               " could not be read to search it: " + plain.error().message()));
        std::string text(plain->begin(), plain->end());
        // Content that is not UTF-8 is passed over despite its type or name. No link is written,
        // so a later call reads the file again.
        if (!valid_utf8(text))
            continue;

        // The text row and its link go in together, so that a failure leaves no text row that
        // a later marking would index a second time.
        auto sp = db::Savepoint::begin(conn_, "index_kept_text");
        if (!sp)
            return std::unexpected(StoreError(sp.error()));
        if (auto r = conn_.run("INSERT INTO search (body, message_id, room, author, sent_at, file)"
                               " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               text, row.message_id, room, row.author, row.sent_at, row.name);
            !r)
            return std::unexpected(StoreError(r.error()));
        // Must be read before the next insert, which would replace it with the rowid of the link.
        std::int64_t rowid = conn_.last_insert_rowid();
        if (auto r = conn_.run("INSERT INTO search_files (file_ref, message_id, search_rowid)"
                               " VALUES (?1, ?2, ?3)",
                               file_ref, row.message_id, rowid);
            !r)
            return std::unexpected(StoreError(r.error()));
        // Ends the savepoint for this one row. An error at a later row does not undo the rows
        // released before it here.
        if (auto r = sp->release(); !r)
            return std::unexpected(StoreError(r.error()));
    }
    return {};
}

} // namespace store
