/*
 * Adds an agent that a connector runs elsewhere, starting from the request line the connector
 * gave. Previewing only parses the line, and adding parses it again, so the two calls share no
 * state. The line's name and key are checked before the account is locked or anything is saved.
 * Under the lock the record is saved, the connector's key is vouched for and the identity is
 * published, and the answered identity line is built from that same identity.
 */
#include "app/commands/agents/outside_agents.h"

#include "app/common/agents.h"
#include "app/common/commands.h"
#include "app/outside/outside.h"
#include "core/records/agent.h"
#include "desktop/bridge.h"

#include <mutex>

namespace commands {

nlohmann::ordered_json OutsideAgent::to_json() const {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["id"] = id;
    v["name"] = name;
    v["providerWords"] = provider_words;
    if (model)
        v["model"] = *model;
    v["identityLine"] = identity_line;
    return v;
}

dispatcher::Result outside_request_preview(std::string_view line) {
    auto request = outside::parse_request_line(line);
    if (!request)
        return refuse(request.error());
    return request->preview().to_value();
}

dispatcher::Result add_outside_agent(state::AppState &app, std::string_view line) {
    auto request = outside::parse_request_line(line);
    if (!request)
        return refuse(request.error());
    // The cleaned name becomes the device half of the agent's identity; the record and the answer
    // keep the name as the line gave it.
    auto device = outside::cleaned_name(request->name);
    if (!device)
        return refuse(device.error());
    // Two digits make one byte, so "0aff" gives two bytes, while "0af" and "0AFF" are refused.
    auto key = outside::decode_lower_hex(request->key);
    if (!key)
        return refuse("the signature key must be lower-case hex of even length");
    // Made here and not read from the line. The same id goes into the identity, the record's
    // setting key and the answer, which ties the three together.
    const std::string id = agent::new_agent_id();

    // Held to the end, across every relay request below.
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    // An account that cannot connect is refused here, before a record exists.
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());
    auto reader = client_ref(inner);
    if (!reader)
        return refuse(reader.error());
    auto person = own_person((*reader)->store());
    if (!person)
        return refuse(person.error());
    // Built ahead of the save, so that parts that cannot form an identity leave no record behind.
    auto identity = agent::agent_identity(*person, id, *device);
    if (!identity)
        return refuse(identity.error());
    auto now = now_ms();
    if (!now)
        return refuse(now.error());

    agents::AgentRecord record;
    record.id = id;
    record.name = request->name;
    record.provider = request->provider;
    record.model = request->model;
    record.created = *now;
    record.per_minute = 1;
    // Because of this mark, pending_provider_statements takes the provider and model from this
    // record and not from a setup on this device.
    record.outside = true;
    {
        auto client = client_mut(inner);
        if (!client)
            return refuse(client.error());
        if (auto saved = (*client)->put_setting("agent." + id, record.to_value()); !saved)
            return refuse(note_if_dead(inner, "the outside agent could not be saved: " +
                                                  saved.error().message()));
    }

    auto client = client_ref(inner);
    if (!client)
        return refuse(client.error());
    store::Store &store = (*client)->store();
    // The vouch is made for this identity and this key together, so exactly these two must be
    // published with it.
    auto vouch = store.vouch_agent(*identity, *key);
    if (!vouch)
        return refuse("the connector's key could not be vouched for: " + vouch.error().message());
    // Needed only for the identity line at the end, but read before publishing, so that no
    // identity is published for which the line could not be made.
    auto account_key = store.account_key_public();
    if (!account_key)
        return refuse("the account key could not be read: " + account_key.error().message());
    if (!*account_key)
        return refuse("this device has no account key yet");
    {
        auto publisher = client_mut(inner);
        if (!publisher)
            return refuse(publisher.error());
        if (auto published = (*publisher)->publish_agent_device(*identity, *key, *vouch);
            !published)
            return refuse(note_if_dead(inner, "the connector's key could not be published: " +
                                                  published.error().message()));
    }
    OutsideAgent added;
    added.id = id;
    added.name = request->name;
    added.provider_words = std::string(outside::provider_words(request->provider));
    added.model = request->model;
    // The first star opens the read's result and the second the optional key; both were checked
    // above.
    added.identity_line = outside::identity_line(*identity, **account_key);
    // The answer holds its own copies, so nothing from the store is needed once the lock is gone,
    // and listeners to "changed" can take it.
    lock.unlock();
    desktop::emit("changed", "null");
    return added.to_json();
}

void bind_outside_agents(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("outside_request_preview",
                    with_app(app, [](state::AppState &, const dispatcher::Args &args) {
                        return outside_request_preview(args.text("line"));
                    }));
    dispatcher.bind("add_outside_agent",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return add_outside_agent(a, args.text("line"));
                    }));
}

} // namespace commands
