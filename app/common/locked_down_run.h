// One agent run on this computer from its setup, provider and key: the runner's request built,
// the real agent host run once in a fresh run folder on the calling thread, and the outcome as
// the result people see. Touches no account state, so Tests and answering both use it.
#pragma once

#include "agent-run/src/lib/spec.h"
#include "agent-run/src/run/run.h"
#include "app/common/agent_setup.h"
#include "core/records/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace commands {

// What one run gave.
struct TestResult {
    std::optional<std::string> answer; // the host's result text, unchanged
    std::vector<std::string> files;    // the files the agent read, in first-seen order
    std::uint64_t secs = 0;
    std::optional<double> cost;       // only for the Claude subscription and the Claude API
    std::optional<std::string> error; // why the run did not succeed, scrubbed
    bool operator==(const TestResult &) const = default;

    // {"answer"?, "files", "secs", "cost"?, "error"?}, absent values left out.
    ::json::Ordered to_value() const;
};

// The runner's request for the setup with the provider, and the key lookup beside it, which
// answers the key only for a Claude API provider and only for that provider's id. Refuses "no
// provider is chosen for this agent", "no model is chosen for this agent" (a blank model) and
// "unknown provider kind {}" (quoted).
struct LockedDownRequest {
    agent_run::spec::RunSpec spec;
    agent_run::spec::KeyLookup keys;
    bool counts_cost = false;
};
std::expected<LockedDownRequest, std::string>
locked_down_request(const agents::AgentSetup &setup, const std::filesystem::path &runs,
                    const std::optional<agents::ProviderInfo> &provider,
                    const std::optional<std::string> &key, const std::vector<std::string> &orders);

// The result of a run that started: seconds from the result event's duration, else `took` by the
// clock; the files read among the host's output lines; the cost only when `counts_cost` and the
// event carried one; the answer; and the error by how the run ended, scrubbed.
TestResult test_result_of(const agent_run::run::RunOutcome &outcome,
                          const std::vector<std::string> &lines, bool counts_cost,
                          std::chrono::steady_clock::duration took);

// Runs the agent once with the prompt, blocking until the host ends or its time limit stops it;
// the run folder is gone when it answers. Besides the refusals of locked_down_request, fails
// with "the run could not be prepared: {}" and "the run could not be started: {}. Is Claude
// Code installed and logged in?". A run that started answers a result, whose error says how it
// went wrong: the host's failed model calls in plain words ("the model service refused the key
// (401)"), the host's own text, "the run ended with an error ({})", "the run was stopped at its
// time limit after {} s", "Claude Code stopped unexpectedly (signal {})" or "the run failed:
// {}"; the host's error output that the error leaves out is noted for fault reports. The
// environment is this process's own.
std::expected<TestResult, std::string>
run_agent_locked_down(const agents::AgentSetup &setup, const std::filesystem::path &runs,
                      const std::optional<agents::ProviderInfo> &provider,
                      const std::optional<std::string> &key, const std::vector<std::string> &orders,
                      const std::string &prompt);

} // namespace commands
