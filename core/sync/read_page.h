// One page of a room's log as the relay's "read" answers it, read strictly: a key with the
// wrong shape fails the whole page with Error::Protocol naming the key.
#pragma once

#include "core/net/error.h"
#include "core/records/json.h"
#include "core/records/removal_order.h"
#include "core/records/role_record.h"
#include "core/rooms/log_apply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace net {

namespace read_page_form {
// The relay no longer keeps the part of the log this device would read next.
struct Away {
    std::uint64_t missed_from = 0;
    std::uint64_t kept_from = 0;
    std::optional<std::uint64_t> kept_from_epoch;
    std::optional<std::vector<std::uint8_t>> kept_from_group; // never empty
    bool operator==(const Away &) const = default;
};

// Entries and the room's side lists. Absent side lists are empty; absent agentsReady and
// holders are none, which is not the same as empty.
struct Entries {
    std::vector<room_sync::Entry> entries;
    std::vector<std::string> rejoins;
    std::vector<role_record::SignedRecord> roles_chain;
    std::vector<std::string> removals;
    // The evidence the relay keeps with listed removals: (identity, signed order); entries that
    // do not read are left out.
    std::vector<std::pair<std::string, removal_order::Signed>> removal_orders;
    std::vector<std::string> stranded;
    std::optional<std::vector<std::string>> agents_ready;
    std::optional<role_record::Effective> holders;
    bool more = false;
};
} // namespace read_page_form

struct ReadPage : std::variant<read_page_form::Away, read_page_form::Entries> {
    using variant::variant;
    using Away = read_page_form::Away;
    using Entries = read_page_form::Entries;
};

// Role record texts already found readable, so that the chain a room sends with every page is
// not parsed again each time. It forgets everything once it holds `limit` texts.
class ReadableRecords {
public:
    static constexpr std::size_t limit = 4096;
    bool contains(const std::string &text) const { return texts_.contains(text); }
    void add(const std::string &text);

private:
    std::unordered_set<std::string> texts_;
};

// One log entry of a read answer; `room` is used in error texts only.
Result<room_sync::Entry> entry_from_value(std::string_view room, const ::json::Sorted &value);
// {"record": text, "sig": text}; else "a signed role record has no record" / "... no signature".
Result<role_record::SignedRecord> signed_record_from_value(const ::json::Sorted &value);
// The "ok" value of a read answer as a page. The chain's records found in `known` are taken as
// readable; those read here are added to it.
Result<ReadPage> read_page_from_answer(std::string_view room, const ::json::Sorted &answer,
                                       ReadableRecords *known = nullptr);

} // namespace net
