// The page's files, embedded into the program when it is built.
#pragma once

#include "desktop/scheme.h"

#include <span>

namespace assets {

// Every embedded file, by its path under the page's root.
std::span<const desktop::Asset> files();

} // namespace assets
