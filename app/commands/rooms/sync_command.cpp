/*
 * Runs one full sync for the page as two locked stretches with an unlocked one between them. The
 * first signs in, runs the client's pass, reports its problems and sends the waiting uploads; the
 * pieces then run unlocked because they lock for themselves. The lock is taken again to word their
 * problems with the store and to collect notifications, which are shown after its release. A
 * refusal in the first stretch returns at once, without the pieces or "changed".
 */
#include "app/commands/rooms/sync_command.h"

#include "app/commands/rooms/room_list.h"
#include "app/commands/rooms/waiting_uploads.h"
#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "app/state/state.h"
#include "desktop/bridge.h"

namespace commands {
namespace {

// Emits the text as "error", made readable with the client's store when there is one.
void emit_readable(state::Inner &inner, std::string_view text) {
    ui_error::emit_error(inner.client ? readable(inner.client->store(), text) : std::string(text));
}

} // namespace

dispatcher::Result sync(state::AppState &app, const SyncSteps &steps) {
    state::Account &account = *app.account;
    auto lock = commands::lock_account(account);
    state::Inner &inner = account.inner;
    // A connection that died unnoticed is signed in again now, not after the loop's back-off.
    if (inner.client && inner.client->is_dead())
        inner.connected = false;
    if (auto signed_in = connect_if_needed(lock); !signed_in) {
        account.reconnect_now = true;
        return refuse(signed_in.error());
    }
    // Must come before the pass: the mark is set to the newest arrival already stored, so what the
    // pass brings in counts as new.
    if (steps.notifications.seed)
        steps.notifications.seed(inner);
    auto client = client_mut(inner);
    if (!client)
        return refuse(client.error());
    auto report = (*client)->sync_all();
    if (!report)
        return refuse(note_if_dead(inner, "sync failed: " + report.error().message()));
    for (const auto &[file, error] : report->keep_failures)
        emit_readable(inner, "the file " + file + " could not be kept: " + error);
    note_room_failures(inner, report->room_failures);
    for (const auto &problem : report->ask_notes)
        emit_readable(inner, problem);
    // The waiting posts' files go up without the account lock held during their transfers.
    if (auto sent = send_waiting_uploads(account, lock, std::nullopt); !sent)
        return refuse(note_if_dead(inner, "sync failed: " + sent.error().message()));
    lock.unlock();

    const KeepPieces &p = steps.pieces;
    std::vector<std::pair<std::string, std::string>> kept;
    std::vector<std::string> answering, linked, taken_in;
    if (p.keep_new_files)
        kept = p.keep_new_files(app);
    if (p.ask_linked_history)
        linked = p.ask_linked_history(app);
    if (p.answer_asks)
        answering = p.answer_asks(app);
    if (p.fetch_answers)
        taken_in = p.fetch_answers(app);

    // `emit_readable` and `collect` need the account again. The client may have changed while it
    // was unlocked, so `inner.client` is looked at afresh for each text.
    lock.lock();
    for (const auto &[file, error] : kept)
        emit_readable(inner, "the file " + file + " could not be kept: " + error);
    // Problems are reported with the answers before the linked history, although the linked
    // history was asked for first.
    for (const auto *texts : {&answering, &linked, &taken_in})
        for (const auto &text : *texts)
            emit_readable(inner, text);
    std::vector<notify::Notification> notes;
    if (steps.notifications.collect)
        notes = steps.notifications.collect(app, inner);
    lock.unlock();
    if (steps.notifications.show)
        steps.notifications.show(app, notes);
    // Sent even when some pieces had problems, since those were only reported and did not stop the
    // sync.
    desktop::emit("changed", "null");
    return nullptr;
}

void bind_sync(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app,
               SyncSteps steps) {
    dispatcher.bind("sync", with_app(app, [steps = std::move(steps)](state::AppState &a,
                                                                     const dispatcher::Args &) {
                        return sync(a, steps);
                    }));
}

} // namespace commands
