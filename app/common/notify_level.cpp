/*
 * Turns words into a notification level and back, and looks up one room's level in a JSON object
 * keyed by room; level_for hands the stored word to parse, so stored data is held to the same
 * three spellings.
 */
#include "app/common/notify_level.h"

#include <nlohmann/json.hpp>

namespace notify {

std::expected<Level, std::string> Level::parse(std::string_view text) {
    if (text == "all")
        return Level(all);
    if (text == "mentions")
        return Level(mentions);
    if (text == "none")
        return Level(none);
    return std::unexpected(std::string("a notification level must be all, mentions or none"));
}

std::string_view Level::word() const {
    switch (value_) {
    case all:
        return "all";
    case mentions:
        return "mentions";
    case none:
        return "none";
    }
    return "all";
}

std::expected<Level, std::string> level_for(const nlohmann::json *setting, std::string_view room) {
    // No setting and no entry both mean all, whereas data of the wrong shape is an error and does
    // not fall back.
    if (setting == nullptr)
        return Level(Level::all);
    if (!setting->is_object())
        return std::unexpected(std::string("the stored notification setting is not an object"));
    auto it = setting->find(std::string(room));
    if (it == setting->end())
        return Level(Level::all);
    if (!it->is_string())
        return std::unexpected(std::string("a stored notification level is not text"));
    return Level::parse(it->get_ref<const std::string &>());
}

} // namespace notify
