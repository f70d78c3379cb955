// Removing this device's kept copies of a room's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace store {
class Store;
}

namespace net {

// For each reference in order: removes the kept copy's file and clears its kept mark. A bad
// path, a failed removal or a failed clear is passed over; a missing copy still loses its mark.
void discard_kept_files(store::Store &store, std::string_view room,
                        const std::vector<std::string> &refs);

} // namespace net
