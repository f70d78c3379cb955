// Creating rooms and posting into them: the commands `create_room` and `post`, and turning the
// page's mention handles into a message's mentions.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"
#include "core/records/message.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// One mention per handle, in order, repeats kept. A handle starting with exactly "agent:" names
// an agent of the room by its id, this account's own or another person's; the mention carries
// the person whose agent it is: this account when it has an agent of that id in the room, else
// the one person who has ("that agent's handle is not valid", "that agent is not in this room",
// "more than one agent of this room has that id"); any other handle is a member's nickname
// (member_person's texts).
// Reads the store only; an empty list reads nothing.
std::expected<std::vector<message::Mention>, std::string>
mention_persons(store::Store &store, std::string_view room,
                const std::vector<std::string> &handles);

// Posts the text as given (not trimmed) with one mention per handle: takes the relay client,
// resolves the handles, queues the post and, when signed in, syncs the room. When not signed in
// (nothing waits for a sign-in) or the relay does not answer, the post stays queued, shows as
// waiting and goes out with a later sync; that is no failure. The caller holds the account lock;
// emits nothing. The failure is the sentence the page shows.
std::expected<void, std::string> post_as_given(state::Inner &inner, std::string_view room,
                                               const std::string &text,
                                               const std::vector<std::string> &handles);

// The command bodies; each locks the account itself and emits "changed" after success.
dispatcher::Result create_room(state::Account &account, std::string_view name);
dispatcher::Result post(state::Account &account, std::string_view room, const std::string &text,
                        const std::vector<std::string> &handles);

void bind_create_post(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app);

} // namespace commands
