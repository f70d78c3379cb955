// Linking this computer to an existing account with the six-digit code shown on one of the
// person's other devices: the link_device command and the rules it uses.
#pragma once

#include "app/dispatcher.h"
#include "core/net/error.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net {
class NewDeviceLink;
}
namespace state {
struct AppState;
class KeyStore;
} // namespace state

namespace commands {

// Which identity this computer's store must carry for `person`: none to create when the stored
// one is the person's, "{person}/{half}" when the store has none, else the error "this computer
// is already set up for a different person".
std::expected<std::optional<std::string>, std::string>
link_identity(const std::optional<std::string> &stored, std::string_view person,
              std::string_view half);

// The sentence for a failed run of the new device's link: a wrong code or a changed message
// asks for a new code; anything else is "linking failed: {}".
std::string link_run_error(net::Error error);

// What link_device uses beyond the state; tests put their own here.
struct LinkDeviceOptions {
    // Where the reopened account's store key is kept (the desktop's Secret Service when null).
    state::KeyStore *keys = nullptr;
    // Called with the link just before it runs.
    std::function<void(net::NewDeviceLink &)> prepare;
};

// The work of link_device after its argument is read: the checks, the store handed to the new
// device's side of linking without the account lock, and the outcome installed. Emits "changed"
// after a successful link; gives the failure sentence.
std::expected<void, std::string> link_new_device(state::AppState &app, std::string_view code,
                                                 const LinkDeviceOptions &options = {});

// The command link_device: answers null.
dispatcher::Result link_device(state::AppState &app, std::string_view code,
                               const LinkDeviceOptions &options = {});

// Binds link_device to its dispatcher row.
void bind_link_device(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app);

} // namespace commands
