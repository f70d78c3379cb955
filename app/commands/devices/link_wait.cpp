/*
 * Waits in the background for a new device to join the open pairing and reports the outcome as one
 * "link" event. The command checks the account, sets the wait mark and starts a task; the task
 * then makes short passes, taking the account mutex anew for each so that other commands get in
 * between. Mark and pairing attempt together say whether a task still owns the wait, and one that
 * has lost it ends silently. When a device joins, the session stays in the account for the
 * person's approval or refusal.
 */
#include "app/commands/devices/link_wait.h"

#include "app/common/commands.h"
#include "app/common/runtime.h"
#include "app/common/ui_error.h"
#include "app/state/state.h"
#include "desktop/bridge.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <system_error>

namespace commands {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Raised by the starting thread and lowered by the tasks themselves, hence atomic.
std::atomic<std::size_t> running_tasks{0};

void emit_link(const LinkEvent &event) {
    desktop::emit("link", link_event_json(event));
}

LinkEvent failed(std::string text) {
    LinkEvent event;
    // The failure events are all made here, so their text is scrubbed before it reaches the page.
    event.error = ui_error::plain(ui_error::scrub(text));
    return event;
}

// Whether this task still owns the wait: the mark is set and no newer pairing replaced the one
// it was started for. A task that lost it ends without an event and touches nothing.
bool owns_wait(const state::Inner &inner, const std::string &attempt) {
    // A missing session still counts as owned, so that the pass can report the wait as cancelled.
    // The attempt matters when a wait is cancelled and a new one started before the old task
    // wakes: the mark is up again, but "a2" is not the old task's "a1", so it ends.
    return inner.link_wait && (!inner.link_session || inner.link_session->attempt == attempt);
}

// One task's passes; gives the event to emit, none when it ends silently.
std::optional<LinkEvent> wait_for_device(state::Account &account, const std::string &attempt,
                                         const LinkWaitClock &clock) {
    const Clock::time_point deadline = clock.now() + link_wait_limit;
    for (;;) {
        const Clock::time_point now = clock.now();
        // Rounded up, so 0.4 ms left counts as 1 ms and the wait does not time out early; zero
        // means the deadline is reached. A time past the deadline gives zero, not a negative wait.
        const milliseconds left =
            now < deadline ? std::chrono::ceil<milliseconds>(deadline - now) : milliseconds(0);
        std::unique_lock lock(account.mutex);
        state::Inner &inner = account.inner;
        // Asked again on each pass, since the account was free in between and the mark or the
        // pairing may have changed.
        if (!owns_wait(inner, attempt))
            return std::nullopt;
        // The program is closing: the wait ends without an event.
        if (runtime::stop_requested()) {
            inner.link_wait = false;
            return std::nullopt;
        }
        if (left.count() == 0) {
            inner.link_wait = false;
            std::optional<net::LinkSession> session = std::move(inner.link_session);
            inner.link_session.reset();
            // Ending the pairing at the relay is a courtesy here: its result is ignored, because
            // the timeout is what gets reported either way.
            if (session && inner.client)
                (void)inner.client->link_end(*session);
            return failed("no new device joined within five minutes");
        }
        // The last pass is cut to the time left: with 40 ms to go and a longer step, it waits 40
        // ms.
        const milliseconds step = std::min(left, link_wait_step);
        if (inner.backup_running || (inner.busy && !inner.client)) {
            // A backup holds the store, or a background step has the relay client for a moment:
            // no poll this pass, and a pause before the next.
            lock.unlock();
            // The mutex is released first; sleeping with it held would keep the other side from
            // finishing its step and giving the client back.
            clock.sleep(step);
            continue;
        }
        // The mark is still up but the pairing is gone, so this task clears the mark and tells the
        // page.
        if (!inner.link_session) {
            inner.link_wait = false;
            LinkEvent event;
            event.cancelled = true;
            return event;
        }
        std::string failure;
        if (!inner.client) {
            failure = store_error(inner);
        } else {
            // Three outcomes: an empty value means nobody has joined yet and leads to another
            // pass, a filled one names the new device, and an error ends the wait. The mutex is
            // held during the poll and released when the pass ends.
            auto polled = inner.client->link_poll(*inner.link_session, step);
            if (polled && !*polled)
                continue;
            if (polled) {
                // Only the mark is cleared. The session has to stay, as approving or declining
                // takes it from the account.
                inner.link_wait = false;
                LinkEvent event;
                event.candidate = std::move((*polled)->name);
                return event;
            }
            failure = readable(inner.client->store(), link_wait_error(std::move(polled.error())));
        }
        inner.link_wait = false;
        // A failed pairing is not polled again; dropping it means that a new code must be shown
        // before the next wait.
        inner.link_session.reset();
        return failed(std::move(failure));
    }
}

} // namespace

LinkWaitClock LinkWaitClock::system() {
    // A steady clock, so a change of the system's time neither shortens nor lengthens the wait.
    return {[] { return Clock::now(); }, [](milliseconds d) { runtime::sleep_for(d); }};
}

// "cancelled" is written in each event, the other two keys only when set:
// {"candidate":{"name":"Phone"},"cancelled":false}.
std::string link_event_json(const LinkEvent &event) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    if (event.candidate)
        payload["candidate"] = {{"name", *event.candidate}};
    if (event.error)
        payload["error"] = *event.error;
    payload["cancelled"] = event.cancelled;
    return payload.dump();
}

// The same error as on the joining side, but worded for the device that shows the code.
std::string link_wait_error(net::Error error) {
    if (const auto *link = error.link_error();
        link && link->kind() == linking::LinkError::Kind::WrongCodeOrTampered)
        return "the code was wrong or already used; show a new code and try again";
    return "linking failed: " + error.message();
}

void spawn_link_wait(std::shared_ptr<state::Account> account, std::string attempt,
                     LinkWaitClock clock) {
    // Counted before the thread starts, so the count already includes the task when this function
    // returns.
    ++running_tasks;
    try {
        // The task has its own share of the account, which keeps it alive for the wait. The stop
        // token is unused; the passes ask the runtime whether to stop.
        runtime::threads().start([account = std::move(account), attempt = std::move(attempt),
                                  clock = std::move(clock)](std::stop_token) mutable {
            if (auto event = wait_for_device(*account, attempt, clock))
                emit_link(*event);
            // The share is given up before the count drops, so a count of zero also means that no
            // finished task still holds the account.
            account.reset();
            --running_tasks;
        });
    } catch (const std::system_error &) {
        // No thread was started, so nothing else would lower the count.
        --running_tasks;
        throw;
    }
}

dispatcher::Result link_wait(state::AppState &app, LinkWaitClock clock) {
    std::optional<std::string> refused;
    std::string attempt;
    {
        // Waits for a relay client lent to a short background step, as other commands do.
        auto lock = commands::lock_account(*app.account);
        state::Inner &inner = app.account->inner;
        if (!inner.link_session)
            refused = "no link code is open; show one first";
        else if (inner.backup_running)
            refused = "a backup is running; try again in a moment";
        else if (!inner.client)
            refused = store_error(inner);
        else if (inner.link_wait)
            refused = "a new device is already being waited for";
        else {
            // Mark and attempt are taken under one hold of the lock, so the task waits for exactly
            // the pairing the mark was set for. The attempt is copied because the session may be
            // replaced later.
            inner.link_wait = true;
            attempt = inner.link_session->attempt;
        }
    }
    if (refused)
        return std::unexpected(ui_error::UiError(std::move(*refused)));
    // Started after the lock is released. The null answer only says that the wait has begun; its
    // outcome comes later as the "link" event.
    spawn_link_wait(app.account, std::move(attempt), std::move(clock));
    return nullptr;
}

std::size_t link_wait_tasks() {
    return running_tasks.load();
}

void bind_link_wait(dispatcher::Dispatcher &dispatcher,
                    const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("link_wait", with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        return link_wait(app);
                    }));
}

} // namespace commands
