/*
 * Wakes once a second on a background thread and moves the account's connection through one cycle.
 * A lost connection is retried with growing waits; a live one syncs when notices wait or a check
 * is due, and a new one syncs at once. Each outcome passes through handle_sync, which updates the
 * shared LoopState and emits events. The account mutex guards state::Inner: a cycle takes it,
 * hands the lock down by reference, and after_sync releases it. The tasks, backup and thinning
 * that follow therefore start without the lock, and the last two take it again.
 */
#include "app/background/change_loop.h"

#include "app/background/agent_sync.h"

#include "app/commands/rooms/room_list.h"
#include "app/commands/rooms/waiting_uploads.h"
#include "app/common/commands.h"
#include "app/common/memory.h"
#include "app/common/runtime.h"
#include "app/common/ui_error.h"
#include "app/state/state.h"
#include "core/net/net.h"
#include "core/rooms/upload_waits.h"
#include "desktop/bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

namespace change_loop {
namespace {

using std::chrono::milliseconds;

const char *const lost_text = "connection lost, reconnecting";
// Compared by exact text with the failure of write_folder_backup, so the two wordings must stay
// equal; a mismatch would show a passing collision to the user as an error.
const char *const backup_busy = "a backup is running; try again in a moment";

void emit_changed() {
    desktop::emit("changed", "null");
}

void emit_connection(std::string_view state, std::string_view message) {
    desktop::emit("connection", connection_event(state, message));
}

std::string join(const std::vector<std::string> &parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

// The count goes up before the wait is computed, so the first failure gives back_off(1), one
// second plus jitter. It stops at the largest value, since wrapping to 0 would shorten the waits
// again.
void count_failure(LoopState &loop, const Clock &clock) {
    if (loop.failures < std::numeric_limits<std::uint32_t>::max())
        ++loop.failures;
    loop.next_attempt = clock.now() + back_off(loop.failures, jitter(clock.random4()));
}

// Later failures of the same outage stay silent, because lost_shown is cleared by signed_in_cycle
// once a connection is back.
void show_lost(LoopState &loop) {
    if (loop.lost_shown)
        return;
    loop.lost_shown = true;
    emit_connection("reconnecting", lost_text);
}

// The shell's own notices leave the client's queue at each wake: drafts and work mark the
// answering's due flags, deleted rooms show with "changed", pair notices of no open pairing go.
void take_shell_notices(state::Inner &inner) {
    for (const auto &n : inner.client->take_app_notices()) {
        if (n.is<net::Notice::Work>())
            inner.work_due = true;
        else if (n.is<net::Notice::Draft>() || n.is<net::Notice::DraftGone>())
            inner.drafts_due = true;
    }
    if (inner.link_session)
        inner.client->drop_pair_notices_except(inner.link_session->pairing,
                                               inner.link_session->attempt);
    else
        inner.client->drop_pair_notices_except("", "");
}

// Needs inner.client to be set and the account lock held; callers check the client first. The
// failure comes back as text, so handle_sync can treat it like an error notice.
SyncResult run_sync(state::Inner &inner) {
    auto report = inner.client->sync_all();
    if (!report)
        return readable(inner, "sync failed: " + report.error().message());
    return std::move(*report);
}

// Elapsed milliseconds, kept within 0 and the largest value. A clock set back gives 0, so a start
// time in the future counts as just now. With then = -1 and now at the maximum, the plain
// subtraction would overflow, so the maximum is returned.
std::int64_t since(std::int64_t now, std::int64_t then) {
    if (then < 0 && now > std::numeric_limits<std::int64_t>::max() + then)
        return std::numeric_limits<std::int64_t>::max();
    std::int64_t d = now - then;
    return d < 0 ? 0 : d;
}

class Loop {
public:
    Loop(std::shared_ptr<state::AppState> app, std::filesystem::path profile, runtime::Pool &pool,
         Options options)
        : app_(std::move(app)), profile_(std::move(profile)), pool_(pool), o_(std::move(options)) {
        loop_.next_attempt = o_.clock.now();
    }

    // Cycles until a cycle ends the loop or the thread is asked to stop.
    void run(const std::stop_token &stop) {
        while (!stop.stop_requested()) {
            // The wait comes first, so the first cycle runs a second after the start. The stop
            // request is checked again afterwards because it may arrive during the sleep.
            o_.clock.sleep(milliseconds(1000));
            if (stop.stop_requested() || !cycle())
                return;
        }
    }

private:
    state::Account &account() { return *app_->account; }

    // One cycle; false when the loop must end.
    bool cycle() {
        // This and the backup setting's step come before the lock below is taken, as
        // restore_backup_files locks the same mutex itself.
        restore_backup_files();
        if (o_.steps.flush_backup_setting)
            if (auto failed = o_.steps.flush_backup_setting(*app_))
                ui_error::emit_error(*failed);
        std::unique_lock lock(account().mutex);
        if (account().inner.connected) {
            // The connection is up, but this loop has not recorded it: either it never saw one, or
            // it still shows the loss. Without this branch "connected again" would not be sent
            // after a command's sign-in.
            if ((!loop_.ever_connected || loop_.lost_shown) && account().inner.client) {
                // Signed in by a command: caught up as after the loop's own sign-in, then the
                // steps of a connected cycle that need no sync.
                signed_in_cycle(lock);
                maybe_back_up();
                maybe_thin();
            } else {
                connected_cycle(lock);
            }
            return true;
        }
        return reconnect_cycle(lock);
    }

    void restore_backup_files() {
        const auto &restore = o_.steps.restore_files_from_folder;
        if (!restore)
            return;
        std::unique_lock lock(account().mutex);
        state::Inner &inner = account().inner;
        if (inner.backup_running || !inner.restore_files_from || !inner.client)
            return;
        // Copied because the lock is let go below, and the field may change while the files are
        // brought back.
        std::filesystem::path folder = *inner.restore_files_from;
        // The client is moved out so that the slow file work can use its store without the account
        // lock. Meanwhile others find inner.client empty and backup_running set, which is how
        // maybe_back_up knows to stay away.
        net::Client client = std::move(*inner.client);
        inner.client.reset();
        inner.backup_running = true;
        lock.unlock();
        std::optional<std::string> text;
        bool ran = false;
        if (auto now = o_.clock.wall_ms(); !now) {
            text = now.error();
        } else {
            ran = true;
            auto missing = restore(client.store(), folder, *now);
            if (!missing)
                text = "the backup's files could not be brought back: " + missing.error();
            else if (!missing->empty())
                text = "some files are not in the backup: " + join(*missing, "; ");
        }
        lock.lock();
        inner.client = std::move(client); // a client put there meanwhile is dropped
        inner.backup_running = false;
        // An unusable clock leaves the request in place for the next cycle. Once the restore was
        // really tried the request is cleared, even when it failed or files were missing, so the
        // same message does not return each second.
        if (ran)
            inner.restore_files_from.reset();
        lock.unlock();
        if (text)
            ui_error::emit_error(*text);
        else
            emit_changed();
    }

    // After a sync under the lock: the agents reconciled, the lock let go, the steps that lock
    // by themselves, the notifications shown.
    void after_sync(state::AccountLock &lock, const std::vector<notify::Notification> &notes) {
        // The lock must be owned on entry, since unlocking one that is not owned throws; it is not
        // owned on return. The notes were gathered under the lock and are shown without it.
        state::Inner &inner = account().inner;
        if (o_.steps.reconcile_agents)
            if (auto failed = o_.steps.reconcile_agents(*app_, profile_))
                ui_error::emit_error(readable(inner, *failed));
        lock.unlock();
        if (o_.steps.keep_and_show)
            o_.steps.keep_and_show(*app_);
        sync_agent_clients(*app_, o_.clock);
        if (o_.steps.state_own_providers)
            o_.steps.state_own_providers(*app_);
        if (o_.steps.notifications.show)
            o_.steps.notifications.show(*app_, notes);
        // What the pass took in and wrote is freed now: memory beyond the bound goes back.
        memory::return_unused_memory();
    }

    // After a sync that went through: the waiting posts' files go up, the account lock let go
    // during each transfer; a failure counts as the sync's.
    void send_uploads(state::AccountLock &lock) {
        state::Inner &inner = account().inner;
        if (!inner.client || !inner.connected)
            return;
        // Only a successful read that finds nothing ends here. A failed read goes on to the
        // sending, whose own failure is then reported.
        auto waiting = store::rooms_with_upload_waits(inner.client->store());
        if (waiting && waiting->empty())
            return;
        auto sent = commands::send_waiting_uploads(account(), lock, std::nullopt);
        if (!sent) {
            // Going through handle_sync means a connection that died during a transfer is marked
            // lost and backed off, instead of showing as a plain error.
            handle_sync(*app_, inner, readable(inner, "sync failed: " + sent.error().message()),
                        loop_, o_);
            return;
        }
        emit_changed();
    }

    void start_tasks() {
        // Each closure owns a copy of the function and of the shared state pointer, so a task
        // still running does not depend on this Loop.
        for (const auto *task : {&o_.steps.answering_pump, &o_.steps.auto_note_synced})
            if (*task)
                pool_.spawn([task = *task, app = app_] { task(app); });
    }

    void connected_cycle(state::AccountLock &lock) {
        state::Inner &inner = account().inner;
        if (o_.steps.notifications.seed)
            o_.steps.notifications.seed(inner);
        std::optional<SyncResult> result;
        if (inner.client) {
            // An error notice takes the place of the sync in this cycle: its text becomes the
            // result, and handle_sync decides whether the connection is gone. With neither an
            // error nor a waiting notice, result stays empty.
            bool wanted = inner.client->peek_notices();
            auto errors = inner.client->take_error_notices();
            if (!errors.empty())
                result = readable(inner, errors.front()); // the rest are dropped
            else if (wanted)
                result = run_sync(inner);
        }
        // Skipped when a result exists, so a cycle makes at most one sync, and none after an error
        // notice.
        if (!result && inner.client && o_.steps.key_reset_check_due &&
            o_.steps.key_reset_check_due(*inner.client))
            result = run_sync(inner);
        if (inner.client)
            take_shell_notices(inner);
        std::vector<notify::Notification> notes;
        const bool synced = result && std::holds_alternative<net::SyncReport>(*result);
        if (result)
            notes = handle_sync(*app_, inner, std::move(*result), loop_, o_);
        if (synced)
            send_uploads(lock);
        // Runs even when nothing was synced, so the agents' clients and kept files get their turn
        // in every connected cycle. It also frees the lock that the backup and thinning steps take
        // again.
        after_sync(lock, notes);
        start_tasks();
        maybe_back_up();
        maybe_thin();
    }

    bool reconnect_cycle(state::AccountLock &lock) {
        state::Inner &inner = account().inner;
        // Reached when something other than handle_sync cleared the connected flag: the loss is
        // shown and the first retry is due at once. When handle_sync noticed it, lost_shown is
        // already set and its back-off stands.
        if (loop_.ever_connected && !loop_.lost_shown) {
            loop_.lost_shown = true;
            loop_.failures = 0;
            loop_.next_attempt = o_.clock.now();
            emit_connection("reconnecting", lost_text);
        }
        if (!inner.client)
            return true;
        auto account_id = state::status_from_store(inner.client->store());
        if (!account_id || !*account_id)
            return true;
        // The exchange clears the request while reading it, so one request skips one wait. The
        // failure count stays, so if this try fails too the next wait is still longer.
        if (account().reconnect_now.exchange(false))
            loop_.next_attempt = o_.clock.now();
        if (o_.clock.now() < loop_.next_attempt)
            return true;
        // The sign-in waits on the relay without the account lock, so that commands and reads
        // go on meanwhile; a command's sign-in under way, a store replaced or a sign-in made
        // meanwhile leave the next cycle to look again.
        auto signed_in = commands::sign_in_unlocked(lock);
        if (signed_in && *signed_in != commands::SignInEnd::adopted)
            return true;
        if (!signed_in) {
            const net::Error &c = signed_in.error();
            // The relay does not know this device, so trying again cannot help: false ends the
            // loop for good. Other failures fall through to the back-off.
            if (c.kind() == net::Error::Kind::Closed && c.code() == net::close_unknown_device) {
                std::string text = readable(inner, "this device could not sign in: " + c.message());
                emit_connection("reconnecting", text);
                emit_changed(); // the status now says this computer was signed out
                return false;
            }
            show_lost(loop_);
            count_failure(loop_, o_.clock);
            return true;
        }
        signed_in_cycle(lock);
        return true;
    }

    // The first cycle on a connection this loop has not seen yet, whether its own sign-in or a
    // command's made it: "connected again" if the loss was shown, then a sync to catch up.
    void signed_in_cycle(state::AccountLock &lock) {
        state::Inner &inner = account().inner;
        // Reset before the sync below, so that if this new connection dies during it, the back-off
        // starts again from one second.
        loop_.ever_connected = true;
        loop_.failures = 0;
        loop_.next_attempt = o_.clock.now();
        if (loop_.lost_shown) {
            loop_.lost_shown = false;
            emit_connection("connected", "connected again");
        }
        if (o_.steps.notifications.seed)
            o_.steps.notifications.seed(inner);
        auto synced = run_sync(inner);
        take_shell_notices(inner);
        const bool went = std::holds_alternative<net::SyncReport>(synced);
        auto notes = handle_sync(*app_, inner, std::move(synced), loop_, o_);
        if (went)
            send_uploads(lock);
        after_sync(lock, notes);
        // after_sync let the lock go, so it is taken again for the flags. They are set without any
        // notice and before start_tasks, so the answering task started below finds both due after
        // a new connection.
        lock.lock();
        inner.drafts_due = true;
        inner.work_due = true;
        lock.unlock();
        start_tasks();
    }

    void maybe_back_up() {
        const BackupSteps &b = o_.steps.backup;
        if (!b.folder_backup_on || !b.write_folder_backup)
            return;
        auto now = o_.clock.wall_ms();
        if (!now) {
            ui_error::emit_error(now.error());
            return;
        }
        std::unique_lock lock(account().mutex);
        state::Inner &inner = account().inner;
        if (inner.backup_running || !inner.client)
            return;
        store::Store &st = inner.client->store();
        // Releases the lock before emitting; each use returns at once, because st and inner may
        // not be touched afterwards.
        auto failed = [&](std::string text) {
            lock.unlock();
            ui_error::emit_error(text);
        };
        auto on = b.folder_backup_on(st);
        if (!on)
            return failed("the backup setting could not be read: " + on.error());
        if (!*on)
            return;
        std::optional<std::int64_t> head_at;
        if (b.backup_dir) {
            auto dir = b.backup_dir(st);
            if (!dir)
                return failed("the backup folder could not be read: " + dir.error());
            if (*dir && b.head_written_at)
                head_at = b.head_written_at(**dir);
        }
        auto newest = st.newest_message_at();
        if (!newest)
            return failed("the newest message could not be read for the backup: " +
                          newest.error().message());
        bool rewrite = false;
        if (b.head_needs_rewrite)
            rewrite = b.head_needs_rewrite(st).value_or(false);
        std::optional<std::int64_t> newest_at = *newest;
        // A change to old messages leaves the newest time as it was, so it is raised just past the
        // head. With the head at 1,000 and the newest message at 900, newest_at becomes 1,001 and
        // backup_due sees something newer. A failed check counts as no change.
        if (head_at && b.changed_in_place && b.changed_in_place(st).value_or(false))
            newest_at = std::max(newest_at.value_or(*head_at), *head_at + 1);
        // Lets the first piece go ahead where backup_due would refuse, for example when a recent
        // head time is known. A previous attempt still holds it back for 300,000 ms, or five
        // minutes.
        const bool first = b.first_piece_due && b.first_piece_due(st).value_or(false) &&
                           (!inner.last_backup_at || since(*now, *inner.last_backup_at) >= 300'000);
        if (!first && !backup_due(rewrite, inner.last_backup_at, head_at, newest_at, *now))
            return;
        // Noted before the write, so a failed attempt also starts the five-minute wait. The lock
        // is then released because write_folder_backup takes it itself.
        inner.last_backup_at = *now;
        lock.unlock();
        auto written = b.write_folder_backup(*app_, *now);
        if (written) {
            emit_changed();
            return;
        }
        if (written.error() == backup_busy)
            return;
        // A failure equal to the last one recorded is not shown again, so a folder that stays
        // unwritable does not bring the same error at every attempt.
        lock.lock();
        if (inner.last_backup_error == written.error())
            return;
        inner.last_backup_error = written.error();
        lock.unlock();
        ui_error::emit_error(written.error());
    }

    void maybe_thin() {
        const auto &thin = o_.steps.backup.thin_now;
        if (!thin)
            return;
        std::unique_lock lock(account().mutex);
        state::Inner &inner = account().inner;
        if (!inner.connected || !inner.client)
            return;
        auto now = o_.clock.wall_ms();
        if (!now) {
            lock.unlock();
            ui_error::emit_error(now.error());
            return;
        }
        // 86,400,000 ms is 24 hours. Without an earlier time the thinning runs at once; the time
        // is stored before the work, so a failed run also waits a day.
        if (inner.last_thin_at && since(*now, *inner.last_thin_at) < 86'400'000)
            return;
        inner.last_thin_at = *now;
        lock.unlock();
        auto removed = thin(*app_, *now);
        if (!removed)
            ui_error::emit_error(removed.error());
        else if (*removed > 0)
            emit_changed();
    }

    std::shared_ptr<state::AppState> app_;
    std::filesystem::path profile_;
    // Held by reference, so the pool must outlive the loop's thread.
    runtime::Pool &pool_;
    Options o_;
    LoopState loop_;
};

} // namespace

Clock Clock::system() {
    Clock c;
    c.sleep = [](milliseconds d) { runtime::sleep_for(d); };
    // The steady clock times the retries, so a change of the system's date neither delays nor
    // hurries them.
    c.now = [] { return std::chrono::steady_clock::now(); };
    c.wall_ms = [] { return commands::now_ms(); };
    c.random4 = []() -> std::optional<std::array<std::uint8_t, 4>> {
        std::ifstream in("/dev/urandom", std::ios::binary);
        std::array<std::uint8_t, 4> bytes{};
        if (!in.read(reinterpret_cast<char *>(bytes.data()), bytes.size()))
            return std::nullopt;
        return bytes;
    };
    return c;
}

// The bytes 80 00 00 00 (hex) give a share of 0.5 and so 125 ms. Without random bytes the retry
// still happens, just without the spread.
milliseconds jitter(const std::optional<std::array<std::uint8_t, 4>> &bytes) {
    if (!bytes)
        return milliseconds(0);
    std::uint32_t r = (std::uint32_t((*bytes)[0]) << 24) | (std::uint32_t((*bytes)[1]) << 16) |
                      (std::uint32_t((*bytes)[2]) << 8) | std::uint32_t((*bytes)[3]);
    double share = std::min(1.0, double(r) / 4294967296.0);
    return milliseconds(static_cast<std::int64_t>(std::round(share * 250.0)));
}

// Failures 1, 2, 3 and 6 wait 1, 2, 4 and 32 seconds. From the seventh on the power stays at 6,
// and its 64 seconds are cut to 60; the cap also keeps the shift in range.
milliseconds back_off(std::uint32_t failures, milliseconds jitter) {
    std::uint32_t power = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 6);
    std::int64_t seconds = std::min<std::int64_t>(std::int64_t(1) << power, 60);
    return milliseconds(seconds * 1000) + jitter;
}

bool backup_due(bool head_needs_rewrite, std::optional<std::int64_t> last_attempt,
                std::optional<std::int64_t> head_at, std::optional<std::int64_t> newest_message,
                std::int64_t now) {
    if (head_needs_rewrite)
        return true;
    // The last attempt counts before the head, so a failed try also delays the next. With no
    // attempt, a head at 1,000,000 and now at 1,200,000, only 200,000 ms have passed and the
    // answer is no; at 1,300,000 it depends on a newer message.
    std::optional<std::int64_t> reference = last_attempt ? last_attempt : head_at;
    if (!reference)
        return true;
    if (since(now, *reference) < 300'000)
        return false;
    return !head_at || (newest_message && *newest_message > *head_at);
}

std::string connection_event(std::string_view state, std::string_view message) {
    nlohmann::ordered_json event;
    event["state"] = std::string(state);
    event["message"] = ui_error::plain(ui_error::scrub(message));
    return event.dump();
}

std::vector<notify::Notification> handle_sync(state::AppState &app, state::Inner &inner,
                                              SyncResult result, LoopState &loop,
                                              const Options &options) {
    if (auto *failure = std::get_if<std::string>(&result)) {
        // Clearing connected sends the next cycle to reconnect_cycle. With a living client, or
        // none at all, the failure is shown and the connection state stays as it is.
        if (inner.client && inner.client->is_dead()) {
            inner.connected = false;
            show_lost(loop);
            count_failure(loop, options.clock);
        } else {
            ui_error::emit_error(*failure);
        }
        return {};
    }
    auto &report = std::get<net::SyncReport>(result);
    // Failures inside a report are partial: each is shown or recorded, and the rest of the pass
    // still counts as a success with its "changed" event and notifications.
    if (report.key_reset_error)
        ui_error::emit_error(
            readable(inner, "checking who started over failed: " + *report.key_reset_error));
    for (const auto &[file, error] : report.keep_failures)
        ui_error::emit_error(readable(inner, "the file " + file + " could not be kept: " + error));
    commands::note_room_failures(inner, report.room_failures);
    emit_changed();
    if (options.steps.notifications.collect)
        return options.steps.notifications.collect(app, inner);
    return {};
}

void spawn_change_loop(std::shared_ptr<state::AppState> app, std::filesystem::path profile,
                       runtime::Pool &pool, Options options) {
    // The closure shares ownership of the Loop, which keeps it alive while the thread runs after
    // this function has returned.
    runtime::threads().start([loop = std::make_shared<Loop>(std::move(app), std::move(profile),
                                                            pool, std::move(options))](
                                 std::stop_token stop) { loop->run(stop); });
}

} // namespace change_loop
