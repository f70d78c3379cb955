// Where the application keeps its per-user data.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace desktop {

// The application identifier (a reverse-domain name), one build value shared with the session
// tool so that both find the same data folder.
inline constexpr std::string_view app_identifier = QUENDAL_APP_ID;

// The per-user data folder: $XDG_DATA_HOME when set and not empty, else $HOME/.local/share,
// joined with `identifier`. HOME must be set (an empty value is taken as it is); without it the
// folder is unknown and the error says why. Creates nothing.
std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier);

} // namespace desktop
