// The six tools the session tool offers a Claude Code session: their names, descriptions and
// input schemas as sent to the client, and the checks each call's arguments pass before
// anything goes to the desktop program.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tools {

// The array of the six tool objects, in their fixed order; built afresh on each call.
nlohmann::json list();

// True exactly for the six tool names, compared byte for byte.
bool is_tool(std::string_view name);

// The arguments to send (a copy; `seconds` 60 added for quendal_wait when it is missing), or the
// text of the first check that fails.
std::expected<nlohmann::json, std::string> checked_arguments(std::string_view tool,
                                                             const nlohmann::json &arguments);

// The schema of a name property (a string of 1 to 200 characters) with this description.
nlohmann::json name_property(std::string_view description);
// The schema of the text property (a string of 1 to 20000 characters).
nlohmann::json text_property();

// Checks the required name `key` of `arguments` (an object); the failure's text, or none.
std::optional<std::string> required_name(std::string_view tool, const nlohmann::json &arguments,
                                         std::string_view key);
// Checks the required `text` of `arguments` (an object); the failure's text, or none.
std::optional<std::string> required_text(std::string_view tool, const nlohmann::json &arguments);
// Checks the optional `seconds` of quendal_wait's `arguments` (an object).
std::optional<std::string> validate_seconds(const nlohmann::json &arguments);

} // namespace tools
