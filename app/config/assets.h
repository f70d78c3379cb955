// The page's files, embedded into the program when it is built.
#pragma once

#include "desktop/scheme.h"

#include <span>
#include <string_view>

namespace assets {

// Every embedded file, by its path under the page's root, stored Brotli-compressed.
std::span<const desktop::Asset> files();

// The SHA-256 of every script file, as policy sources ("'sha256-<base64>'"), computed when the
// program was built.
std::span<const std::string_view> script_hashes();

} // namespace assets
