/*
 * Folds the agents' text bytes into the storage report's existing rows.
 */
#include "app/commands/agents/agent_text.h"

#include <algorithm>
#include <limits>

namespace commands {

namespace {

std::uint64_t agent_text_add(std::uint64_t a, std::uint64_t b) {
    // Compares with the space left, as a + b would wrap: for a = 2^64-3 and b = 5 only 2 is left,
    // so the maximum is returned.
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

} // namespace

void add_agent_text(std::vector<StorageRoom> &rows,
                    const std::vector<std::vector<std::pair<std::string, std::uint64_t>>> &lists) {
    for (const auto &list : lists)
        for (const auto &[room, bytes] : list) {
            auto row = std::find_if(rows.begin(), rows.end(),
                                    [&](const StorageRoom &r) { return r.room == room; });
            if (row == rows.end())
                continue;
            row->text = agent_text_add(row->text, bytes);
            // Rebuilt from the parts, so repeated entries cannot skew it.
            row->total = agent_text_add(agent_text_add(row->text, row->photos), row->files);
        }
}

} // namespace commands
