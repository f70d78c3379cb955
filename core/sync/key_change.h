// Accepting a person's new account key and learning of resets: the report of a take-back and
// the reading of a "keyResets" answer.
#pragma once

#include "core/net/error.h"
#include "core/records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace net {

// What a take-back did in one room.
struct RoomKeyChange {
    std::string room;
    std::vector<std::string> added;   // identities the change added
    std::vector<std::string> removed; // the person's devices it removed
    // Why the room is not fully up to date, or "already up to date".
    std::vector<std::string> notes;
    bool operator==(const RoomKeyChange &) const = default;
};

// The answer of accepting a person's key change.
struct AcceptReport {
    std::string person;
    // (device identity, or the person id for the account key, text)
    std::vector<std::pair<std::string, std::string>> problems;
    std::vector<RoomKeyChange> rooms; // in the order of the store's rooms
    bool operator==(const AcceptReport &) const = default;
};

// A "keyResets" answer: the people asked for who reset since "since", and the relay's time.
struct KeyResets {
    std::vector<std::string> people;
    std::int64_t at = 0;
};

// Reads the "ok" value of a "keyResets" reply strictly (Error::Protocol naming what is wrong).
Result<KeyResets> key_resets_answer(const ::json::Sorted &answer);
// The smallest of the times; none for none.
std::optional<std::int64_t> smallest_key_reset_at(const std::vector<std::int64_t> &times);

} // namespace net
