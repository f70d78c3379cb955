/*
 * Runs one long-lived thread that waits, copies the account's server address, looks for an update
 * there and shows a notification when the offered version differs from the last one announced.
 */
#include "app/background/updates.h"

#include "app/background/notification_step.h"
#include "app/common/host.h"
#include "app/common/runtime.h"
#include "app/state/state.h"

namespace updates {

void spawn_checks(host::Host &app, Sleep sleep) {
    if (!sleep)
        sleep = [](std::chrono::milliseconds d) { runtime::sleep_for(d); };
    // The shell lives until the program's exit, which stops this thread and joins it first.
    runtime::threads().start([&app, sleep = std::move(sleep)](std::stop_token stop) {
        std::optional<std::string> announced;
        sleep(first_wait);
        while (!stop.stop_requested()) {
            std::string server;
            {
                // The lock covers just the copy, so a slow check does not hold up other users of
                // the account.
                state::Account &account = *app.app_state()->account;
                std::lock_guard lock(account.mutex);
                server = account.inner.server;
            }
            auto offered = find_update(app, server);
            // An empty `announced` equals no version, so the first offer is shown. A failed check
            // leaves it unchanged.
            if (offered && *offered && (*offered)->version != announced) {
                std::string version = (*offered)->version;
                commands::show_notifications(
                    app, {{"quendal", "quendal " + version + " is ready; update it in Settings"}});
                announced = std::move(version);
            }
            sleep(next_wait);
        }
    });
}

} // namespace updates
