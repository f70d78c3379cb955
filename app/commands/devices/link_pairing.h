// Linking a new device from this one: opening a pairing shown as a six-digit code or a QR
// picture, ending it, and approving or declining the new device that joined it.
#pragma once

#include "app/common/dispatcher.h"
#include "core/net/linking.h"

#include <expected>
#include <memory>
#include <string>

namespace state {
struct AppState;
}

namespace commands {

// How long a shown code stays valid, in seconds: the wait for the new device.
inline constexpr unsigned link_code_seconds = 300;

// The command link_show_code: opens a pairing under "code" and answers its six digits.
dispatcher::Result link_show_code(state::AppState &app,
                                  const linking::RandomSource &random = linking::system_random());

// The command link_show_qr: opens a pairing under a link code's pairing id and answers
// {"svg": the QR picture of the link code, "seconds": 300}.
dispatcher::Result link_show_qr(state::AppState &app,
                                const linking::RandomSource &random = linking::system_random());

// The command link_cancel: clears the wait and ends the open pairing at the relay.
dispatcher::Result link_cancel(state::AppState &app);

// The command link_approve: hands the waiting new device the account, the rooms and their
// history.
dispatcher::Result link_approve(state::AppState &app);

// The command link_decline: refuses the waiting new device and ends the pairing.
dispatcher::Result link_decline(state::AppState &app);

// Binds the five commands to their dispatcher rows.
void bind_link_pairing(dispatcher::Dispatcher &dispatcher,
                       const std::shared_ptr<state::AppState> &app);

} // namespace commands
