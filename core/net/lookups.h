// Host lookups on threads of their own, so that a stalled resolver does not hold an open past its
// bound: the open stops waiting, the lookup ends when the resolver answers. Each lookup's thread
// is kept until it ends, and the program's exit joins those still running.
#pragma once

#include <functional>

namespace net {

// Starts `lookup` on a thread of its own. Throws std::system_error as std::thread does.
void start_lookup(std::function<void()> lookup);

// Waits until every lookup started has ended.
void join_lookups();

} // namespace net
