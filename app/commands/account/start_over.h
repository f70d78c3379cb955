// Starting the account over on this computer: whether a backup is within reach first
// (start_over_check), then a new account key that the relay resets the account to, with this
// computer as its first device again (start_over).
#pragma once

#include "app/common/dispatcher.h"
#include "core/net/login.h"
#include "core/net/net.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace state {
struct AppState;
class KeyStore;
} // namespace state

namespace commands {

// How many backups a folder holds; 0 for a folder that cannot be read. Never fails.
using BackupCount = std::function<std::size_t(const std::filesystem::path &)>;

// The command start_over_check: true when a Dropbox place (the first one holding a backup ends
// the search) or the restore folder chosen before holds a backup. Fails with the Dropbox
// places' error text; without a backup count wired it fails with "this build cannot look for
// backups yet". Holds the account lock throughout.
dispatcher::Result start_over_check(state::AppState &app, const BackupCount &count);

// The shell side of the work: ends the client and takes its store back, decides the identity as
// link_identity does, and runs net::start_over_after_login. Gives the new, signed-in client or
// the failure sentence; the store is closed by the time it fails.
std::expected<net::Client, std::string>
start_over_new_device(net::Client client, std::string_view person, const login::Session &session,
                      std::string_view server, std::string_view half);

// The command start_over: refuses while linking or a backup runs, without a pending link or a
// person; runs the start-over without the account lock under the linking mark; installs the new
// client, or reopens the account from disk with the key from `keys` (the desktop's Secret
// Service when null). Emits "changed" after a success, also when "restoreUnfinished" could not
// be removed. Answers null.
dispatcher::Result start_over(state::AppState &app, state::KeyStore *keys = nullptr);

// Binds start_over_check (with `count`) and start_over.
void bind_start_over(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app, BackupCount count = {});

} // namespace commands
