// Types of the store's records of this device only: draft links, kept drafts and the model
// providers agents stated in rooms.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace store {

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
