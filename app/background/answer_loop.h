// The owner's side of answer requests: the answering pump that the change loop starts after each
// pass (notices, then a drafts refresh, then the work loop), and the work loop that hands over
// answers kept for later, claims one request at a time, plans and runs the agent, screens the
// answer, files it as a draft or posts it as the agent, and reports the outcome to the asker.
#pragma once

#include "app/common/answer_results.h"
#include "app/common/host.h"
#include "app/state/state.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace answering {

// How long an automatic post waits for the agent's client while the agents' sync has it lent.
struct LoopTiming {
    std::chrono::milliseconds lent_wait{30'000};
    std::chrono::milliseconds lent_poll{50};
    std::function<void()> waiting; // called when a post starts waiting for a lent client
};

// One pump per account state at a time: a pump started while another runs ends at once.
void pump(host::Host &app, const std::shared_ptr<state::AppState> &state,
          const LoopTiming &timing = {});

// One pass: the account client's answering notices mark what is wanted (the drafts are wanted
// until they were read once), then a drafts refresh and the work loop run when wanted.
void pump_once(host::Host &app, state::AppState &state, const LoopTiming &timing = {});

// Cycles until no work waits or something on this device stops it for now (no agent clients,
// no account client, not connected, the client lent, a failed claim, the agent already running).
// Every claimed request it plans gets one answer; every other failure is an "error" event.
void run_work_loop(state::AppState &state, const LoopTiming &timing = {});

// Delivers the kept undelivered answers in request id order while connected: a refusal on a live
// connection drops that answer, a dead connection keeps it and the ones after it and clears the
// connected mark. The last failure is shown once, as "an agent answer could not be delivered: {}".
void flush_pending_answers(state::AppState &state);

// The claim's time limit: the largest of the readable setups' limits of the agents, kept within
// 300 to 3600 seconds; 300 when none can be read.
std::uint64_t claim_time_limit(store::Store &store, const std::vector<std::string> &agents);

// Carries the action out: no reply, a failure, a draft filed for review, or a post as the agent.
// A post waits while the agents' sync has the agent's client (up to timing.lent_wait); an agent
// with no client here, and a post its store refuses, become drafts for review held with the
// reason ("held: {}", the reason cut to 1,000 characters).
drafts::RequestAnswer run_action(state::AppState &state, const Action &action,
                                 std::string_view agent, std::string_view agent_name,
                                 std::string_view room, const std::optional<std::string> &reply_to,
                                 const LoopTiming &timing = {});

// Gives an agent's lent client back (one put there meanwhile is dropped) and takes the agent off
// the lent-out agents; the client of an agent forgotten meanwhile is closed and its files go.
void put_agent_client(state::AppState &state, const std::string &agent, net::Client client);

// "held: " and the reason, cut to 1,000 characters.
std::string held_why(std::string_view reason);

} // namespace answering
