// The steps of a sync pass (net::Client::sync_all) that other parts of the client carry out.
// A step left empty is the client's own.
#pragma once

#include "core/net/error.h"
#include "core/net/notice.h"
#include "core/sync/report.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

class Client;

struct PassSteps {
    // Whether the hourly key-reset check is due, and the check itself: the people whose
    // account-key change it recorded.
    std::function<bool(Client &)> key_reset_check_due;
    std::function<Result<std::vector<std::string>>(Client &)> check_key_resets;
    // Accepts a person's new account key again, for a take-back left unfinished.
    std::function<Result<void>(Client &, std::string_view person,
                               std::span<const std::uint8_t> new_key)>
        accept_key_change;
    // In place of the client's own: joins the room of a "welcome" notice; true when this device
    // joined it.
    std::function<Result<bool>(Client &, const Notice::Welcome &, SyncReport &)> join_with_welcome;
    // In place of the client's own: acts on a "rejoin" notice (the identity asks to be added to
    // the room again).
    std::function<Result<void>(Client &, std::string_view room, std::string_view identity,
                               SyncReport &)>
        join_rejoins;
    // In place of the client's own: plans the downloads of kept files, giving (file, error text)
    // per file whose keeping failed.
    std::function<std::vector<std::pair<std::string, std::string>>(Client &)> plan_keep_arrivals;
    // In place of the client's own: the ask and answer steps between this person's devices, each
    // giving its problems as sentences. plan_answers takes the "answered" notices out of the
    // queue, plan_ask_answers the "asked" ones.
    std::function<std::vector<std::string>(Client &)> plan_answers, ask_gaps,
        ask_linked_history_files, plan_ask_answers;
    // Sends the room names owed to devices taken back into rooms; problems become error notices.
    std::function<void(Client &)> send_owed_names;
};

} // namespace net
