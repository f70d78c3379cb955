#include "app/commands/agents/agent_test.h"

#include "app/common/client_lending.h"
#include "app/common/commands.h"
#include "app/common/locked_down_run.h"
#include "desktop/bridge.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace commands {

namespace {

// How a Test ended: its answer, and whether the views are told "changed".
struct AgentTestEnd {
    dispatcher::Result answer;
    bool changed = false;
};

AgentTestEnd agent_test_refused(std::string text) {
    return {refuse(std::move(text)), false};
}

// Takes the agent off the running agents when the Test ends, however it ends.
class AgentTestRunning {
public:
    AgentTestRunning(state::Account &account, std::string_view id) : account_(account), id_(id) {}
    ~AgentTestRunning() { answering::end_agent_run(account_, id_); }
    AgentTestRunning(const AgentTestRunning &) = delete;
    AgentTestRunning &operator=(const AgentTestRunning &) = delete;

private:
    state::Account &account_;
    std::string id_;
};

// Stores the pass of a run that ended well, unless the setup was saved meanwhile.
AgentTestEnd agent_test_keep_pass(state::Account &account, std::string_view id,
                                  const std::string &tested, const TestResult &result) {
    // The answering pump may have the client lent out just now: wait for it to come back.
    auto lock = lock_after_transfers(account);
    state::Inner &inner = account.inner;
    // Without the account's client (signed out meanwhile) there is nowhere to keep the pass; the
    // run's result still stands.
    if (!inner.client)
        return {result.to_value(), true};
    store::Store &store = inner.client->store();
    auto now = agents::setup_from_store(store, id);
    if (!now)
        return agent_test_refused(now.error());
    if (!test_pass_still_holds(*now, tested)) {
        TestResult changed;
        changed.secs = result.secs;
        changed.error = "the setup changed during the Test; test again";
        return {changed.to_value(), true};
    }
    now->test_passed = tested;
    json::Sorted value;
    try {
        value = now->to_value();
    } catch (const std::exception &e) {
        return agent_test_refused(std::string("the Test's pass could not be saved: ") + e.what());
    }
    if (auto saved = store.set_local_setting("agent_setup." + std::string(id), value); !saved)
        return agent_test_refused("the Test's pass could not be saved: " + saved.error().message());
    return {result.to_value(), true};
}

AgentTestEnd agent_test_run(state::AppState &app, std::string_view id, agents::ProviderKeys &keys) {
    agents::AgentSetup setup;
    std::optional<agents::ProviderInfo> provider;
    {
        auto lock = commands::lock_account(*app.account);
        auto client = client_ref(app.account->inner);
        if (!client)
            return agent_test_refused(client.error());
        store::Store &store = (*client)->store();
        auto read = agents::setup_from_store(store, id);
        if (!read)
            return agent_test_refused(read.error());
        setup = std::move(*read);
        auto providers = agents::providers_from_store(store);
        if (!providers)
            return agent_test_refused(providers.error());
        if (!setup.provider.empty()) {
            for (const auto &p : *providers)
                if (p.id == setup.provider)
                    provider = p;
            if (!provider)
                return agent_test_refused(
                    "the provider this agent was set up with is gone from this computer");
        }
    }
    // The key is read for every kind of provider, without the account lock.
    std::optional<std::string> key;
    if (provider) {
        auto got = keys.get(provider->id);
        if (!got)
            return agent_test_refused(got.error());
        key = std::move(*got);
    }
    const std::filesystem::path runs = app.profile / "agent-runs";
    const std::string tested = agents::setup_hash(setup);
    const std::string prompt(setup.folders.empty() ? test_prompt_without_folders
                                                   : test_prompt_with_folders);

    // Commands run on the pool's workers, which grow as they block: the run blocks this one.
    std::expected<TestResult, std::string> ran;
    try {
        ran = run_agent_locked_down(setup, runs, provider, key, {}, prompt);
    } catch (const std::exception &e) {
        return agent_test_refused(std::string("the Test could not run: ") + e.what());
    }
    if (!ran)
        return agent_test_refused(ran.error());
    if (ran->error)
        return {ran->to_value(), true};
    return agent_test_keep_pass(*app.account, id, tested, *ran);
}

} // namespace

bool test_pass_still_holds(const agents::AgentSetup &setup, std::string_view pass) {
    return agents::setup_hash(setup) == pass;
}

dispatcher::Result test_agent(state::AppState &app, std::string_view id,
                              agents::ProviderKeys &keys) {
    if (!answering::begin_agent_run(*app.account, id))
        return refuse("this agent is already running; try again in a moment");
    std::optional<AgentTestEnd> end;
    {
        AgentTestRunning running(*app.account, id);
        end = agent_test_run(app, id, keys);
    }
    if (end->changed)
        desktop::emit("changed", "null");
    return std::move(end->answer);
}

void bind_agent_test(dispatcher::Dispatcher &dispatcher,
                     const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("test_agent",
                    with_app(app, [](state::AppState &a, const dispatcher::Args &args) {
                        agents::OsProviderKeys keys;
                        return test_agent(a, args.text("id"), keys);
                    }));
}

} // namespace commands
