// The background update checks, which announce a newer version by a desktop notification.
#pragma once

#include "app/common/update_check.h"

#include <chrono>
#include <functional>

namespace host {
class Host;
}

namespace updates {

// The first check comes this long after start, the next ones this long after the end of the one
// before.
inline constexpr std::chrono::milliseconds first_wait = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds next_wait = std::chrono::seconds(21'600);

// How the check task waits; tests pass their own.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Starts the background checks on a thread of their own: after first_wait, and then after each
// next_wait, looks for an update at the server address of the account; a version other than
// the last one announced is shown as the notification "quendal" / "quendal {} is ready; update
// it in Settings". Failed checks show nothing; the checks go on for the whole run.
void spawn_checks(host::Host &app, Sleep sleep = {});

} // namespace updates
