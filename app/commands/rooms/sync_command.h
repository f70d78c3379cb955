// The page's `sync` command: one full sync pass on the user's request, the keep and answer
// pieces after it, their problems as "error" events, the notifications of what arrived, and
// "changed". Also the seams of the notification step, which the change loop shares.
#pragma once

#include "app/common/dispatcher.h"
#include "app/common/notify.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace state {
struct AppState;
struct Inner;
} // namespace state

namespace commands {

// The notification step of a sync; each unset part is skipped (so nothing notifies).
struct NotificationStep {
    // The first call of a run sets the notification mark to the newest stored arrival.
    std::function<void(state::Inner &)> seed;
    // The notifications of the messages that arrived after the mark; moves the mark. The
    // account lock is held.
    std::function<std::vector<notify::Notification>(state::AppState &, state::Inner &)> collect;
    // Shows them (no lock held).
    std::function<void(state::AppState &, const std::vector<notify::Notification> &)> show;
};

// The keep-and-show pieces the command runs after the pass, each locking by itself and giving
// its problems; an unset piece is not run and reports nothing.
struct KeepPieces {
    // (file label, error text) per file that could not be kept.
    std::function<std::vector<std::pair<std::string, std::string>>(state::AppState &)>
        keep_new_files;
    std::function<std::vector<std::string>(state::AppState &)> ask_linked_history, answer_asks,
        fetch_answers;
};

struct SyncSteps {
    NotificationStep notifications;
    KeepPieces pieces;
};

// The command: signs in when needed, runs the pass with the account locked, emits the pass's
// keep failures and problems (made readable) and records the rooms' failures; then the pieces,
// their problems, the notifications and "changed". Fails with the sign-in or refusal text, or
// "sync failed: {}" (nothing emitted).
dispatcher::Result sync(state::AppState &app, const SyncSteps &steps);

void bind_sync(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app,
               SyncSteps steps = {});

} // namespace commands
