// Test builds: a room's long history written at once, for the benchmarks and page tests of long
// rooms. The page calls "fill_room_history" as it calls any command, but the command is no row
// of the page's table and exists only with the test hooks.
//
// The posts are written as posts received from a member are: each through the room's apply
// (its message, search, mention and arrival rows), all in one transaction, then "changed".
#pragma once

#include "app/state/state.h"
#include "desktop/bridge.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace runtime {
class Pool;
}

namespace commands {

struct HistoryFill {
    std::string room;
    std::string author; // a member identity of the room, "{person}/{device}"
    std::uint32_t count = 0;
    // The text of post number n (from 0): every "{n}" in it becomes n.
    std::string text;
    // Every `mention_every`-th post (n % mention_every == 0) mentions the person `mention` and
    // has the text `mention_text` instead; 0 mentions no one.
    std::uint32_t mention_every = 0;
    std::string mention;
    std::string mention_text;
    std::int64_t first_at = 0; // post n was sent at first_at + n ms
};

// Writes the posts; gives how many were written, or why none was (the room's refusal of a post
// rolls all back).
std::expected<std::uint32_t, std::string> fill_history(state::Inner &inner,
                                                       const HistoryFill &fill);

// The page's call of "fill_room_history" (room, author, count, text, and optionally
// mentionEvery, mention, mentionText, firstAt): true when `call` is that command, which then
// runs on `pool` and answers the count written. Other calls are left alone (false).
bool take_history_fill(desktop::Invoke &call, const std::shared_ptr<state::AppState> &app,
                       runtime::Pool &pool);

} // namespace commands
