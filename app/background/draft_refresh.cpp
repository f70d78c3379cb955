/*
 * Runs one refresh of the drafts awaiting review and words the notification for a new one.
 * refresh_drafts borrows the relay client, talks to the relay without holding the account's lock,
 * and hands the client back before it touches the drafts map under the lock again.
 * own_post_still_here decides whether a draft the relay reports as gone stays in the map, and
 * draft_notification names the agent and the room. Errors, events and notifications go out after
 * the lock is released.
 */
#include "app/background/draft_refresh.h"

#include "app/background/notification_step.h"
#include "app/common/agents.h"
#include "app/common/client_lending.h"
#include "app/common/commands.h"
#include "app/common/ui_error.h"
#include "desktop/bridge.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace answering {

namespace {

// The text made readable with the store of the state's client, when it holds one.
std::string draft_refresh_readable(state::Inner &inner, const std::string &text) {
    return inner.client ? commands::readable(inner.client->store(), text) : text;
}

} // namespace

bool own_post_still_here(store::Store &store, std::string_view draft) {
    auto own = store.own_draft_post(draft);
    if (!own || !*own)
        return false;
    // A failed read of the delivery keeps the draft, while a failed lookup of the post above lets
    // it go.
    auto delivery = store.delivery(**own);
    if (!delivery)
        return true;
    return !(*delivery && (**delivery == "waiting" || **delivery == "sent"));
}

notify::Notification draft_notification(state::Inner &inner, const drafts::Draft &draft) {
    std::string agent = "your agent";
    std::string room = "this room";
    if (inner.client) {
        store::Store &store = inner.client->store();
        if (auto record = agents::agent_from_store(store, draft.agent);
            record && *record && !(*record)->deleted)
            agent = (*record)->name;
        if (auto name = store.room_name(draft.room); name && *name)
            room = **name;
    }
    return notify::draft_notification(agent, room);
}

void refresh_drafts(host::Host &app, state::AppState &state) {
    state::Account &account = *state.account;
    bool first_read = false;
    std::uint64_t cursor = 0;
    {
        std::lock_guard lock(account.mutex);
        if (!account.inner.connected)
            return;
        first_read = !account.inner.drafts_read;
        cursor = account.inner.drafts_cursor;
    }
    auto client = take_client(account);
    if (!client)
        return;
    {
        std::lock_guard lock(account.mutex);
        // Cleared before the read, so that a mark set while the relay is being read survives this
        // pass.
        account.inner.drafts_due = false;
    }

    auto read = client->drafts_since(cursor);
    auto finished = client->finish_kept_drafts();
    const bool dead = client->is_dead();
    // Handed back before any error is worded, as draft_refresh_readable needs a client in place to
    // read its store. A dead one goes back too, and the account is then marked as not connected.
    put_client(account, std::move(*client));
    if (dead) {
        std::lock_guard lock(account.mutex);
        account.inner.connected = false;
    }

    if (!finished) {
        std::string text;
        {
            std::lock_guard lock(account.mutex);
            text = draft_refresh_readable(account.inner,
                                          "a draft whose answer was kept could not be finished: " +
                                              finished.error().message());
        }
        ui_error::emit_error(text);
    } else if (!finished->empty()) {
        // Done even when the read failed, and before the changes are applied: a draft given back
        // here is already in the map when its change is handled, so it is not announced as new.
        std::lock_guard lock(account.mutex);
        for (auto &draft : *finished) {
            const std::string id = draft.id;
            account.inner.drafts_for_review.try_emplace(id, std::move(draft));
        }
    }

    if (!read) {
        std::string text;
        {
            std::lock_guard lock(account.mutex);
            text = draft_refresh_readable(account.inner, "the drafts could not be read: " +
                                                             read.error().message());
        }
        ui_error::emit_error(text);
        return;
    }

    std::vector<notify::Notification> notes;
    {
        std::lock_guard lock(account.mutex);
        state::Inner &inner = account.inner;
        inner.drafts_cursor = read->cursor;
        for (auto &change : read->changes) {
            if (!change.draft) {
                // A change without a draft means it is gone from the relay. It leaves the map
                // unless the store shows that the owner can still send it again.
                if (!(inner.client && own_post_still_here(inner.client->store(), change.id)))
                    inner.drafts_for_review.erase(change.id);
                continue;
            }
            // Tested before the insert below, which would make any draft look known.
            if (!first_read && !inner.drafts_for_review.contains(change.id))
                notes.push_back(draft_notification(inner, *change.draft));
            inner.drafts_for_review.insert_or_assign(change.id, std::move(*change.draft));
        }
        inner.drafts_read = true;
    }
    desktop::emit("changed", "null");
    for (const auto &problem : read->problems)
        ui_error::emit_error(problem);
    if (!notes.empty())
        commands::show_notifications(app, notes);
}

} // namespace answering
