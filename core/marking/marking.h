// The marked block in which room messages are handed to an agent: every tag carries a fresh
// random suffix, message and attachment texts are defused so that nothing in them starts a tag,
// attribute values are escaped, and each message carries the suspicion check's findings.
#pragma once

#include <unicode/uversion.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace marking {

// One readable attachment of a message.
struct Attachment {
    std::string name;
    std::string text;
};

// One message handed to an agent; `selected` marks the one it is asked to answer.
struct RoomMessage {
    std::string author;
    std::string text;
    std::vector<Attachment> attachments;
    bool selected = false;
};

// Fills the bytes, or fails with a text.
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;
// The operating system's random source.
const RandomSource &system_random();

// The lead without its trailing white space, then the block of messages. Stops the program with
// "the system's random source failed; the marking needs it" when the random source fails.
std::string for_agent(std::string_view lead, const std::vector<RoomMessage> &messages,
                      const RandomSource &random = system_random());

// The text as an attribute value: hidden characters shown, "&", '"', "<" and ">" escaped, line
// feeds and carriage returns turned into spaces.
std::string attribute(std::string_view text);

// The text with the bracket of every tag-like piece turned into "‹", then hidden characters
// shown.
std::string defuse(std::string_view text);

// The compiled pattern of what starts a tag, shared by all threads.
const icu::RegexPattern &opener();

} // namespace marking
