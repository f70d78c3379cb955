// Display-name records kept in the store: the newest record of each person in each room, and
// the notes of refused records.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store {

// One stored display-name record.
struct ProfileRow {
    std::string person;
    std::string name;
    std::int64_t at = 0;
    std::string record;
    std::string sig;
    bool operator==(const ProfileRow &) const = default;
};

// One refused record: whom it named, why it was refused and when that was noted.
struct ProfileNote {
    std::string person;
    std::string reason;
    std::int64_t at = 0;
    bool operator==(const ProfileNote &) const = default;
};

// Stores a checked record unless one with an equal or later `at` is stored; true when written.
// The row of (room, person) is updated in place.
Result<bool> apply_profile_record(db::Connection &conn, std::string_view room,
                                  std::string_view person, std::string_view name, std::int64_t at,
                                  std::string_view record, std::string_view sig);

// The name to show for the person in the room: the stored name when not empty, else the
// nickname pinned with the person's key, else none.
Result<std::optional<std::string>> person_name_in(db::Connection &conn, std::string_view room,
                                                  std::string_view person);

} // namespace store
