// UTF-8 helpers of the agent runner: checking, lossy conversion and trimming.
#pragma once

#include <string>
#include <string_view>

namespace agent_run::text {

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The text without Unicode White_Space at its end.
std::string_view trim_end(std::string_view text);
// The text without Unicode White_Space at either end.
std::string_view trim(std::string_view text);

} // namespace agent_run::text
