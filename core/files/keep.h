// Where kept copies of received files lie: one folder per room inside the store's folder of
// kept files, one sealed file per kept copy named after the file's reference.
#pragma once

#include "core/store/store.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace keep {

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

} // namespace keep
