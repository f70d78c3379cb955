// A room's notification level and how it is read from the synced setting "notify.rooms".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace notify {

class Level {
public:
    enum Value { all, mentions, none };

    constexpr Level(Value v = all) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Exactly "all", "mentions" or "none" (case-sensitive, not trimmed); else
    // "a notification level must be all, mentions or none".
    static std::expected<Level, std::string> parse(std::string_view text);

    // The level's word: "all", "mentions" or "none".
    std::string_view word() const;

private:
    Value value_;
};

// The level of `room` in the stored setting (nullptr when the setting is absent): all when absent
// or when the object has no entry for the room (keys compared byte for byte). Fails with "the
// stored notification setting is not an object", "a stored notification level is not text" or
// the parse error of the entry.
std::expected<Level, std::string> level_for(const nlohmann::json *setting, std::string_view room);

} // namespace notify
