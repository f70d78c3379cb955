// Which folder a Claude Code session works in, from the roots its client gave.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace folder {

// The session's folder: the first "file://" root (local host only, percent-decoded, valid
// UTF-8, an existing directory), or none when that root is unusable. When the roots are absent,
// empty or hold no file root, the current working directory (if it is an existing directory).
std::optional<std::filesystem::path> resolve(const std::optional<std::vector<std::string>> &roots);

} // namespace folder
