// The suspicion check of incoming text: requests for secrets or commands, text posing as
// instructions to an agent, hidden text, long encoded blocks, web pictures whose address carries
// data and words mixing look-alike letters, as marks over the text.
#pragma once

#include "core/checks/checks.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace checks {

// The most bytes of text the check searches. A longer text is not searched at all: it gets one
// HiddenText mark over the whole text, so that it counts as suspicious (the check fails closed
// rather than spend unbounded time on a planted text). Every rule costs one pass over the text,
// so a text at the limit is checked in a bounded time.
inline constexpr std::size_t incoming_limit = 4 << 20;

// The findings in `text` (valid UTF-8), sorted by (start, end) with repeated neighbours dropped;
// offsets are bytes of `text`. Pure and safe from any thread; never fails.
std::vector<Mark> incoming(std::string_view text);

// incoming over the parts joined with one line feed between neighbours; offsets refer to the
// joined text.
std::vector<Mark> incoming_parts(std::span<const std::string> parts);

// The distinct kinds of a check's findings, in the order of their first marks.
struct Kinds {
    std::array<Suspicion, 7> order{};
    std::uint8_t count = 0;
    bool empty() const { return count == 0; }
    std::span<const Suspicion> list() const { return {order.data(), count}; }
    bool operator==(const Kinds &) const = default;
};

// The kinds incoming_parts finds in `parts`. What was found for one joined text is kept for the
// process (by its SHA-256, the most recent 16384 texts), so the identities of this device and
// the steps that ask about the same message (applying it in sync, automatic starts, the work
// plan and the marking for an agent) search it once and read the kept answer after that. Safe
// from any thread.
Kinds incoming_kinds(std::span<const std::string> parts);

// How many texts incoming_kinds has searched in this process, as opposed to read back.
std::uint64_t incoming_kinds_searched();

// The text shown for a kind.
constexpr std::string_view explain(Suspicion kind) {
    return text(kind);
}

} // namespace checks
