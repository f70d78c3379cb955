// The secret-file patterns: deny rules in the host's settings and the test that keeps secret
// files out of the instruction file.
#pragma once

#include <array>
#include <string_view>

namespace agent_run {

// Patterns over a whole file name (not a path): "*" stands for any run of characters, including
// none; every other character stands for itself.
inline constexpr std::array<std::string_view, 13> SECRET_GLOBS = {
    ".env*",     "*.pem",       "*.key",         "*.p12",  "*.pfx",  "id_rsa*", "id_dsa*",
    "id_ecdsa*", "id_ed25519*", "*credentials*", ".npmrc", ".netrc", ".pgpass",
};

// Whether the file name, with its ASCII letters in lower case, matches one of SECRET_GLOBS.
bool is_secret_name(std::string_view name);

} // namespace agent_run
