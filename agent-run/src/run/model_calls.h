// What the host's own events tell of its failed calls to the model service: its "api_retry"
// events before each new try, and the assistant message it makes of a call that failed for good
// ("is_api_error_message"). A refused key does not mend by trying again, nor does a service that
// failed three tries in a row, so the run can end then instead of at its time limit.
#pragma once

#include "agent-run/src/lib/prepared.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent_run::run {

// Tries of one kind of failure after which the run is given up.
inline constexpr std::uint64_t GIVE_UP_TRIES = 3;

// The address the host sends its model calls to: ANTHROPIC_BASE_URL of its environment, else
// the Claude API's own.
std::string model_address(const Env &env);

class ModelCalls {
public:
    explicit ModelCalls(std::string address) : address_(std::move(address)) {}

    // Takes one output line of the host. Answers the failure in plain words when the run should
    // end now: at once for a refused key (401), else once the same kind of failure has come
    // GIVE_UP_TRIES tries in a row: "the model service refused the key (401)", "the model
    // service failed ({status}) {n} times" (a 5xx or 429 status; another refusal of the request
    // is left to the host's own text), "the model service at {address} cannot be reached".
    std::optional<std::string> take(std::string_view line);

    // The failure the host's last failed call named in plain words: the call it gave up (its
    // error message), or the tries it was still making; none when no call failed in a way that
    // has plain words (a malformed answer keeps the host's own text).
    const std::optional<std::string> &failure() const { return failure_; }

private:
    std::string address_;
    // The failure of the tries so far: an HTTP status, or none for no connection.
    std::optional<std::int64_t> status_;
    bool unreachable_ = false;
    std::uint64_t tries_ = 0;
    std::optional<std::string> failure_;
};

} // namespace agent_run::run
