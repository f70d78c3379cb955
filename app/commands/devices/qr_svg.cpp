/*
 * Turns a text into one SVG string: the encoder yields a grid of modules, and each dark one
 * becomes a small closed square in a single black path over a white background. Encoding is the
 * only step that returns an error.
 */
#include "app/commands/devices/qr_svg.h"

#include <qrcodegen.hpp>

#include <algorithm>
#include <exception>
#include <optional>

namespace commands {

std::expected<std::string, std::string> qr_svg(std::string_view text) {
    // The encoder takes a C string, and a string_view need not end in a null byte, so the text is
    // copied first.
    const std::string copy(text);
    std::optional<qrcodegen::QrCode> code;
    try {
        code.emplace(qrcodegen::QrCode::encodeText(copy.c_str(), qrcodegen::QrCode::Ecc::MEDIUM));
    } catch (const std::exception &e) {
        return std::unexpected(std::string("the link code could not be drawn as a QR code: ") +
                               e.what());
    }
    constexpr int quiet = 4;
    constexpr int least = 240;
    const int modules = code->getSize();
    const int side = modules + 2 * quiet;
    // Integer division rounded up: 25 modules give side 33, (240 + 32) / 33 = 8 pixels, and a
    // picture 264 pixels wide.
    const int px = std::max(1, (least + side - 1) / side);
    const std::string width = std::to_string(side * px);

    std::string svg = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                      "\n"
                      R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" +
                      width + R"(" height=")" + width + R"(" viewBox="0 0 )" + width + " " + width +
                      R"(" shape-rendering="crispEdges">)";
    svg += R"(<rect x="0" y="0" width=")" + width + R"(" height=")" + width + R"(" fill="#fff"/>)";
    svg += R"(<path fill="#000" d=")";
    const std::string step = std::to_string(px);
    // Adding quiet before scaling leaves the white margin; at 8 pixels, module (0, 0) becomes
    // "M32,32h8v8h-8z".
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (code->getModule(x, y))
                svg += "M" + std::to_string((x + quiet) * px) + "," +
                       std::to_string((y + quiet) * px) + "h" + step + "v" + step + "h-" + step +
                       "z";
    svg += R"("/></svg>)";
    svg += "\n";
    return svg;
}

} // namespace commands
