/*
 * Moves the relay client out of the account state and back, with the busy mark standing in for it
 * while it is away. Both takers empty the client and set the mark under one hold of the account
 * lock, so a second taker cannot slip in between, and put_client undoes both the same way. The set
 * of running agents shares nothing with this but the lock.
 */
#include "app/common/client_lending.h"

#include "app/common/commands.h"

#include <mutex>
#include <string>
#include <utility>

namespace answering {

std::optional<net::Client> take_client(state::Account &account) {
    std::lock_guard lock(account.mutex);
    state::Inner &inner = account.inner;
    if (inner.backup_running || inner.busy || !inner.client)
        return std::nullopt;
    std::optional<net::Client> lent(std::move(*inner.client));
    // Moving from an optional's value leaves the optional engaged, so without the reset the state
    // would still claim to hold a client.
    inner.client.reset();
    inner.busy = true;
    return lent;
}

std::optional<net::Client> take_client_when_free(state::Account &account) {
    auto lock = commands::wait_for_client(account);
    state::Inner &inner = account.inner;
    if (!inner.client)
        return std::nullopt;
    std::optional<net::Client> lent(std::move(*inner.client));
    inner.client.reset();
    inner.busy = true;
    return lent;
}

void put_client(state::Account &account, net::Client client) {
    std::lock_guard lock(account.mutex);
    account.inner.client = std::move(client);
    account.inner.busy = false;
    account.client_back.notify_all();
}

bool begin_agent_run(state::Account &account, std::string_view agent) {
    std::lock_guard lock(account.mutex);
    return account.inner.agents_running.insert(std::string(agent)).second;
}

void end_agent_run(state::Account &account, std::string_view agent) {
    std::lock_guard lock(account.mutex);
    account.inner.agents_running.erase(std::string(agent));
}

} // namespace answering
