// The login command: a browser sign-in, then what its result means for this
// computer (a sign-up waits, this device signs in, the set-up is finished, or
// the session is held for linking).
#pragma once

#include "app/common/browser_login.h"
#include "app/common/dispatcher.h"
#include "core/net/login.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace state {
struct AppState;
struct Inner;
class KeyStore;
} // namespace state

namespace commands {

// The link note of a session held for linking.
inline constexpr const char *account_exists_note =
    "This account already exists. Add this computer from one of your other "
    "devices (Devices → Link a device).";

enum class SessionOutcome {
    sign_in,      // this computer carries the person's device identity and the account
                  // key
    finish_setup, // no device identity, but the store holds the signed-in
                  // account's key
    hold,         // anything else: keep the session for linking from another device
};

// What a session result means here: hold while a restore or a start-over is
// unfinished; with a device identity, sign in when it is the signed-in person's
// and an account key is stored (the keys are not compared); without one, finish
// the set-up when the stored key is the signed-in account's key byte for byte.
SessionOutcome session_outcome(const std::optional<std::string> &own_person,
                               const std::optional<std::vector<std::uint8_t>> &stored_key,
                               std::string_view person, std::span<const std::uint8_t> account_key,
                               bool restore_unfinished, bool start_over_pending);

// Signs this device in with a session (the caller holds the account lock):
// publishes it unless this computer was already signed in, connects the relay
// client and records the nickname.
std::expected<void, std::string> sign_in_device(state::Inner &inner, std::string_view nickname,
                                                const login::Session &session,
                                                bool already_signed_in);

// Gives a store that holds the account key its device identity
// "{person}/{half}" (unless it has one of the person), records the nickname,
// publishes the device, connects and publishes 5 key packages. The caller holds
// the account lock.
std::expected<void, std::string> finish_signup(state::Inner &inner, std::string_view person,
                                               std::string_view nickname,
                                               const login::Session &session);

// The command login. Emits "changed" after every successful end; answers null. After this
// computer's copy was removed, a sign-in makes the new store with its key in `keys` (the
// system's key store when null).
dispatcher::Result login(state::AppState &app, std::string_view provider,
                         const Opener &open = desktop_opener(), const login::WaitTimes &times = {},
                         state::KeyStore *keys = nullptr);

// Binds login to its dispatcher row.
void bind_login_command(dispatcher::Dispatcher &dispatcher,
                        const std::shared_ptr<state::AppState> &app);

} // namespace commands
