// The suspicion check of incoming text: requests for secrets or commands, text posing as
// instructions to an agent, hidden text, long encoded blocks, web pictures whose address carries
// data and words mixing look-alike letters, as marks over the text.
#pragma once

#include "core/checks/checks.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace checks {

// The findings in `text` (valid UTF-8), sorted by (start, end) with repeated neighbours dropped;
// offsets are bytes of `text`. Pure and safe from any thread; never fails.
std::vector<Mark> incoming(std::string_view text);

// incoming over the parts joined with one line feed between neighbours; offsets refer to the
// joined text.
std::vector<Mark> incoming_parts(std::span<const std::string> parts);

// The text shown for a kind.
constexpr std::string_view explain(Suspicion kind) {
    return text(kind);
}

} // namespace checks
