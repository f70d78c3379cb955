// The agents' stored text in the storage report: each agent store's text bytes per room added to
// the account's rows.
#pragma once

#include "app/commands/storage/storage_report.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace commands {

// For each list in order, and each (room id, bytes) of it: adds the bytes to the first row of
// that room and sets the row's total to text + photos + files, all saturating at 2^64-1. An entry
// for a room without a row is dropped. Never fails.
void add_agent_text(std::vector<StorageRoom> &rows,
                    const std::vector<std::vector<std::pair<std::string, std::uint64_t>>> &lists);

} // namespace commands
