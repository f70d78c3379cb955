/*
 * Removes a room's kept files from disk and clears their marks in the store; failures are ignored,
 * so one file cannot stop the rest.
 */
#include "core/sync/kept_copies.h"

#include "core/files/keep.h"
#include "core/store/store.h"

#include <filesystem>
#include <system_error>

namespace net {

void discard_kept_files(store::Store &store, std::string_view room,
                        const std::vector<std::string> &refs) {
    for (const auto &ref : refs) {
        if (auto path = keep::kept_path(store, room, ref)) {
            std::error_code ec;
            std::filesystem::remove(*path, ec);
        }
        (void)store.clear_file_kept(room, ref);
    }
}

} // namespace net
