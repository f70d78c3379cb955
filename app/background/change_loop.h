// The change loop: the one background thread that keeps the account's relay client connected
// (reconnecting with back-off), syncs when the relay pushed something or a key-reset check is
// due, turns each sync into page events and desktop notifications, keeps the agents' relay
// clients signed in and synced, and runs the keep, agent, backup and thinning steps. Steps that
// belong to modules not in the program yet are seams: an unset one is skipped and nothing claims it
// ran.
#pragma once

#include "app/commands/rooms/sync_command.h"
#include "app/common/notify.h"
#include "core/net/error.h"
#include "core/sync/report.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace net {
class Client;
}
namespace runtime {
class Pool;
}
namespace state {
struct AppState;
struct Inner;
} // namespace state
namespace store {
class Store;
}

namespace change_loop {

using Instant = std::chrono::steady_clock::time_point;

// The loop's clocks and random source; tests pass their own so nothing waits.
struct Clock {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<Instant()> now; // monotonic
    // Milliseconds since 1970, or "the clock is before 1970: {}".
    std::function<std::expected<std::int64_t, std::string>()> wall_ms;
    // Four bytes from the system's random source; none when it fails.
    std::function<std::optional<std::array<std::uint8_t, 4>>()> random4;
    // The real sleep, steady clock, wall clock and /dev/urandom.
    static Clock system();
};

// What the backup and thinning steps call; set together when backups exist.
struct BackupSteps {
    std::function<std::expected<bool, std::string>(store::Store &)> folder_backup_on;
    std::function<std::expected<std::optional<std::filesystem::path>, std::string>(store::Store &)>
        backup_dir;
    std::function<std::optional<std::int64_t>(const std::filesystem::path &)> head_written_at;
    std::function<std::expected<bool, std::string>(store::Store &)> head_needs_rewrite;
    // Whether messages were edited, deleted or hidden since the newest piece: counted as a
    // message newer than the head.
    std::function<std::expected<bool, std::string>(store::Store &)> changed_in_place;
    // Whether the backup is on but holds no piece yet: the history is written at once, and
    // after a failed try again 5 minutes later.
    std::function<std::expected<bool, std::string>(store::Store &)> first_piece_due;
    // Writes one folder backup (it takes the account lock itself).
    std::function<std::expected<void, std::string>(state::AppState &, std::int64_t now)>
        write_folder_backup;
    // Thins kept files; the number removed.
    std::function<std::expected<std::size_t, std::string>(state::AppState &, std::int64_t now)>
        thin_now;
};

// The steps of other modules; each unset one is skipped.
struct Steps {
    // Brings the files of a restored backup back from the folder: the names missing there.
    std::function<std::expected<std::vector<std::string>, std::string>(
        store::Store &, const std::filesystem::path &folder, std::int64_t now)>
        restore_files_from_folder;
    // Shares the backup key with the account's devices; a failure text.
    std::function<std::optional<std::string>(state::AppState &)> flush_backup_setting;
    // Whether the hourly key-reset check is due for the client (a pass is run for it).
    std::function<bool(net::Client &)> key_reset_check_due;
    commands::NotificationStep notifications;
    // This computer's pieces of agents whose records are gone removed (the account lock held);
    // a failure text.
    std::function<std::optional<std::string>(state::AppState &, const std::filesystem::path &)>
        reconcile_agents;
    // Keeping new files and answering other devices' asks (they lock by themselves).
    std::function<void(state::AppState &)> keep_and_show;
    std::function<void(state::AppState &)> state_own_providers;
    // Started as tasks after each connected cycle.
    std::function<void(std::shared_ptr<state::AppState>)> answering_pump;
    std::function<void(std::shared_ptr<state::AppState>)> auto_note_synced;
    BackupSteps backup;
};

struct Options {
    Clock clock = Clock::system();
    Steps steps;
};

// The loop's own state.
struct LoopState {
    std::uint32_t failures = 0; // connection failures in a row, saturating
    Instant next_attempt{};
    bool lost_shown = false; // "reconnecting" shows and no "connected" followed
    bool ever_connected = false;
};

// The jitter of one wait: min(1, r / 2^32) * 250 ms rounded, r the bytes read big-endian; 0
// without bytes.
std::chrono::milliseconds jitter(const std::optional<std::array<std::uint8_t, 4>> &bytes);
// The wait after the n-th failure in a row (n >= 1): min(2^min(n-1, 6), 60) s plus the jitter.
std::chrono::milliseconds back_off(std::uint32_t failures, std::chrono::milliseconds jitter);

// Whether a folder backup is due: at once when the head needs rewriting or when there was no
// attempt and no head; else at least 300,000 ms after the last attempt (or the head) and, when a
// head time is known, only with a message newer than it.
bool backup_due(bool head_needs_rewrite, std::optional<std::int64_t> last_attempt,
                std::optional<std::int64_t> head_at, std::optional<std::int64_t> newest_message,
                std::int64_t now);

// The "connection" event's payload: {"state":…,"message":…} with the message scrubbed.
std::string connection_event(std::string_view state, std::string_view message);

// A sync's outcome for handle_sync: its report or its failure text.
using SyncResult = std::variant<net::SyncReport, std::string>;

// Turns one sync's outcome into events (the account lock held): a failure with a dead client
// marks the loss (the "reconnecting" event once) and backs off; another failure is an "error";
// a report emits its key-reset and keep failures, records the rooms' failures, emits "changed"
// and gives the notifications of what arrived.
std::vector<notify::Notification> handle_sync(state::AppState &app, state::Inner &inner,
                                              SyncResult result, LoopState &loop,
                                              const Options &options);

// Starts the loop on one of runtime::threads() and returns at once. It runs until the program's
// exit stops it, or until the relay refuses this device (close code 4401).
void spawn_change_loop(std::shared_ptr<state::AppState> app, std::filesystem::path profile,
                       runtime::Pool &pool, Options options = {});

} // namespace change_loop
