// Preparing one agent run: the request checked, a fresh run folder with the instruction file,
// and the host's locked-down command line with its settings, MCP configuration and environment.
#pragma once

#include "agent-run/src/lib/error.h"
#include "agent-run/src/lib/prepared.h"
#include "agent-run/src/lib/spec.h"

#include <string>
#include <utility>
#include <vector>

namespace agent_run {

// The request's limits, first failure wins: "no model given" (a blank model), "max_turns must
// be at least 1", "max_budget_usd must be a positive number" (zero, negative, not a number or
// infinite), "time_limit_secs must be at least 1".
Result<void> check_limits(const spec::RunSpec &spec);

// One MCP tool: its name and action names are ASCII letters, digits, "_" and "-"; it allows at
// least one action and names a command that is not blank. Fails with "tool name {quoted}: use
// letters, digits, _ and - only", "the tool {name} has no allowed actions; allow at least one,
// or leave the tool out", "tool {name}: action name {quoted}: use letters, digits, _ and -
// only" or "tool {name}: no command".
Result<void> check_tool(const spec::Tool &tool);

// Checks the request, makes a fresh run folder under its `runs_dir` holding "instructions.md"
// (and "start" when there are no working folders), and answers the host's program, its
// argument list, its environment (built from `parent` and the key lookup) and its working
// folder. Blocks on file-system work. Every failure is one sentence; a failure after the run
// folder was made deletes it again.
Result<Prepared> prepare(const spec::RunSpec &spec, const spec::KeyLookup &keys,
                         std::vector<std::pair<std::string, std::string>> parent,
                         const TestControls &controls);

// The budget as the command line writes it: the shortest decimal digits that read back to the
// same number, without exponent, and without a fraction part for whole numbers ("1", "0.5").
std::string plain_decimal(double value);

} // namespace agent_run
