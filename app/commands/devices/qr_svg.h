// Drawing a link code as a QR picture in SVG.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace commands {

// The text as a QR code at error-correction level M (the encoder picks version and mode),
// drawn black on white with a quiet zone of 4 modules; each module is a square of
// ceil(240 / (modules per side + 8)) pixels (at least 1), so the picture is at least 240 pixels
// wide. A text that fits no version gives "the link code could not be drawn as a QR code: {}".
std::expected<std::string, std::string> qr_svg(std::string_view text);

} // namespace commands
