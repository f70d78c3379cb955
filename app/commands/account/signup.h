// Sign-up of a new account on this computer: the nickname's suggested digits,
// the invitation code from what the user typed, the identity this device takes,
// and the sign-up command.
#pragma once

#include "app/common/dispatcher.h"
#include "core/net/login.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace state {
struct AppState;
}

namespace commands {

// The code part of a typed invitation: trimmed, and of a join link the part
// after its last
// "/join/"; "/" characters at its end are dropped. Empty means no invitation.
std::string invitation_code(std::string_view typed);

// The identity this device must create for `person`: none when the store's
// identity already belongs to that person, "{person}/{half}" when the store has
// none; fails with "this computer is already set up for a different person" for
// another person's identity.
std::expected<std::optional<std::string>, std::string>
signup_identity(const std::optional<std::string> &stored, std::string_view person,
                std::string_view half);

// The command signup: creates the account on the relay with a new (or the kept)
// account key and makes this computer its first device; saves the display name.
// Answers null and emits "changed" once after success. The pending sign-up
// stays after every failure.
dispatcher::Result signup(state::AppState &app, std::string_view display_name,
                          std::string_view nickname, const std::optional<std::string> &invitation);

// Binds signup and suggest_digits to their dispatcher rows.
void bind_signup_commands(dispatcher::Dispatcher &dispatcher,
                          const std::shared_ptr<state::AppState> &app);

// The command suggest_digits: three random digits for a nickname's end, as a
// JSON text. Takes no lock. Fails with "the system's random source failed; a
// nickname's digits could not be made".
dispatcher::Result suggest_digits(const login::RandomSource &random = login::system_random());

} // namespace commands
