// Automatic starts: after each sync pass, the asker's side of automatic agent answers. The new
// messages since the last look are planned against this account's own agents present in their
// rooms (each agent's reaction and answer mode for the room, a start floor of one start per
// agent and room a minute, held-back starts for the end of that minute, a pause after ten
// automatic agent posts in a row); each start goes out as one answer request through the relay,
// and the user is told, through desktop notifications, when someone asked one of their agents to
// reply or when a suspicious message stopped an agent.
#pragma once

#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agents {
struct AgentRecord;
}
namespace host {
class Host;
}

namespace auto_start {

// Milliseconds between two starts of one agent in one room.
inline constexpr std::int64_t floor_ms = 60'000;
// New messages read per pass; the rest follow in later passes.
inline constexpr std::int64_t messages_per_pass = 200;
// Notices shown per pass, the summary included.
inline constexpr std::size_t notices_most = 5;

// One start to send.
struct AutoStart {
    std::string request; // the answer request id: the same for the same agent, room and message
    std::string agent;
    std::string room;
    std::string message;
    std::string start; // "mention" or "every"
    std::string mode;  // "own" or "review"
    bool operator==(const AutoStart &) const = default;
};

// One notice for the user; the summary notice has an empty room and message.
struct AutoNotice {
    std::string room;
    std::string message;
    std::string text;
    // The desktop notification's sentence when it differs from the room's: it names the room.
    std::string notification = {};
    bool operator==(const AutoNotice &) const = default;
};

// The result of one planning pass.
struct AutoPlan {
    std::optional<std::int64_t> after; // the highest arrival number read; none when none was read
    std::vector<AutoStart> starts;
    std::vector<AutoNotice> notices;
    std::string identity; // this device's identity the plan was made with
};

// A held-back start whose time has come.
struct DueStart {
    std::string agent;
    std::string room;
    std::string message;
    bool operator==(const DueStart &) const = default;
};

// The notice context, read once per task.
struct Notices {
    std::optional<std::string> room_in_view;
    std::optional<nlohmann::json> levels; // the synced setting "notify.rooms"
    bool window_focused = false;
};

// Per planning pass, by room id.
struct Caches {
    std::map<std::string, std::vector<std::string>> rooms; // sorted own agent ids present
    std::map<std::string, bool> paused;
};

// The clock and the waits of one task; tests pass their own clock.
struct Timing {
    // Milliseconds since 1970, or why the clock is unusable (before 1970).
    std::function<std::expected<std::int64_t, std::string>()> wall_ms;
    // How often the task looks again while the account's client is lent or a backup runs.
    std::chrono::milliseconds client_poll{50};
    // Called when the task starts waiting for the account's client.
    std::function<void()> waiting;
    // The system's wall clock.
    static Timing system();
};

// The task the change loop starts after each sync pass: plans under the account lock, then shows
// the notices and sends the starts one at a time, holding the lock across each request. It waits
// while the account's client is lent or a backup runs; when the client is gone for good, the
// unsent starts are kept as held-back starts due at once for a later pass.
void note_synced(host::Host &app, const std::shared_ptr<state::AppState> &state,
                 const Timing &timing = Timing::system());

// The planning half (lock, seed, plan, move the mark, release): the plan when it holds starts or
// notices, else none. A planning failure is emitted as one "error" event.
std::optional<AutoPlan> pump(state::AppState &state, std::int64_t now, const Timing &timing);

// Fills the auto-after mark once per run: from "auto.after" when it holds an integer, else the
// highest arrival number among messages sent more than an hour before now (0 without one), which
// is also written there. Nothing without a relay client or when the mark is set.
void seed(state::Inner &inner, std::int64_t now);

// The room in view, the focus flag and the account's "notify.rooms" (absent when unset or
// unreadable). Takes the attachments' lock only for the copies; a poisoned one gives no room and
// no focus.
Notices notice_context(state::AppState &app, store::Store &store);

// The plan of the new messages since the auto-after mark and of the held-back starts due now, or
// the failure's text.
std::expected<AutoPlan, std::string> plan(store::Store &store, state::Inner &inner,
                                          std::int64_t now, const Notices &notices);

// Plans one message for the own agents of its room (or only for `only_agent`), appending to the
// plan; the failure's text ends the plan.
std::expected<void, std::string> plan_message(store::Store &store, state::Inner &inner,
                                              std::string_view own_person,
                                              const std::vector<agents::AgentRecord> &records,
                                              const store::Message &message, std::int64_t now,
                                              const Notices &notices, Caches &caches,
                                              std::set<std::string> &noticed, AutoPlan &plan,
                                              const std::optional<std::string> &only_agent);

// The start floor ("auto.start.{agent}.{room}"): allowed when unset, unreadable, not an integer,
// or at least floor_ms ago.
bool start_floor_ok(store::Store &store, std::string_view agent, std::string_view room,
                    std::int64_t now);
// Records a start at `now`; a write failure is dropped.
void record_start(store::Store &store, std::string_view agent, std::string_view room,
                  std::int64_t now);
// The stored start time plus floor_ms when it holds an integer.
std::optional<std::int64_t> floor_due(store::Store &store, std::string_view agent,
                                      std::string_view room);

// Holds a start back in "auto.deferred" under "{agent}|{room}", replacing an earlier one.
std::expected<void, std::string> defer_start(store::Store &store, std::string_view agent,
                                             std::string_view room, std::string_view message,
                                             std::int64_t due);
// "auto.deferred" as an object (empty when unset).
std::expected<nlohmann::json, std::string> deferred_map(store::Store &store);
// Takes the held-back starts due by now in key order and writes the rest back.
std::expected<std::vector<DueStart>, std::string> take_due_deferred(store::Store &store,
                                                                    std::int64_t now);

// More than notices_most notices become the first four and "and {} more".
void cap_notices(std::vector<AutoNotice> &notices);

// The sending half: the notices ("focus-message" events {"room", "message", "text"} for the
// page to show in the room, then desktop notifications), then each start under the account
// lock.
void run(host::Host &app, state::AppState &state, const AutoPlan &plan, const Timing &timing);

} // namespace auto_start
