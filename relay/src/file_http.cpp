/*
 * Parses the parts of a file request that do not depend on the kind of stream: the path into a
 * storage key and an id, and the first byte of a range. Both parsers accept one exact shape and
 * give none for anything else, which leaves it to the caller to choose between a refusal and a
 * fallback.
 */
#include "relay/src/file_http_stream.h"

#include <charconv>
#include <chrono>

namespace relay::file_http {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// "%41" becomes "A"; an escape that is cut short or not hexadecimal fails the whole string. A plus
// sign stays a plus sign.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        unsigned v = 0;
        if (i + 2 >= s.size())
            return std::nullopt;
        auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
        if (ec != std::errc() || end != s.data() + i + 3)
            return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

} // namespace

// The room and ref of "/files/{room}/{ref}", decoded; for "/blobs/{person}/{blob}" the
// person's blob row key and the blob id. None for any other shape.
std::optional<std::pair<std::string, std::string>> file_segments(std::string_view target) {
    const bool blob = target.starts_with("/blobs/");
    if ((!blob && !target.starts_with("/files/")) ||
        target.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    auto rest = target.substr(7); // both prefixes are 7 bytes
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
        return std::nullopt;
    // Split first and decoded after, so an escaped slash stays inside its segment:
    // "/files/a%2Fb/c" gives the room "a/b" and the ref "c".
    auto room = percent_decode(rest.substr(0, slash));
    auto ref = percent_decode(rest.substr(slash + 1));
    if (!room || !ref || room->empty() || ref->empty())
        return std::nullopt;
    if (blob)
        return std::pair{FileStore::blob_owner(*room), std::move(*ref)};
    return std::pair{std::move(*room), std::move(*ref)};
}

// For "bytes=100-" the 3 characters after the prefix give 100. "bytes=0-99", "bytes=-5" and a
// number too large for 64 bits give none.
std::optional<std::uint64_t> range_start(std::string_view range) {
    if (!range.starts_with("bytes=") || !range.ends_with("-"))
        return std::nullopt;
    auto digits = range.substr(6, range.size() - 7);
    std::uint64_t k = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return k;
}

} // namespace relay::file_http

namespace relay {

bool is_file_target(std::string_view target) {
    return target.starts_with("/files/") || target.starts_with("/blobs/");
}

} // namespace relay
