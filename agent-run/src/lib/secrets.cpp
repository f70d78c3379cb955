#include "agent-run/src/lib/secrets.h"

#include <string>

namespace agent_run {

namespace {

// Whether the pattern matches the whole name, byte by byte. On a mismatch after a "*", the star
// takes one more byte and the rest of the pattern is tried again from there; a later star makes
// every earlier choice final, so the search never goes back further than the last star.
bool matches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool is_secret_name(std::string_view name) {
    std::string lower(name);
    for (auto &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (auto pattern : SECRET_GLOBS)
        if (matches(pattern, lower))
            return true;
    return false;
}

} // namespace agent_run
