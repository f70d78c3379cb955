// The one place pictures are cleaned of their location and camera data before they are sent.
// Nothing is wired here by default: without a cleaner no picture counts as cleanable, so each
// one waits with its warning until the user sends it as a plain file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace state {

// A cleaned picture: its new bytes and its format's name ("JPEG", "PNG", "WebP" or "GIF").
struct CleanedPicture {
    std::vector<std::uint8_t> bytes;
    std::string format;
};

// Cleans a whole JPEG, PNG, GIF or WebP file, or gives the sentence why it could not.
using PictureCleaner =
    std::function<std::expected<CleanedPicture, std::string>(std::span<const std::uint8_t>)>;

} // namespace state
