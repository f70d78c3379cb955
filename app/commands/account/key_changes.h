// Other people's key changes and this person's own key code: the commands `key_changes`,
// `accept_key_change` and `key_code`, and the one-line summary of an accepted key change.
#pragma once

#include "app/common/dispatcher.h"
#include "app/state/state.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {
struct AcceptReport;
}

namespace commands {

// A room shared with the person of a key change.
struct SharedRoom {
    std::string id;
    std::string name; // room_label
    bool operator==(const SharedRoom &) const = default;
};
// {"id","name"} in that order.
nlohmann::ordered_json to_json(const SharedRoom &room);

// One waiting key change, or one accepted whose take-back has not finished.
struct KeyChangeNotice {
    std::string nickname;            // pinned, else "unknown person"
    std::optional<std::string> name; // the display name in the first shared room that has one
    std::string code;                // the new key's key code
    std::string new_key;             // lower-case hexadecimal
    std::vector<SharedRoom> rooms;   // in the store's room order
    bool unfinished = false;
    bool operator==(const KeyChangeNotice &) const = default;
};
// {"nickname","name","code","newKey","rooms","unfinished"} in that order, "name" only when
// present.
nlohmann::ordered_json to_json(const KeyChangeNotice &notice);

// The notices of the store: the waiting changes, then the unfinished take-backs, each by person.
// Each room's members are read once, whatever the number of changes; the rooms are not read at
// all when there is no change.
std::expected<std::vector<KeyChangeNotice>, std::string> key_change_notices(store::Store &store);

// The one-line summary of an accepted key change: a sentence per room of the report, then one
// for the devices that did not check out, joined by "; "; "nothing to change for {}" without
// any. Made readable.
std::expected<std::string, std::string> accept_summary(store::Store &store,
                                                       const net::AcceptReport &report);

// The command `key_changes`: the notices. Reads only; no sign-in.
dispatcher::Result key_changes(state::Account &account);

// The command `accept_key_change`: the key (trimmed, hexadecimal in either case) is checked
// before locking ("the new key is not hex"); the waiting change with that new key is accepted
// through the relay client and the summary answered. Emits "changed" after the summary.
dispatcher::Result accept_key_change(state::Account &account, std::string_view new_key_hex);

// The command `key_code`: this account's own key code, read from the store; "your key code
// could not be read: {}".
dispatcher::Result key_code(state::Account &account);

void bind_key_changes(dispatcher::Dispatcher &dispatcher,
                      const std::shared_ptr<state::AppState> &app);

} // namespace commands
