// Waiting for a new device to join the open pairing: the link_wait command and its background
// task, which polls the pairing for up to five minutes and reports the outcome as one "link"
// event.
#pragma once

#include "app/common/dispatcher.h"
#include "core/net/error.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace state {
struct Account;
struct AppState;
} // namespace state

namespace commands {

// The wait's clock; tests pass their own.
struct LinkWaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // The steady clock and a real sleep.
    static LinkWaitClock system();
};

// The longest wait, from the start of the task, and the longest single pass.
inline constexpr std::chrono::seconds link_wait_limit{300};
inline constexpr std::chrono::milliseconds link_wait_step{500};

// The payload of "link": exactly one of a candidate's name, an error, or cancelled.
struct LinkEvent {
    std::optional<std::string> candidate; // the name the new device gave itself
    std::optional<std::string> error;     // scrubbed
    bool cancelled = false;
};
// {"candidate": {"name"}, "error", "cancelled"} in that order, absent keys left out.
std::string link_event_json(const LinkEvent &event);

// The event text of a failed poll: a wrong code or a changed message asks for a new code;
// anything else is "linking failed: {}".
std::string link_wait_error(net::Error error);

// Starts the waiting task, on one of runtime::threads(), on the account for the open pairing of
// `attempt`; it ends with one "link" event, or silently once a command cleared the link-wait mark
// or a newer pairing replaced that one.
void spawn_link_wait(std::shared_ptr<state::Account> account, std::string attempt,
                     LinkWaitClock clock = LinkWaitClock::system());

// The command link_wait: sets the link-wait mark, starts the task and answers null.
dispatcher::Result link_wait(state::AppState &app, LinkWaitClock clock = LinkWaitClock::system());

// Waiting tasks that have not ended yet (tests wait for them).
std::size_t link_wait_tasks();

// Binds link_wait to its dispatcher row.
void bind_link_wait(dispatcher::Dispatcher &dispatcher,
                    const std::shared_ptr<state::AppState> &app);

} // namespace commands
