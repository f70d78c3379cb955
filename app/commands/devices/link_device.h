// Linking this computer to an existing account with the six-digit code shown on one of the
// person's other devices: the link_device command and the rules it uses.
#pragma once

#include "app/common/dispatcher.h"
#include "core/net/error.h"
#include "core/net/net.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {
class NewDeviceLink;
}
namespace state {
struct Account;
struct AppState;
struct Inner;
class KeyStore;
} // namespace state

namespace commands {

// Which identity this computer's store must carry for `person`: none to create when the stored
// one is the person's, "{person}/{half}" when the store has none, else the error "this computer
// is already set up for a different person".
std::expected<std::optional<std::string>, std::string>
link_identity(const std::optional<std::string> &stored, std::string_view person,
              std::string_view half);

// The identity the store must carry for `person` by link_identity, and whether it is still to
// be made; "this device's identity could not be read: {}" or link_identity's refusal.
struct LinkIdentity {
    std::string identity;
    bool to_create = false;
};
std::expected<LinkIdentity, std::string>
decide_link_identity(store::Store &store, std::string_view person, std::string_view half);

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

// What a link or start-over takes out of the account for its run without the lock.
struct TakenAccount {
    net::Client client;
    std::string person;  // of the pending link
    std::string session; // the pending link's sign-in token
    std::string server;
    std::string half;                      // this device's half
    std::string nickname;                  // of the pending link
    std::vector<std::uint8_t> account_key; // of the pending link
};
// The refusals whose texts differ between linking and starting over.
struct LinkRefusals {
    std::string_view linking;  // the linking mark is set
    std::string_view no_login; // there is no pending link
};
// Under the account lock: refuses while the linking mark is set, a backup runs, there is no
// pending link or it names no person, this device's half cannot be made, or there is no relay
// client (the store_error text); otherwise takes the client out and sets the linking mark.
std::expected<TakenAccount, std::string> take_account_for_link(state::Account &account,
                                                               const LinkRefusals &texts);

// After a link or start-over that held the store without the lock, with the lock held again and
// the linking mark cleared. A success: installs the new client with the checks set, drops the
// pending link and the link note, sets the signed-in and connected marks.
void install_linked_client(state::Inner &inner, net::Client client);
// A failure: reopens the account from disk with the key from `keys` (the desktop's Secret Service
// when null), keeping its client or its failure, and clears the signed-in and connected marks;
// gives `error` made readable with the reopened store. The pending link stays.
std::string reopen_after_failure(const std::filesystem::path &profile, state::Inner &inner,
                                 state::KeyStore *keys, const std::string &error);
// After a success, with no lock held: removes "restoreUnfinished" from app.json and emits
// "changed"; a failed removal gives "{done}, but the app's restore setting could not be
// cleared: {}".
std::expected<void, std::string> announce_linked(const std::filesystem::path &profile,
                                                 std::string_view done);

// The command link_device: answers null.
dispatcher::Result link_device(state::AppState &app, std::string_view code,
                               const LinkDeviceOptions &options = {});

// Binds link_device to its dispatcher row.
void bind_link_device(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app);

} // namespace commands
