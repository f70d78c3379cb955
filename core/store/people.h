// People's account keys in the store: key changes waiting for the user or accepted, devices
// whose key is not accepted yet, and key codes for comparing keys.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// One change of a person's account key.
struct KeyChange {
    std::string person;
    std::optional<std::string> nickname;
    std::vector<std::uint8_t> old_key;
    std::vector<std::uint8_t> new_key;
    std::int64_t first_seen = 0;
    std::string code; // key_code(person, new_key)
    bool operator==(const KeyChange &) const = default;
};

// Records that the person's key changed: a new waiting change, none when the waiting change
// already names new_key, or the waiting change rewritten to the given keys and time.
Result<void> record_key_change_in(db::Connection &conn, std::string_view person,
                                  std::span<const std::uint8_t> old_key,
                                  std::span<const std::uint8_t> new_key, std::int64_t first_seen);
// Records a change accepted elsewhere (at `at`, finished when taken_back), unless the person
// already has an accepted change to new_key.
Result<void> record_accepted_key_change_in(db::Connection &conn, std::string_view person,
                                           std::span<const std::uint8_t> old_key,
                                           std::span<const std::uint8_t> new_key, std::int64_t at,
                                           bool taken_back);
// Marks a device as carrying an account key that is not accepted yet (replacing its record).
Result<void> mark_unaccepted_device_in(db::Connection &conn, std::string_view identity,
                                       std::string_view person,
                                       std::span<const std::uint8_t> account_key);
// Reads a row of columns person, nickname, old_key, new_key, first_seen and computes its code;
// Db when a column is NULL or of another type.
Result<KeyChange> key_change_of_row(const db::Statement &row);

// The 20-digit code (five groups of four) of a person's account key: the first 66 bits of
// SHA-256("quendal key code v1:" person ":" key) in decimal.
std::string key_code(std::string_view person, std::span<const std::uint8_t> account_key);
// The code of a digest: its first 66 bits (missing bytes count as zero) in decimal, grouped.
std::string key_code_of_digest(std::span<const std::uint8_t> digest);

} // namespace store
