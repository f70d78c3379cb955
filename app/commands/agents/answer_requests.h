// Asking one of this person's agents to answer chosen messages of a room (`request_answer`) and
// following what became of the request (`answer_request_status`).
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace commands {

// The most messages one request may name.
inline constexpr std::size_t max_request_messages = 50;

// Builds the request (a new id, start "click", from this device, dated now), seals it for this
// person's devices and hands it to the relay; answers the request id. The mode ("review" or
// "own") and the number of messages (1 to 50, repeats counted) are checked before the account
// is locked. Emits nothing.
dispatcher::Result request_answer(state::Account &account, const std::string &room,
                                  const std::string &agent,
                                  const std::vector<std::string> &messages,
                                  const std::string &mode);

// The request's state as the relay has it, with the words for the person and what the request
// led to; a draft's words say whether it was sent or discarded when this store knows. The agent
// gives the name in the words only ("your agent" without a live record). Emits nothing.
dispatcher::Result answer_request_status(state::Account &account, const std::string &agent,
                                         const std::string &request);

void bind_answer_requests(dispatcher::Dispatcher &dispatcher,
                          const std::shared_ptr<state::AppState> &app);

} // namespace commands
