// The readable halves of a data export: one Markdown transcript per room under "rooms/" and plain
// copies of the kept files under "files/", with what they share: room labels that name a room's
// transcript and its folder of copies, people's labels, the time text, plain mentions and safe
// file-name components. Names from rooms and peers only ever become one component made of
// letters, digits, space, '-', '.' and '_' that does not start with '.', so no path leaves the
// export folder.
#pragma once

#include "core/export/report.h"
#include "core/store/files.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace store {
class Store;
}

namespace data_export {

template <class T> using Result = std::expected<T, ExportError>;

// "{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC" of the proleptic Gregorian UTC time, the day taken
// by rounding towards minus infinity; milliseconds are dropped.
std::string utc_date_time(std::int64_t ms);
// "{:04}-{:02}-{:02}": the UTC date alone.
std::string utc_date(std::int64_t ms);

// The text with each "[@name](mention:digits)" written "@name" (the name holds no ']'); any
// other markup stays as it is.
std::string plain_mentions(std::string_view text);

// One file-name component: ASCII letters, digits, space, '-', '.' and '_' stay, every other
// character (each UTF-8 sequence, or each byte that is not one) becomes '_'; a leading '.'
// becomes '_'; empty gives `fallback`; cut to `max` characters.
std::string safe_component(std::string_view text, std::string_view fallback, std::size_t max);

// The room's name in the export: its stored name when not empty, else its id.
std::string room_name_or_id(std::string_view room, const std::optional<std::string> &stored);

// Gives each room of one export its label: the safe name (fallback "room", 60 characters), '-'
// and the id with every character but letters, digits, '-' and '_' written '_'; a label equal,
// ignoring ASCII case, to one given before gets "-2", "-3", ... after it.
class RoomLabels {
public:
    std::string assign(std::string_view room, std::string_view room_name);

private:
    std::set<std::string> taken_; // lowered
};

// How a person is shown in a room's transcript: for this account's person the own room name,
// for others their display name in the room; else their nickname; else "unknown person".
Result<std::string> person_label(store::Store &store, std::string_view room,
                                 std::string_view person, std::string_view my_person,
                                 const std::optional<std::string> &own_room_name);

// Writes rooms_dir/<label>.md for the room (a new file) and gives the number of its messages,
// deleted, hidden and withheld ones included.
Result<std::uint64_t> write_transcript(store::Store &store, const std::filesystem::path &rooms_dir,
                                       std::string_view room, std::string_view room_name,
                                       std::string_view label, std::string_view my_person,
                                       const std::optional<std::string> &own_room_name);

// The room id to label and room id to name maps the transcripts made.
struct RoomMaps {
    std::map<std::string, std::string> labels;
    std::map<std::string, std::string> names;
};

// The room loop: for each room in the given order its name and label, its own room name (that
// room's own display name, else `account_name`), then its transcript; counts rooms and messages
// into the report.
Result<RoomMaps> write_transcripts(store::Store &store, const std::filesystem::path &rooms_dir,
                                   const std::vector<std::string> &rooms,
                                   std::string_view my_person,
                                   const std::optional<std::string> &account_name,
                                   ExportReport &report);

// The outcome of copying one kept file: copied; failed with a reason (the export goes on, no
// target is left); fatal (the export stops at "copying files").
struct CopyOutcome {
    enum class Kind { copied, failed, fatal };
    Kind kind = Kind::copied;
    std::string text;
};

// Decrypts the kept copy of one file into `target`, a new file, in pieces of 65,536 bytes.
CopyOutcome copy_one_kept(const store::Store &store, const store::FileKeeping &file,
                          const std::filesystem::path &target);

// Copies every kept file of every visible message to
// folder/files/<label>/<date>-<short id>-<name>; files of deleted and withheld messages are
// passed over, files this device does not hold are counted missing and listed.
Result<void> copy_files(store::Store &store, const std::filesystem::path &folder,
                        const std::map<std::string, std::string> &labels,
                        const std::map<std::string, std::string> &names, ExportReport &report,
                        std::vector<MissingFile> &missing);

} // namespace data_export
