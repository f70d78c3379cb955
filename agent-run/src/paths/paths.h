// Path rules of the agent runner: how folders are compared and written into the host's
// permission rules.
#pragma once

#include "agent-run/src/lib/error.h"
#include "agent-run/src/lib/spec.h"

#include <filesystem>
#include <span>
#include <string>

namespace agent_run::paths {

// The path as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string text(const std::filesystem::path &path);
// The path as text with every "\" replaced by "/".
std::string norm(const std::filesystem::path &path);
// The canonical absolute path (links, "." and ".." resolved through the file system); fails
// with "{path}: {system error}", or "{path}: folders on a network share are not supported".
Result<std::filesystem::path> canonical(const std::filesystem::path &path);
// Whether the path is one of the folders or lies inside one, compared as normalised text byte for
// byte; both sides are expected to be canonical.
bool is_inside(const std::filesystem::path &path, std::span<const spec::Folder> folders);
// The form of an absolute folder path that the host's permission rules take: "//" and the path
// without its leading "/" (a drive letter in lower case), no trailing "/"; the root folder gives
// "/". Fails with "{path}: not an absolute path", or when the path holds one of ! # * ? [ ] { }.
Result<std::string> rule_path(const std::filesystem::path &path);

} // namespace agent_run::paths
