// Keeping this device's drafts for review in step with the relay: one pass reads the drafts
// pages from the account's cursor, finishes sends this device left unfinished, applies the
// changes to the drafts map and announces new drafts.
#pragma once

#include "app/common/host.h"
#include "app/common/notify.h"
#include "app/state/state.h"

#include <string_view>

namespace answering {

// One pass, as the answering pump runs it. Ends at once, leaving the refresh mark as it is,
// when the account is not connected or its client cannot be borrowed. A failed read emits
// "the drafts could not be read: {}" and changes nothing; otherwise the cursor moves, the
// changes apply in order, the drafts-read mark is set, "changed" is emitted, then each
// unreadable entry as an error, then one notification per new draft (none on the first read).
// A failure to finish kept words is the error "a draft whose answer was kept could not be
// finished: {}"; drafts given back return to the map unless it holds them.
void refresh_drafts(host::Host &app, state::AppState &state);

// True when this device sent the draft itself and its post is neither waiting nor sent (failed,
// missing, or unreadable): the owner can still send it again.
bool own_post_still_here(store::Store &store, std::string_view draft);

// "{agent}'s draft is ready in {room}" with the agent's name ("your agent" without a live
// record) and the room's ("this room" without one), from the store of the state's client.
notify::Notification draft_notification(state::Inner &inner, const drafts::Draft &draft);

} // namespace answering
