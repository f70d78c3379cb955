// Host lookups on threads of their own, so that a stalled resolver does not hold an open past its
// bound: the open stops waiting, the lookup ends when the resolver answers. Each lookup's thread
// is kept until it ends, and the program's exit joins those still running.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace net {

// Starts `lookup` on a thread of its own. Throws std::system_error as std::thread does.
void start_lookup(std::function<void()> lookup);

// Waits until every lookup started has ended, or until `bound` ran out: a lookup the resolver
// still holds then is left to end with the process. True when every lookup was joined.
bool join_lookups(std::optional<std::chrono::milliseconds> bound = std::nullopt);

} // namespace net
