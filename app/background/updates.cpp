#include "app/background/updates.h"

#include "app/background/notification_step.h"
#include "app/common/host.h"
#include "app/state/state.h"

#include <thread>

namespace updates {

void spawn_checks(host::Host &app, Sleep sleep) {
    if (!sleep)
        sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // The shell lives until the process ends, and so does this thread.
    std::thread([&app, sleep = std::move(sleep)] {
        std::optional<std::string> announced;
        sleep(first_wait);
        for (;;) {
            std::string server;
            {
                state::Account &account = *app.app_state()->account;
                std::lock_guard lock(account.mutex);
                server = account.inner.server;
            }
            auto offered = find_update(app, server);
            if (offered && *offered && (*offered)->version != announced) {
                std::string version = (*offered)->version;
                commands::show_notifications(
                    app, {{"quendal", "quendal " + version + " is ready; update it in Settings"}});
                announced = std::move(version);
            }
            sleep(next_wait);
        }
    }).detach();
}

} // namespace updates
