// Update checks: the update endpoint made from the relay server address, finding an offered
// update through the desktop layer's updater, the background task that announces a newer
// version by a desktop notification, and `check_update`'s answer.
#pragma once

#include "desktop/updater.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace config {
struct Config;
}
namespace lib {
struct Shell;
}

namespace updates {

// The first check comes this long after start, the next ones this long after the end of the one
// before.
inline constexpr std::chrono::milliseconds first_wait = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds next_wait = std::chrono::seconds(21'600);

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
std::expected<std::optional<desktop::Update>, std::string> find_update(lib::Shell &app,
                                                                       std::string_view server);

// `check_update`'s answer: the running version, and the offered one with its notes.
struct UpdateView {
    std::string current;
    std::optional<std::string> available;
    std::optional<std::string> notes;
};
// {"current", "available", "notes"} in that order; the last two only when they have a value.
nlohmann::ordered_json to_json(const UpdateView &view);

// How the check task waits; tests pass their own.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Starts the background checks on a thread of their own: after first_wait, and then after each
// next_wait, looks for an update at the server address of the account; a version other than
// the last one announced is shown as the notification "quendal" / "quendal {} is ready; update
// it in Settings". Failed checks show nothing; the checks go on for the whole run.
void spawn_checks(lib::Shell &app, Sleep sleep = {});

} // namespace updates
