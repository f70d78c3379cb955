// Types of the store's file keeping records: each file of each message with this device's
// keeping state. The methods are declared in core/store/store.h.
#pragma once

#include "core/records/message.h"

#include <cstdint>
#include <optional>
#include <string>

namespace store {

// Whether this device keeps a copy of a file (kept_at decides first), or the relay lost it.
struct KeepState {
    enum class Kind { None, Kept, Gone };
    Kind kind = Kind::None;
    std::int64_t kept_at = 0; // for Kept

    static KeepState kept(std::int64_t at) { return {Kind::Kept, at}; }
    static KeepState gone() { return {Kind::Gone, 0}; }
    bool operator==(const KeepState &) const = default;
};

// One file of one message with its keeping state.
struct FileKeeping {
    std::string room;
    std::string message_id;
    message::FileRef file;
    std::int64_t sent_at = 0;
    KeepState keeping;
    bool deleted = false;
    std::optional<std::string> keep_failed_reason;
    std::optional<std::int64_t> keep_next_at;
    std::uint32_t keep_fail_count = 0;
};

// The last failure to keep a file.
struct KeepFailure {
    std::string reason;
    std::uint32_t count = 0;
    bool operator==(const KeepFailure &) const = default;
};

// The text a failed indexing of a kept file leaves as its keep_failed_reason begins with this.
inline constexpr const char *kept_not_searchable =
    "kept, but its text could not be read for search";

} // namespace store
