// Invitations as the relay keeps them: the commands `invites`, `make_invite`,
// `send_invite_mail` and `take_back_invite`, each one relay request, and the e-mail rule.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// One invitation of the `invites` answer.
struct InviteRowView {
    std::string id;
    std::int64_t created = 0;
    std::optional<std::int64_t> expires;
    std::optional<std::int64_t> used_at;
    bool taken_back = false;
    bool operator==(const InviteRowView &) const = default;
};
// {"id","created","expires","usedAt","takenBack"}; "expires" and "usedAt" only when present.
nlohmann::ordered_json to_json(const InviteRowView &row);

// The `invites` answer: invitations left, the allowance per month, when more come, the rows.
struct InvitesView {
    std::uint32_t left = 0;
    std::uint32_t per_month = 0;
    std::optional<std::int64_t> next_at;
    std::vector<InviteRowView> invites;
    bool operator==(const InvitesView &) const = default;
};
// {"left","perMonth","nextAt","invites"}; "nextAt" only when present.
nlohmann::ordered_json to_json(const InvitesView &view);

// The `make_invite` answer: the new invitation's id, its join link as the relay gave it.
struct NewInviteView {
    std::string id;
    std::string link;
    std::optional<std::int64_t> expires;
    bool operator==(const NewInviteView &) const = default;
};
// {"id","link","expires"}; "expires" only when present.
nlohmann::ordered_json to_json(const NewInviteView &view);

// Whether the text, with Unicode white space trimmed from both ends, looks like an e-mail
// address: 1 to 254 characters, no white space, a name before its only "@", and a domain whose
// last "." has text on both sides.
bool valid_invite_email(std::string_view text);

// Each signs the relay client in when needed and holds the account lock across its request;
// failures read "{the command's sentence}: {the relay error}", or the sign-in's and
// client_mut's refusals unchanged.
// The invitations with the allowance; "your invitations could not be read: {}".
dispatcher::Result invites(state::Account &account);
// A new invitation's join link; "an invitation could not be made: {}".
dispatcher::Result make_invite(state::Account &account);
// Has the relay mail an invitation to the trimmed address; answers null. An address off the
// rule fails with "that email address does not look right" before the lock is taken; else
// "the invitation could not be sent: {}".
dispatcher::Result send_invite_mail(state::Account &account, std::string_view email);
// Withdraws the invitation `id`; answers null; "the invitation could not be taken back: {}".
dispatcher::Result take_back_invite(state::Account &account, std::string_view id);

void bind_invites(dispatcher::Dispatcher &dispatcher, const std::shared_ptr<state::AppState> &app);

} // namespace commands
