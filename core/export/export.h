// The data export: a person's rooms, messages, people, settings and kept files as plain files in
// a new dated folder "quendal-data-YYYY-MM-DD" (then "-2" to "-99") inside a folder the user
// chose. The folder is written as "<name>.partial" and renamed when complete; a failure removes
// it. Folders are made 0700 and files 0600, and every file is synced before the rename. Nothing
// in the folder is encrypted. The store is only read.
#pragma once

#include "core/export/report.h"
#include "core/export/transcripts.h"
#include "core/records/json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {
class Store;
}

namespace data_export {

// How many names a day's exports may take in one folder: the base name and "-2" to "-99".
inline constexpr unsigned max_exports_a_day = 99;

// Exports the store into a new folder in `chosen` (which must exist), named after the UTC date of
// `now`; `device_name` is the device's shown name for the README. Fails with the step reached.
Result<ExportReport> export_my_data(store::Store &store, const std::filesystem::path &chosen,
                                    std::string_view device_name, std::int64_t now);

// The first free folder name for an export at `now` in `chosen`: "quendal-data-{date}", then
// with "-2" to "-99"; a name is taken when it or it with ".partial" exists. Fails at "choosing
// the export folder" when all are taken.
Result<std::string> choose_folder_name(const std::filesystem::path &chosen, std::int64_t now);

// Writes everything into the partial folder: restore/history.jsonl, rooms/, files/, people.json,
// settings.json and README.txt, in that order; the report names `final_folder`.
Result<ExportReport> write_everything(store::Store &store, const std::filesystem::path &partial,
                                      std::string_view device_name, std::int64_t now,
                                      std::string_view my_person,
                                      const std::filesystem::path &final_folder);

// One entry of people.json.
struct PersonExport {
    std::optional<std::string> display_name;
    std::optional<std::string> nickname;
    std::vector<std::string> rooms;
};

// Writes people.json: every other person of the rooms (agents count for their owner), once, with
// the first non-empty display name in room order, the nickname and the rooms' names; nameless
// entries first, then by display name (else nickname) byte by byte.
Result<void> write_people(store::Store &store, const std::filesystem::path &folder,
                          const std::vector<std::string> &rooms,
                          const std::map<std::string, std::string> &names,
                          std::string_view my_person);

// Whether a synced setting of this name may go into settings.json.
bool setting_shared(std::string_view name);

// Writes settings.json with the settings that may be shared; gives the names left out, in the
// store's name order.
Result<std::vector<std::string>> write_settings(store::Store &store,
                                                const std::filesystem::path &folder);

// Writes README.txt: what is in the folder, the missing files, the failed copies and the
// settings not exported.
Result<void> write_readme(const std::filesystem::path &folder, std::string_view device_name,
                          std::int64_t now, const std::vector<MissingFile> &missing,
                          const std::vector<CopyFailure> &failed,
                          const std::vector<std::string> &left_out);

// Writes folder/file_name (a new file) as JSON indented by two spaces, UTF-8, ending in one line
// feed, streamed into the file. Fails at "writing {file_name}".
Result<void> write_json(const std::filesystem::path &folder, std::string_view file_name,
                        const ::json::Ordered &value);

} // namespace data_export
