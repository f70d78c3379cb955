/*
 * Reads the system clock and parses bounded decimal numbers.
 */
#include "relay/src/server_state.h"

#include "core/records/quoted.h"

#include <charconv>
#include <chrono>

namespace relay {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::expected<unsigned, std::string> parse_unsigned(std::string_view text, unsigned max) {
    unsigned v = 0;
    // from_chars stops at the first non-digit, so for "80x" `end` falls short and the text is
    // refused. A sign or a leading space fails too.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > max)
        return std::unexpected("not a number up to " + std::to_string(max) + ": " +
                               quoted::quote(text));
    return v;
}

} // namespace relay
