// Running the agent host once: the prepared program started in a process group of its own with
// exactly the prepared environment, the prompt on its input, its event lines read until it ends
// or the time limit passes, and its last result event turned into an outcome.
#pragma once

#include "agent-run/src/lib/error.h"
#include "agent-run/src/lib/prepared.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace agent_run::run {

// The host ended within the time limit and left a result event.
struct Finished {
    bool operator==(const Finished &) const = default;
};
// The time limit (in seconds) passed; the host's process group was killed.
struct TimeLimit {
    std::uint64_t secs = 0;
    bool operator==(const TimeLimit &) const = default;
};
// The host ended within the limit without a result event; the text says how.
struct Failed {
    std::string text;
    bool operator==(const Failed &) const = default;
};
using Stop = std::variant<Finished, TimeLimit, Failed>;

// What the host reported using; a count it did not report is 0 and named as a gap.
struct Usage {
    std::optional<double> cost_usd;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
    std::uint64_t num_turns = 0;
    std::uint64_t duration_ms = 0;
    bool operator==(const Usage &) const = default;
};

struct RunOutcome {
    Stop stop;
    std::optional<std::string> subtype;    // the result event's "subtype"
    std::optional<std::string> result;     // the answer, or the host's error text
    std::vector<std::string> notes;        // the prepared notes, then this run's
    std::optional<Usage> usage;            // present exactly when a result event was found
    std::optional<std::int32_t> exit_code; // absent when a signal ended the host
    // The signal that ended the host when the runner did not send it (not at the time limit, not
    // for a run given up) and it left no result event.
    std::optional<std::int32_t> signal;
    bool is_error = true; // the host reported a failure, or no usable report exists
    // The host's failed model calls in plain words ("the model service refused the key (401)"),
    // when its retry or error events named them; then the run failed for that reason.
    std::optional<std::string> model_failure;
    // Of a failed run, the host's error output that no text here shows (its own diagnostics,
    // such as "[claude-code:unrecognized_model] ...", and all of it when a signal ended the
    // host), trimmed; for a fault report.
    std::string unshown_errors;
};

// Called on the calling thread with each line of the host's standard output, in order.
using OnLine = std::function<void(std::string_view line)>;

// Runs the prepared host with `prompt` on its standard input and blocks until it ends, at most
// about `time_limit_secs` plus the time the killed host needs to end. Past the limit, also
// when the host closed its output but keeps running, its process group is killed. So is it
// when its events show model calls that trying again will not mend (ModelCalls): the run
// then fails with that failure in plain words. After the
// host ended, what is left of its group is killed and the readers take only what its pipes
// already hold, so a program that left the group and keeps the pipes open does not hold the
// run. The host is looked up on the prepared PATH (absolute entries only) when its name has no
// "/". Fails with "cannot start {program}: {why}", "waiting for {program}: {why}" or "cannot
// start a thread for {program}: {why}".
Result<RunOutcome> run(const Prepared &prepared, std::string prompt, const OnLine &on_line);

// How a run's host ended, as `run` saw it.
struct Ending {
    std::vector<std::string> lines; // every output line taken, in order
    bool timed_out = false;
    std::optional<std::int32_t> exit_code;    // absent when a signal ended the host
    std::optional<std::int32_t> signal;       // the signal that ended the host, if one did
    std::optional<std::string> write_failure; // why the prompt could not be handed over
    std::optional<std::string> given_up;      // the model failure the run was ended for
    std::string error_output;                 // empty when it was not UTF-8
};

// The outcome of an ended run: the last result event among the lines (lines that are not JSON
// passed over) with its answer, usage and notes, else how the host failed; the prepared notes
// come first. A run given up fails with its model failure; a host ended by a signal fails with
// "Claude Code stopped unexpectedly (signal {n})"; the host's own diagnostic lines on its error
// output ("[claude-code:...") are never part of a failure's text.
RunOutcome outcome_of(const Prepared &prepared, const Ending &ending);

// The usage of a result event and the names of the counts it lacks, in the order found.
// `counts_cost`: "total_cost_usd" is expected (and a gap when it is missing). A count is taken
// only from a whole JSON number from 0 up.
std::pair<Usage, std::vector<std::string>> usage_and_gaps(const nlohmann::json &event,
                                                          bool counts_cost);

} // namespace agent_run::run
