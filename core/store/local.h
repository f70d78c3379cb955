// Types of the store's records of this device only: draft links, kept drafts and the model
// providers agents stated in rooms; the bounds of the page cache setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace store {

// The page cache in MiB of each of the store's connections (its own, which writes, and its
// readers), kept as the local setting "store.page_cache_mb" (a whole number). Without the setting
// the default applies: it holds what the message column's windows, the search and a sync pass's
// writes touch again, not a big room's whole history, so that the program does not grow with the
// history read. The engine's own default is 2 MB.
inline constexpr std::string_view page_cache_setting = "store.page_cache_mb";
inline constexpr std::int64_t page_cache_default_mb = 8;
inline constexpr std::int64_t page_cache_min_mb = 2;
inline constexpr std::int64_t page_cache_max_mb = 1024;

// What became of an agent's draft.
struct DraftPosted {
    std::string post;
    bool operator==(const DraftPosted &) const = default;
};
struct DraftDiscarded {
    bool operator==(const DraftDiscarded &) const = default;
};
using DraftLink = std::variant<DraftPosted, DraftDiscarded>;

// A draft text kept for later.
struct KeptDraft {
    std::string draft;
    std::string post;
    std::string body;
    bool edited = false;
    bool operator==(const KeptDraft &) const = default;
};

// The model provider an agent identity stated in a room.
struct StatedProvider {
    std::string identity;
    std::string provider;
    std::optional<std::string> model;
    bool outside = false;
    bool operator==(const StatedProvider &) const = default;
};

} // namespace store
