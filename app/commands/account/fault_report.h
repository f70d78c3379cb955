// The fault-report commands: `fault_report_text` answers the report as a preview and
// `send_fault_report` sends it to the relay, which answers with a reference.
#pragma once

#include "app/common/dispatcher.h"
#include "app/common/report.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace state {
struct AppState;
struct Inner;
} // namespace state

namespace commands {

// The relay protocol this program speaks.
inline constexpr std::uint32_t relay_protocol = 1;

// The report's inputs from the locked account state; never fails (a failed read leaves its
// input empty). Moves the noted errors into the store when there is one.
report::Report report_inputs(state::Inner &inner, const std::filesystem::path &profile,
                             std::optional<std::string> note);

// Waits while a backup or long task holds the account, then answers the report text.
dispatcher::Result fault_report_text(state::AppState &app, std::optional<std::string> note);
// Signs in when needed and sends the report ("report" with {"text"}); answers the reference.
dispatcher::Result send_fault_report(state::AppState &app, std::optional<std::string> note);

void bind_fault_report(dispatcher::Dispatcher &dispatcher,
                       const std::shared_ptr<state::AppState> &app);

} // namespace commands
