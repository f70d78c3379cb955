/*
 * Walks bytes one decoded character at a time, stepping by the size the decoder reports. Checking
 * and lossy conversion share one test that tells a real U+FFFD from a decoding failure.
 */
#include "agent-run/src/lib/text.h"

#include "core/records/utf8.h"

namespace agent_run::text {

namespace {

// Whether the character at `ch` is what the bytes say, not a stand-in for invalid bytes.
bool genuine(std::string_view bytes, const utf8::Char &ch) {
    // A U+FFFD that the text itself holds is the bytes EF BF BD and counts as valid.
    return ch.code != U'\uFFFD' || bytes.substr(ch.offset, ch.size) == "\xEF\xBF\xBD";
}

} // namespace

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto ch = utf8::at(bytes, i);
        if (!genuine(bytes, ch))
            return false;
        i += ch.size;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto ch = utf8::at(bytes, i);
        if (genuine(bytes, ch))
            out.append(bytes.substr(i, ch.size));
        else
            out.append("\xEF\xBF\xBD");
        i += ch.size;
    }
    return out;
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    // The end moves up after each character that is not white space: "a b  " stops at 3, and
    // all-blank text gives an empty view.
    for (std::size_t i = 0; i < text.size();) {
        auto ch = utf8::at(text, i);
        i += ch.size;
        if (!utf8::is_white_space(ch.code))
            end = i;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return utf8::trim(text);
}

} // namespace agent_run::text
