/*
 * Answers the command key_code from the account's store. The bound row passes the app's account to
 * key_code, which holds the account lock while it gets the client and reads the store, and turns a
 * failure of either into a refusal.
 */
#include "app/key_changes.h"

#include "app/commands.h"

#include <mutex>

namespace commands {

dispatcher::Result key_code(state::Account &account) {
    std::unique_lock lock(account.mutex);
    auto client = client_ref(account.inner);
    if (!client)
        return refuse(client.error());
    auto &store = (*client)->store();
    auto code = store.own_key_code();
    if (!code)
        return refuse(
            readable(store, "your key code could not be read: " + code.error().message()));
    // Building the answer needs neither client nor store.
    lock.unlock();
    return nlohmann::ordered_json(std::move(*code));
}

void bind_key_changes(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("key_code", with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return key_code(*app.account);
                    }));
}

} // namespace commands
