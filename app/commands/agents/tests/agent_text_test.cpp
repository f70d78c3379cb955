// The agents' stored text added to the storage report's rows.
#include "app/commands/agents/agent_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using AgentTextLists = std::vector<std::vector<std::pair<std::string, std::uint64_t>>>;
// The largest count of bytes a row can hold, where sums must stop instead of wrapping round to a
// small number.
constexpr std::uint64_t agent_text_top = std::numeric_limits<std::uint64_t>::max();

// The total is a parameter and not the sum of the parts, so a case can start from a wrong one,
// such as 999 for 1 + 2 + 3.
commands::StorageRoom text_row(std::string room, std::uint64_t text, std::uint64_t photos,
                               std::uint64_t files, std::uint64_t total) {
    commands::StorageRoom r;
    r.room = std::move(room);
    // Built from r.room because `room` has been moved from by now.
    r.name = "name of " + r.room;
    r.text = text;
    r.photos = photos;
    r.files = files;
    r.total = total;
    return r;
}

TEST(AddAgentText, AddsToTheRoomsRowAndRecomputesItsTotal) {
    struct Case {
        std::string name;
        std::vector<commands::StorageRoom> rows;
        // Each inner list pairs rooms with bytes. In the adding case room "a" gets 10 from one
        // list and 100 from another: 1 + 10 + 100 = 111 text, and 111 + 2 + 3 = 116 in total,
        // while "c" has no row and is dropped.
        AgentTextLists lists;
        std::vector<commands::StorageRoom> want;
    } cases[] = {
        {"no lists change nothing", {text_row("a", 1, 2, 3, 6)}, {}, {text_row("a", 1, 2, 3, 6)}},
        {"a room without a row changes nothing",
         {text_row("a", 1, 2, 3, 6)},
         {{{"b", 100}, {"A", 5}}},
         {text_row("a", 1, 2, 3, 6)}},
        {"lists add up, in one row, others untouched",
         {text_row("a", 1, 2, 3, 6), text_row("b", 0, 0, 0, 0)},
         {{{"a", 10}}, {}, {{"a", 100}, {"c", 7}}},
         {text_row("a", 111, 2, 3, 116), text_row("b", 0, 0, 0, 0)}},
        {"the total is recomputed from the parts, not incremented",
         {text_row("a", 1, 2, 3, 999)},
         {{{"a", 4}}},
         {text_row("a", 5, 2, 3, 10)}},
        {"a zero entry still recomputes the total",
         {text_row("a", 1, 2, 3, 0)},
         {{{"a", 0}}},
         {text_row("a", 1, 2, 3, 6)}},
        {"only the first row of a room takes the bytes",
         {text_row("a", 1, 0, 0, 1), text_row("a", 1, 0, 0, 1)},
         {{{"a", 2}}},
         {text_row("a", 3, 0, 0, 3), text_row("a", 1, 0, 0, 1)}},
        {"text saturates, and the total with it",
         {text_row("a", agent_text_top - 1, 0, 0, agent_text_top - 1)},
         {{{"a", 5}, {"a", 5}}},
         {text_row("a", agent_text_top, 0, 0, agent_text_top)}},
        {"the total saturates on photos and files",
         {text_row("a", 0, agent_text_top - 1, 1, agent_text_top)},
         {{{"a", 1}}},
         {text_row("a", 1, agent_text_top - 1, 1, agent_text_top)}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Changes the rows in place, which is why the cases are not const.
        commands::add_agent_text(c.rows, c.lists);
        EXPECT_EQ(c.rows, c.want);
    }
}

} // namespace
