/*
 * Reads and saves how this computer runs an agent, and picks folders for it. A save parses the
 * page's JSON before locking the account, then checks the setup once the agent's record is known
 * to be live, and only then writes it. What follows the write (the agent's key or its statement
 * mark, then the relay) starts from a setup already stored, so a refusal there does not undo the
 * save.
 */
#include "app/commands/agents/agent_setups.h"

#include "app/commands/agents/agent_keys.h"
#include "app/common/agent_setup.h"
#include "app/common/agents.h"
#include "app/common/commands.h"
#include "core/records/utf8.h"
#include "desktop/bridge.h"

#include <mutex>
#include <string>

namespace commands {

namespace {

// Bytes that are not UTF-8 read as U+FFFD one byte at a time; a real U+FFFD takes three.
bool agent_setup_plain_text(std::string_view text) {
    // For "a" followed by the byte 0xFF, the first step moves on by 1 and the second reads U+FFFD
    // with size 1, so the answer is false. Empty text passes.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = utf8::at(text, i);
        if (c.code == 0xFFFD && c.size != 3)
            return false;
        i += c.size;
    }
    return true;
}

// The page's setup, read as a stored one is; its problem named as the page's.
std::expected<agents::AgentSetup, std::string> sent_setup(const nlohmann::json &value) {
    auto setup = agents::AgentSetup::from_value(value);
    if (setup)
        return setup;
    // This must match the opening words of from_value's error. An error that opens otherwise goes
    // to the page unchanged.
    constexpr std::string_view stored = "the setup on this computer is damaged: ";
    std::string text = setup.error();
    if (text.starts_with(stored))
        text = "the setup is not valid: " + text.substr(stored.size());
    return std::unexpected(std::move(text));
}

} // namespace

dispatcher::Result agent_setup(state::Account &account, std::string_view id) {
    auto lock = commands::lock_account(account);
    auto client = client_ref(account.inner);
    if (!client)
        return refuse(client.error());
    auto setup = agents::setup_from_store((*client)->store(), id);
    if (!setup)
        return refuse(setup.error());
    // The setup is held by value here, so turning it into JSON needs neither the store nor the
    // lock.
    lock.unlock();
    return setup->to_ordered();
}

dispatcher::Result set_agent_setup(state::AppState &app, std::string_view id,
                                   const nlohmann::json &sent, state::KeyStore &keys) {
    // A malformed setup is refused here, before waiting for the account or signing in.
    auto setup = sent_setup(sent);
    if (!setup)
        return refuse(setup.error());

    // Held to the end, across every relay request below: other commands wait meanwhile.
    auto lock = commands::lock_account(*app.account);
    state::Inner &inner = app.account->inner;
    if (auto connected = connect_if_needed(lock); !connected)
        return refuse(connected.error());
    auto client = client_ref(inner);
    if (!client)
        return refuse(client.error());
    store::Store &store = (*client)->store();
    auto record = agents::agent_from_store(store, id);
    if (!record)
        return refuse(record.error());
    // Two layers: the outer failure is a record that could not be read, the inner empty value an
    // agent that has none.
    if (!*record)
        return refuse("no such agent");
    if ((*record)->deleted)
        return refuse("this agent was deleted");
    if (auto checked = agents::check_setup(*setup); !checked)
        return refuse(checked.error());
    // Read before the write below replaces it: the old pass, provider and model are all needed for
    // comparison later.
    auto stored = agents::setup_from_store(store, id);
    if (!stored)
        return refuse(stored.error());
    // Whatever pass the page sent is overwritten here, so a page cannot declare its own setup
    // tested.
    setup->test_passed = agents::carry_test_pass(stored->test_passed, agents::setup_hash(*setup));
    json::Sorted value;
    try {
        value = setup->to_value();
    } catch (const std::exception &e) {
        return refuse(std::string("the setup could not be written: ") + e.what());
    }
    // The Test writes its pass under this same key, as part of the whole setup, so both writers
    // read and write within one hold of the account lock.
    if (auto saved = store.set_local_setting("agent_setup." + std::string(id), value); !saved)
        return refuse("the setup could not be saved: " + saved.error().message());

    if (!has_agent_client(inner, id)) {
        // The setup stays saved when this fails. Making the error readable needs the account's
        // store, so without a client the raw text is used.
        if (auto made = create_agent_key(inner, app, id, keys); !made)
            return refuse(inner.client ? commands::readable(inner.client->store(), made.error())
                                       : made.error());
    } else if (setup->provider != stored->provider || setup->model != stored->model) {
        // Reached only by an agent that had its client before this save. A change of folders alone
        // leaves no mark.
        inner.agents_owing_statement.insert(std::string(id));
    }
    // By now the setup is stored and the key is in place, so a refusal would wrongly tell the page
    // that nothing was saved.
    if (auto told = tell_relay_agents(inner); !told) {
        const std::string text =
            "the relay could not be told which agents this computer runs: " + told.error();
        ui_error::emit_error(inner.client ? commands::readable(inner.client->store(), text) : text);
    }
    // Let go before the event, since a view that reads the setup again goes through agent_setup,
    // which takes this lock.
    lock.unlock();
    desktop::emit("changed", "null");
    return setup->to_ordered();
}

dispatcher::Result agent_pick_folder(desktop::Dialogs &dialogs) {
    auto chosen = pick_folder_dialog(dialogs);
    if (!chosen)
        return refuse(chosen.error());
    if (!*chosen)
        return nlohmann::ordered_json(nullptr);
    const std::string path = (*chosen)->string();
    // A folder name on Linux can hold bytes that are not UTF-8, and nlohmann's dump throws on
    // those by default, so such a path must not reach the answer.
    if (!agent_setup_plain_text(path))
        return refuse("the chosen folder's name is not plain text; rename it or choose another");
    return nlohmann::ordered_json(path);
}

void bind_agent_setups(dispatcher::Dispatcher &dispatcher,
                       const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("agent_setup",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        return agent_setup(*a.account, args.text("id"));
                    }));
    dispatcher.bind("set_agent_setup",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        // A named local, because set_agent_setup takes the key store by reference
                        // and uses it until it returns.
                        auto keys = state::OsKeyStore::for_profile(a.profile);
                        return set_agent_setup(a, args.text("id"), args.object("setup"), keys);
                    }));
}

void bind_agent_pick_folder(dispatcher::Dispatcher &dispatcher,
                            const std::shared_ptr<state::AppState> &app,
                            desktop::Dialogs &dialogs) {
    dispatcher.bind("agent_pick_folder",
                    with_app(app, [&dialogs](state::AppState &, const dispatcher::Args &) {
                        return agent_pick_folder(dialogs);
                    }));
}

} // namespace commands
