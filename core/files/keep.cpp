#include "core/files/keep.h"

#include "core/records/quoted.h"
#include "crypto/crypto.h"
#include "crypto/encoding.h"

#include <algorithm>

namespace keep {

bool is_room_id(std::string_view room) {
    return !room.empty() && std::all_of(room.begin(), room.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::string kept_name(std::string_view file_ref) {
    auto digest = crypto::sha256(crypto::view(file_ref));
    return encoding::hex(std::span<const std::uint8_t>(digest.data(), 16));
}

store::Result<std::filesystem::path> kept_path(const store::Store &store, std::string_view room,
                                               std::string_view file_ref) {
    if (!is_room_id(room))
        return std::unexpected(store::StoreError::db(quoted::quote(room) +
                                                     " is not a room id; refusing to keep files "
                                                     "for it"));
    return store.files_dir() / std::string(room) / kept_name(file_ref);
}

} // namespace keep
