// Look-alike letters: the plain ASCII letter or digit a character is taken to imitate.
#pragma once

#include <optional>

namespace checks {

// The ASCII letter or digit that `c` imitates, or none: ASCII stands for itself (none), then the
// mathematical letters and digits, a fixed table of Greek, Cyrillic, Armenian and Latin
// look-alikes, the fullwidth forms, and otherwise confusable_fold through a process-wide cache.
// Safe from any thread.
std::optional<char32_t> look_alike(char32_t c);

// The slow path of look_alike: `c` in NFKC, when that is one character, then its confusable
// skeleton, when that is one ASCII letter or digit, alone or with marks.
std::optional<char32_t> confusable_fold(char32_t c);

} // namespace checks
