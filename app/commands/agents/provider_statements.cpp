/*
 * States in the rooms which provider and model this person's agents use, for the agents listed in
 * agents_owing_statement. A call of state_own_providers makes at most one pass: it works out from
 * the store what must be said, sends what has not gone out, and clears the owing agents only when
 * the whole pass succeeded. What was sent is remembered in provider_statements_queued, so a
 * repeated pass does not say it twice. A failed pass is tried again after a growing wait.
 */
#include "app/commands/agents/provider_statements.h"

#include "app/common/agent_setup.h"
#include "app/common/agent_words.h"
#include "app/common/agents.h"
#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "core/records/agent.h"

#include <algorithm>
#include <mutex>
#include <variant>

namespace commands {

namespace {

// What a statement says where; equal keys are the same statement.
std::string provider_statement_key(const PendingProvider &p) {
    std::string key = p.room + '\n' + p.identity + '\n' + p.provider + '\n';
    // The marks keep a missing model apart from any model name: no model gives "-", a model called
    // "-" gives "=-". Room r1, identity i1, provider p and model m on this device give the lines
    // r1, i1, p, =m and in.
    key += p.model ? "=" + *p.model : std::string("-");
    key += p.outside ? "\nout" : "\nin";
    return key;
}

// This device's half of its identity, or the step's error.
std::expected<std::string, std::string> provider_statement_half(store::Store &store) {
    auto identity = store.identity();
    if (!identity)
        return std::unexpected("the identity could not be read: " + identity.error().message());
    if (!*identity)
        return std::unexpected(std::string("this device has no identity yet"));
    auto parsed = agent::parse_identity((*identity)->first);
    if (!parsed || !std::holds_alternative<agent::DeviceIdentity>(*parsed))
        return std::unexpected(std::string("this device's own identity is not a device"));
    // Compared later with the device in an agent's identity, to tell an agent run on this device
    // from the same agent on another one.
    return std::get<agent::DeviceIdentity>(*parsed).device;
}

// Sends what the owed agents still need; the first failure's text.
std::expected<void, std::string> provider_statement_pass(state::Inner &inner) {
    std::string person, half;
    {
        auto client = client_ref(inner);
        if (!client)
            return std::unexpected(client.error());
        auto own = own_person((*client)->store());
        if (!own)
            return std::unexpected(own.error());
        person = std::move(*own);
        auto device = provider_statement_half((*client)->store());
        if (!device)
            return std::unexpected(device.error());
        half = std::move(*device);
    }
    // A copy, since the loop at the end erases from the original while it walks this one.
    const std::set<std::string> owed = inner.agents_owing_statement;
    // An agent that no longer owes anything loses its memory of sent statements, so if it owes
    // again later, even the same statement is sent anew.
    std::erase_if(inner.provider_statements_queued,
                  [&](const auto &entry) { return !owed.contains(entry.first); });
    std::vector<PendingProvider> pending;
    {
        auto client = client_ref(inner);
        if (!client)
            return std::unexpected(client.error());
        auto listed = pending_provider_statements((*client)->store(), person, half, owed);
        if (!listed)
            return std::unexpected(listed.error());
        pending = std::move(*listed);
    }
    // A statement that waits in the outbox is never queued again: its room is synced again,
    // and when that fails the pass goes on (nothing new is made) but ends failed. A statement
    // that fails on its first sending stops the pass.
    std::optional<std::string> waiting_failure;
    for (const auto &p : pending) {
        // A key that is absent has not reached the outbox, false means it waits there, and true
        // means it went out. The entry for the agent is created empty on first use.
        auto &queued = inner.provider_statements_queued[p.agent];
        const std::string key = provider_statement_key(p);
        auto it = queued.find(key);
        if (it != queued.end() && it->second)
            continue; // it went out
        auto client = client_mut(inner);
        if (!client)
            return std::unexpected(client.error());
        auto failed_text = [&](const net::Error &e) {
            return "the provider for " + p.agent + " could not be stated in " + p.room + ": " +
                   e.message();
        };
        if (it != queued.end()) {
            if (auto synced = (*client)->sync_room(p.room); !synced) {
                if (!waiting_failure)
                    waiting_failure = failed_text(synced.error());
                continue;
            }
        } else {
            bool in_outbox = false;
            auto stated = (*client)->state_provider(p.room, p.identity, p.provider, p.model,
                                                    p.outside, &in_outbox);
            // Noted before the result is looked at: when the statement reached the outbox but its
            // sending failed, the false entry makes the next pass sync the room and not state it a
            // second time.
            if (in_outbox)
                queued.insert_or_assign(key, false);
            if (!stated)
                return std::unexpected(failed_text(stated.error()));
        }
        // Reached after a good sync as well as after a good first sending.
        queued[key] = true;
    }
    if (waiting_failure)
        return std::unexpected(*waiting_failure);
    // Agents are cleared together or not at all. If a1 went out and a2 failed, both still owe, but
    // the true entry for a1 makes the next pass skip it. An agent with nothing to state is cleared
    // here too.
    for (const auto &id : owed) {
        inner.agents_owing_statement.erase(id);
        inner.provider_statements_queued.erase(id);
    }
    return {};
}

} // namespace

// Goes through each agent, each room and each member, and gives one entry for every identity that
// matches. It only reads, and knows nothing of what was already sent; provider_statement_pass
// sorts that out.
std::expected<std::vector<PendingProvider>, std::string>
pending_provider_statements(store::Store &store, std::string_view person,
                            std::string_view device_half, const std::set<std::string> &agents) {
    std::vector<PendingProvider> out;
    for (const auto &id : agents) {
        auto record = agents::agent_from_store(store, id);
        if (!record)
            return std::unexpected(record.error());
        // A missing or deleted agent gives no entries and no error, so it does not hold up the
        // others.
        if (!*record || (*record)->deleted)
            continue;
        store::StatedProvider stated;
        if ((*record)->outside) {
            if (!(*record)->provider)
                continue;
            stated.provider = *(*record)->provider;
            stated.model = (*record)->model;
            stated.outside = true;
        } else {
            auto setup = agents::setup_from_store(store, id);
            if (!setup)
                return std::unexpected(setup.error());
            auto providers = agents::providers_from_store(store);
            if (!providers)
                return std::unexpected(providers.error());
            // Empty when the setup and providers give nothing to state; the agent is then passed
            // over.
            auto own = agents::own_provider_statement(*setup, *providers);
            if (!own)
                continue;
            stated = std::move(*own);
        }
        auto rooms = store.rooms();
        if (!rooms)
            return std::unexpected("the rooms could not be read: " + rooms.error().message());
        for (const auto &room : *rooms) {
            auto members = store.members(room);
            if (!members)
                return std::unexpected("the members of " + room +
                                       " could not be read: " + members.error().message());
            for (const auto &member : *members) {
                auto parsed = agent::parse_identity(member);
                // Members that are not agents, or whose identity cannot be parsed, are passed over
                // and do not fail the pass.
                if (!parsed || !std::holds_alternative<agent::AgentIdentity>(*parsed))
                    continue;
                const auto &a = std::get<agent::AgentIdentity>(*parsed);
                if (a.person != person || a.agent_id != id)
                    continue;
                // An agent run here is stated only under this device's own identity. For an
                // outside agent that half is the connector's name, so the comparison is left out.
                if (!stated.outside && a.device != device_half)
                    continue;
                out.push_back({id, room, member, stated.provider, stated.model, stated.outside});
            }
        }
    }
    return out;
}

std::chrono::seconds provider_statement_wait(std::uint32_t failures) {
    // Failures 1, 2, 3 and 6 wait 1, 2, 4 and 32 seconds; from 7 on the 64 is cut to 60, and 0 is
    // treated like 1. The limit of 6 also keeps the shift below within its type when the count is
    // large.
    const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 6);
    return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << doublings, 60));
}

void state_own_providers(state::AppState &app, std::chrono::steady_clock::time_point now) {
    // Held through the whole pass, including its relay calls, so the owing agents and the memory
    // of sent statements cannot change midway.
    std::unique_lock lock(app.account->mutex);
    state::Inner &inner = app.account->inner;
    if (!inner.connected || inner.agents_owing_statement.empty())
        return;
    auto &retry = inner.provider_statement_retry;
    // Without a failure the time is not looked at, so a newly owed statement goes out at the first
    // call.
    if (retry.failures > 0 && now < retry.at)
        return;
    auto passed = provider_statement_pass(inner);
    if (passed) {
        inner.provider_statement_error.reset();
        retry = {};
        return;
    }
    // The cap keeps the count from wrapping round to 0, which would end the waiting.
    retry.failures = std::min<std::uint32_t>(retry.failures + 1, 1000);
    // Counted from the `now` passed in, so a pass that took long has used up part of its own wait.
    retry.at = now + provider_statement_wait(retry.failures);
    std::string text = passed.error();
    if (inner.client)
        text = readable(inner.client->store(), text);
    // The same failure is shown once, however often the pass is retried. A success clears the
    // remembered text, so a later failure with the same words is shown again.
    if (inner.provider_statement_error == text)
        return;
    inner.provider_statement_error = text;
    // The text is a local copy, so the error can be shown without holding the account.
    lock.unlock();
    ui_error::emit_error(text);
}

} // namespace commands
