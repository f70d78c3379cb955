// Finding an update: the update endpoint made from the relay server address, one check through
// the desktop layer's updater, and `check_update`'s answer. Shared by the update commands and the
// background checks.
#pragma once

#include "desktop/updater.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace config {
struct Config;
}
namespace host {
class Host;
}

namespace updates {

// The updater's settings of the built-in configuration: its update key and the running version.
desktop::UpdaterSettings updater_settings(const config::Config &config);

// The server address without its trailing "/"s, followed by
// "/updates/{{target}}/{{arch}}/{{current_version}}". The placeholders stay (the updater fills
// them); a copy with them filled must parse as an absolute URL, else
// "the update address could not be made from the server address: {}".
std::expected<std::string, std::string> update_endpoint(std::string_view server);

// Asks the application's updater at the server's one endpoint: the offered update, or none when
// nothing newer is offered. Fails with update_endpoint's text, "the update address was refused:
// {}", "the updater could not start: {}" or "could not check for updates: {}".
std::expected<std::optional<desktop::Update>, std::string> find_update(host::Host &app,
                                                                       std::string_view server);

// `check_update`'s answer: the running version, and the offered one with its notes.
struct UpdateView {
    std::string current;
    std::optional<std::string> available;
    std::optional<std::string> notes;
};
// {"current", "available", "notes"} in that order; the last two only when they have a value.
nlohmann::ordered_json to_json(const UpdateView &view);

} // namespace updates
