/*
 * Turns an agent's setup into one blocking run of the agent host, and the way that run ended into
 * a result. run_agent_locked_down has locked_down_request build the spec and key lookup, then
 * prepares and runs the host while gathering its output lines, and hands outcome, lines and
 * measured time to test_result_of. Whatever stops the host from starting comes back as the
 * unexpected string; once it has run, a failure travels in the result's error instead. The
 * functions keep no state between calls, and the environment is read anew for each run.
 */
#include "app/common/locked_down_run.h"

#include "agent-run/src/lib/prepare.h"
#include "agent-run/src/run/run.h"
#include "app/common/agent_words.h"
#include "app/common/ui_error.h"
#include "core/records/quoted.h"
#include "core/records/utf8.h"

#include <chrono>
#include <cstring>
#include <utility>

extern char **environ;

namespace commands {

namespace {

// Used for an "ollama" provider that carries no base_url.
constexpr const char *locked_down_ollama = "http://127.0.0.1:11434";

// This process's environment as name and value pairs; entries without "=" are passed over.
std::vector<std::pair<std::string, std::string>> locked_down_parent_env() {
    std::vector<std::pair<std::string, std::string>> out;
    // environ itself can be null, so the pointer is tested as well as the null entry that ends the
    // list.
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *eq = std::strchr(*entry, '=');
        if (!eq)
            continue;
        // The split is at the first "=", so a value may hold more of them: "A=b=c" gives "A" and
        // "b=c".
        out.emplace_back(std::string(*entry, static_cast<std::size_t>(eq - *entry)),
                         std::string(eq + 1));
    }
    return out;
}

// The order of the tests is the precedence: a model failure is told first, however the run
// stopped, and only then does the kind of stop matter. The text is raw; test_result_of scrubs it.
std::string locked_down_error(const agent_run::run::RunOutcome &outcome) {
    if (outcome.model_failure)
        return *outcome.model_failure;
    // test_result_of asks for an error on a finished run only when is_error is set, so the result
    // text here is the host's account of what went wrong.
    if (std::holds_alternative<agent_run::run::Finished>(outcome.stop)) {
        if (outcome.result)
            return *outcome.result;
        return "the run ended with an error (" + outcome.subtype.value_or("unknown") + ")";
    }
    if (auto *limit = std::get_if<agent_run::run::TimeLimit>(&outcome.stop))
        return "the run was stopped at its time limit after " + std::to_string(limit->secs) + " s";
    // std::get throws for any other alternative, so a new kind of stop needs its own branch above
    // this line.
    const std::string &failed = std::get<agent_run::run::Failed>(outcome.stop).text;
    // A host ended by a signal: its sentence is plain already.
    if (outcome.signal)
        return failed;
    return "the run failed: " + failed;
}

} // namespace

json::Ordered TestResult::to_value() const {
    json::Ordered v = json::Ordered::object();
    if (answer)
        v["answer"] = *answer;
    // files and secs are written even when empty or zero, so a reader can count on both keys.
    v["files"] = files;
    v["secs"] = secs;
    if (cost)
        v["cost"] = *cost;
    if (error)
        v["error"] = *error;
    return v;
}

std::expected<LockedDownRequest, std::string>
locked_down_request(const agents::AgentSetup &setup, const std::filesystem::path &runs,
                    const std::optional<agents::ProviderInfo> &provider,
                    const std::optional<std::string> &key, const std::vector<std::string> &orders) {
    if (!provider)
        return std::unexpected(std::string("no provider is chosen for this agent"));
    // Trimming serves this test only; the model goes into the spec as it was typed.
    if (utf8::trim(setup.model).empty())
        return std::unexpected(std::string("no model is chosen for this agent"));
    LockedDownRequest out;
    agent_run::spec::RunSpec &spec = out.spec;
    if (provider->kind == "subscription") {
        spec.provider = agent_run::spec::Subscription{};
        out.counts_cost = true;
    } else if (provider->kind == "claude_api") {
        spec.provider = agent_run::spec::ApiKey{provider->id};
        out.counts_cost = true;
        // The lambda holds its own copies of the id and the key, because the lookup is returned
        // and may be called after the parameters are gone. A matching id with no key still answers
        // nullopt.
        out.keys = [id = provider->id, key](std::string_view key_id) -> std::optional<std::string> {
            if (key_id != id)
                return std::nullopt;
            return key;
        };
    } else if (provider->kind == "ollama") {
        spec.provider = agent_run::spec::Ollama{provider->base_url.value_or(locked_down_ollama)};
    } else {
        return std::unexpected("unknown provider kind " + quoted::quote(provider->kind));
    }
    // The subscription and ollama branches set no lookup. One that answers nothing is put in, so
    // that it can be called whatever the provider.
    if (!out.keys)
        out.keys = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

    for (const auto &folder : setup.folders)
        spec.folders.push_back({folder.path, folder.subfolders});
    spec.model = setup.model;
    for (const auto &skill : setup.skills)
        spec.skills.emplace_back(skill);
    for (const auto &tool : setup.tools)
        spec.tools.push_back({tool.name, tool.command, tool.args, tool.allowed});
    spec.time_limit_secs = setup.limits.secs;
    spec.max_budget_usd = setup.limits.usd;
    spec.max_turns = setup.limits.turns;
    spec.runs_dir = runs;
    if (setup.global_claude_md) {
        const std::filesystem::path home = agents::home_folder();
        // With no home folder the path is left unset; joining onto an empty one would give the
        // relative ".claude/CLAUDE.md", read from wherever the process happens to stand.
        if (!home.empty())
            spec.global_claude_md = home / ".claude" / "CLAUDE.md";
    }
    spec.orders = orders;
    return out;
}

std::expected<TestResult, std::string>
run_agent_locked_down(const agents::AgentSetup &setup, const std::filesystem::path &runs,
                      const std::optional<agents::ProviderInfo> &provider,
                      const std::optional<std::string> &key, const std::vector<std::string> &orders,
                      const std::string &prompt) {
    auto request = locked_down_request(setup, runs, provider, key, orders);
    if (!request)
        return std::unexpected(request.error());
    // Outcome, lines and time are declared outside the block because they are needed after the
    // prepared run has been destroyed.
    std::optional<agent_run::run::RunOutcome> outcome;
    std::vector<std::string> lines;
    std::chrono::steady_clock::duration took{};
    {
        // The prepared run owns the run folder: it is removed when this block ends.
        auto prepared =
            agent_run::prepare(request->spec, request->keys, locked_down_parent_env(), {});
        if (!prepared)
            return std::unexpected(
                ui_error::scrub("the run could not be prepared: " + prepared.error().text()));
        // The clock starts after preparation, so the fallback duration covers the host's run
        // alone.
        const auto start = std::chrono::steady_clock::now();
        auto ran = agent_run::run::run(
            *prepared, prompt, [&lines](std::string_view line) { lines.emplace_back(line); });
        took = std::chrono::steady_clock::now() - start;
        if (!ran)
            return std::unexpected(
                ui_error::scrub("the run could not be started: " + ran.error().text() +
                                ". Is Claude Code installed and logged in?"));
        outcome = std::move(*ran);
    }

    TestResult result = test_result_of(*outcome, lines, request->counts_cost, took);
    // Noted only beside an error; a run that went well leaves no note even if the host wrote error
    // output.
    if (result.error && !outcome->unshown_errors.empty())
        ui_error::note_for_report("Claude Code's error output: " + outcome->unshown_errors);
    return result;
}

TestResult test_result_of(const agent_run::run::RunOutcome &outcome,
                          const std::vector<std::string> &lines, bool counts_cost,
                          std::chrono::steady_clock::duration took) {
    TestResult result;
    // Whole seconds, rounded down on both paths: 1999 ms shows as 1.
    if (outcome.usage)
        result.secs = outcome.usage->duration_ms / 1000;
    else
        result.secs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(took).count());
    result.files = agents::files_read_from_lines(lines);
    if (counts_cost && outcome.usage)
        result.cost = outcome.usage->cost_usd;
    result.answer = outcome.result;
    // Both conditions are needed, since a host can finish in order and still report an error. Such
    // a run keeps its answer and gets an error too, so a present answer does not by itself mean
    // success.
    const bool finished_well =
        std::holds_alternative<agent_run::run::Finished>(outcome.stop) && !outcome.is_error;
    if (!finished_well)
        result.error = ui_error::scrub(locked_down_error(outcome));
    return result;
}

} // namespace commands
