/*
 * Builds the data folder's path from the environment without touching the disk; HOME must be set
 * even when XDG_DATA_HOME supplies the base.
 */
#include "desktop/paths.h"

#include <cstdlib>

namespace desktop {

std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier) {
    const char *home = std::getenv("HOME");
    if (!home)
        return std::unexpected(std::string("HOME is not set"));
    const char *xdg = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base =
        xdg && *xdg ? std::filesystem::path(xdg) : std::filesystem::path(home) / ".local/share";
    return base / std::filesystem::path(std::string(identifier));
}

} // namespace desktop
