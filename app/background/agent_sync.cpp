/*
 * Makes one pass over the agents' relay clients, signing in and syncing as needed. It moves one
 * client at a time out of agent_clients and works on it with the account mutex released;
 * sign_in_failed and synced then run with the mutex held again, record the outcome and put the
 * client back. The sign-in, retry and failure records in the account state carry over between
 * passes and decide what is tried and what is shown.
 */
#include "app/background/agent_sync.h"

#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "app/state/state.h"
#include "core/net/net.h"

#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace change_loop {

std::string readable(state::Inner &inner, std::string_view text) {
    return inner.client ? commands::readable(inner.client->store(), text) : std::string(text);
}

namespace {

void sign_in_failed(state::Inner &inner, const std::string &id, net::Client client,
                    const net::Error &error, const Clock &clock) {
    inner.agents_syncing.erase(id);
    inner.agents_signed_in.erase(id);
    // Counts failures in a row and stops at the largest value, since wrapping round would restart
    // the count and with it the back-off.
    std::uint32_t failures = 1;
    if (auto it = inner.agent_retry.find(id); it != inner.agent_retry.end())
        failures = it->second.failures == std::numeric_limits<std::uint32_t>::max()
                       ? it->second.failures
                       : it->second.failures + 1;
    inner.agent_retry[id] = {clock.now() + back_off(failures, jitter(clock.random4())), failures};
    std::string text = readable(inner, "an agent could not sign in: " + error.message());
    if (failures == 1)
        ui_error::emit_error(text);
    inner.agent_failures[id] = std::move(text);
    inner.agent_clients.insert_or_assign(id, std::move(client));
}

void synced(state::Inner &inner, const std::string &id, net::Client client,
            const net::Result<net::SyncReport> &report) {
    inner.agents_syncing.erase(id);
    inner.agents_signed_in.insert(id);
    // Getting here means the sign-in worked, so the back-off is dropped even when the sync itself
    // failed.
    inner.agent_retry.erase(id);
    if (report) {
        inner.agent_failures.erase(id);
    } else {
        std::string text =
            readable(inner, "an agent's rooms could not be read: " + report.error().message());
        auto last = inner.agent_failures.find(id);
        if (last == inner.agent_failures.end() || last->second != text)
            ui_error::emit_error(text);
        inner.agent_failures[id] = std::move(text);
    }
    inner.agent_clients.insert_or_assign(id, std::move(client));
}

} // namespace

void sync_agent_clients(state::AppState &app, const Clock &clock) {
    state::Account &account = *app.account;
    state::Inner &inner = account.inner;
    // Ids are copied because lending erases from the map and others may change it between agents,
    // which would invalidate an iterator.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(account.mutex);
        for (const auto &[id, client] : inner.agent_clients)
            ids.push_back(id);
    }
    for (const std::string &id : ids) {
        std::unique_lock lock(account.mutex);
        auto it = inner.agent_clients.find(id);
        const bool signed_in = inner.agents_signed_in.contains(id);
        if (signed_in && it == inner.agent_clients.end())
            continue; // lent out
        // The iterator is read only for a signed-in agent, whose missing client was ruled out just
        // above. A signed-in agent with a dead client signs in again.
        const bool sign_in = !(signed_in && !it->second.is_dead());
        if (sign_in) {
            auto retry = inner.agent_retry.find(id);
            if (retry != inner.agent_retry.end() && retry->second.at > clock.now())
                continue;
        }
        if (it == inner.agent_clients.end())
            continue;
        // A fresh sign-in is followed by a sync without waiting for a notice.
        if (!sign_in && !it->second.peek_notices())
            continue;
        net::Client client = std::move(it->second);
        inner.agent_clients.erase(it);
        inner.agents_syncing.insert(id);
        lock.unlock();

        if (sign_in) {
            if (auto connected = client.connect(); !connected) {
                lock.lock();
                sign_in_failed(inner, id, std::move(client), connected.error(), clock);
                continue;
            }
        }
        auto report = client.sync_all();
        lock.lock();
        synced(inner, id, std::move(client), report);
    }
}

} // namespace change_loop
