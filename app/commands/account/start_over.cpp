/*
 * Answers whether a backup is within reach and replaces a waiting login by a fresh start of the
 * account. For the start-over, the client is taken out of the shared state under the account lock,
 * the slow relay work runs on it without the lock, and the lock is taken again to put a client
 * back. The linking mark covers the gap between the two.
 */
#include "app/commands/account/start_over.h"

#include "app/commands/account/dropbox_places.h"
#include "app/commands/devices/link_device.h"
#include "app/common/commands.h"
#include "app/state/state.h"

#include <mutex>

namespace commands {

dispatcher::Result start_over_check(state::AppState &app, const BackupCount &count) {
    // An empty std::function would throw when called, and bind_start_over's default count is
    // empty.
    if (!count)
        return refuse("this build cannot look for backups yet");
    bool found = false;
    {
        std::lock_guard lock(app.account->mutex);
        auto places = dropbox_places();
        if (!places)
            return refuse(places.error().message());
        for (const DropboxPlace &place : *places)
            if (count(place.folder) > 0) {
                found = true;
                break;
            }
        // The chosen folder is counted even after a Dropbox hit; "|| found" keeps that hit when
        // this folder holds 0 backups.
        if (const auto &chosen = app.account->inner.restore_choice)
            found = count(*chosen) > 0 || found;
    }
    return found;
}

std::expected<net::Client, std::string>
start_over_new_device(net::Client client, std::string_view person, const login::Session &session,
                      std::string_view server, std::string_view half) {
    // The store moves from the client to this function, so an early return closes it. The caller
    // needs that, since it then reopens the account from disk.
    store::Store store = std::move(client).into_store();
    auto decided = decide_link_identity(store, person, half);
    if (!decided)
        return std::unexpected(decided.error());
    auto started =
        net::start_over_after_login(std::move(store), server, session, decided->identity);
    if (!started)
        return std::unexpected(started.error().message());
    return std::move(*started);
}

dispatcher::Result start_over(state::AppState &app, state::KeyStore *keys) {
    auto taken = take_account_for_link(
        *app.account, {"this computer is already linking or starting over; wait for it to finish",
                       "no login is waiting to be started over; log in first"});
    if (!taken)
        return refuse(taken.error());

    // The relay's reset and the publishing run without the lock, under the linking mark.
    login::Session session;
    // The session is rebuilt from the waiting login, so the user does not log in a second time.
    session.person = taken->person;
    session.token = taken->session;
    session.nickname = taken->nickname;
    session.account_key = taken->account_key;
    auto started = start_over_new_device(std::move(taken->client), taken->person, session,
                                         taken->server, taken->half);
    {
        std::lock_guard lock(app.account->mutex);
        state::Inner &inner = app.account->inner;
        // The mark is cleared in the same locked stretch that installs or reopens the client, on
        // success and on failure alike. Clearing it earlier would let another command in while the
        // client is still missing.
        inner.linking = false;
        if (!started)
            return refuse(reopen_after_failure(app.profile, inner, keys, started.error()));
        install_linked_client(inner, std::move(*started));
    }
    // Runs after the lock is released. A failure here is answered as an error although the new
    // client is already installed and stays so.
    if (auto announced = announce_linked(app.profile, "you started over"); !announced)
        return refuse(announced.error());
    return nullptr;
}

void bind_start_over(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app, BackupCount count) {
    dispatcher.bind(
        "start_over_check",
        with_app(app, [count = std::move(count)](state::AppState &app, const dispatcher::Args &) {
            return start_over_check(app, count);
        }));
    dispatcher.bind("start_over", with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return start_over(app);
                    }));
}

} // namespace commands
