// Sending the files of posts that wait for their uploads without holding the account during
// the transfers.
#pragma once

#include "app/state/state.h"
#include "core/net/error.h"
#include "core/sync/report.h"

#include <optional>
#include <string>

namespace commands {

// Uploads the files of the waiting posts of `room` (of every room with any when none is given),
// holding the account lock only while each upload begins and ends: the transfer runs without it,
// so that commands and reads go on meanwhile, and its end is recorded only while the account
// still has the store it began with. Each such room is then synced under the lock, which sends
// the posts whose files are all up. `lock` holds the account on entry and on return. Gives the
// reports' failed posts, or the first failure (the posts wait on; what went up stays up).
net::Result<net::SyncReport> send_waiting_uploads(state::Account &account, state::AccountLock &lock,
                                                  const std::optional<std::string> &room);

} // namespace commands
