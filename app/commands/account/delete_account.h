// Deleting the account: a fresh browser sign-in of the same person, every room handed on and
// left, the relay's deletion, then this computer's data removed and a new empty store opened.
#pragma once

#include "app/common/browser_login.h"
#include "app/common/dispatcher.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace state {
struct AppState;
class KeyStore;
} // namespace state

namespace commands {

// Removes store.db, store.db-wal and store.db-shm, then the folders agents, agent-runs and files
// of the profile folder; what does not exist is passed over. The first failure ends it: "the
// file {} could not be removed: {}" or "the folder {} could not be removed: {}".
std::expected<void, std::string> remove_store_files(const std::filesystem::path &profile);

// The command delete_account. Refuses while linking, a backup, an agent's run or an agent's
// sync holds the account, both before and again after the browser sign-in; refuses a sign-in
// of another person or of no account. Answers {"skipped":[{"room","reason"}...]}; emits
// "changed" once the relay has confirmed the deletion. The new store's key goes into `keys`
// (the desktop's Secret Service when null).
dispatcher::Result delete_account(state::AppState &app, std::string_view provider,
                                  const Opener &open = desktop_opener(),
                                  const login::WaitTimes &times = {},
                                  state::KeyStore *keys = nullptr);

// The command delete_account_cancel: a deletion waiting for its browser sign-in ends at once
// with "the deletion was cancelled; nothing was deleted" and deletes nothing; one past its
// sign-in goes on. Answers null at once.
dispatcher::Result delete_account_cancel();

// The command remove_this_copy, for a computer the relay signed out (removed from the account,
// or the account started over elsewhere): this computer's copy of the account is removed and a
// new empty store opened, as after a deletion, so that the sign-in screen shows and the
// computer can be linked anew. Refused while linking or a backup runs, and for a computer that
// is still signed in. Emits "changed".
dispatcher::Result remove_this_copy(state::AppState &app, state::KeyStore *keys = nullptr);

// Binds delete_account and remove_this_copy to their dispatcher rows.
void bind_delete_account(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app);

} // namespace commands
