/*
 * Assembles the program's fixed settings into one Config and looks up window entries in it by
 * label. The version text is parsed into numbers first, and a parse failure is the only error
 * build returns. The result describes a single window, "main".
 */
#include "app/config.h"

#include "app/assets.h"
#include "desktop/paths.h"

#include <charconv>

namespace config {
namespace {

std::expected<Version, std::string> parse_version(std::string_view text) {
    Version v;
    unsigned *parts[] = {&v.major, &v.minor, &v.patch};
    const char *p = text.data();
    const char *end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc() || next == p)
            return std::unexpected("the version " + std::string(text) +
                                   " is not major.minor.patch");
        p = next;
        if (i < 2) {
            if (p == end || *p != '.')
                return std::unexpected("the version " + std::string(text) +
                                       " is not major.minor.patch");
            ++p;
        }
    }
    if (p != end)
        return std::unexpected("the version " + std::string(text) + " is not major.minor.patch");
    return v;
}

} // namespace

std::expected<Config, std::string> build() {
    Config c;
    c.product = "quendal";
    auto version = parse_version("0.1.0");
    if (!version)
        return std::unexpected(version.error());
    c.version = *version;
    c.identifier = std::string(desktop::app_identifier);
    c.scheme = "quendal";
    c.content_security =
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
    // This is a view, not a copy, so the embedded files must outlive the configuration.
    c.assets = assets::files();

    desktop::WindowConfig main;
    main.label = "main";
    main.create = false; // the shell makes it during set-up, with its navigation guard
    main.url = "index.html";
    main.title = "quendal";
    main.width = 1200;
    main.height = 800;
    main.min_width = 720;
    main.min_height = 480;
    c.windows.push_back(main);
    return c;
}

const desktop::WindowConfig *find_window(const Config &config, std::string_view label) {
    // With duplicate labels the first entry wins. The pointer refers into config.windows and is
    // valid only while that vector lives unchanged.
    for (const desktop::WindowConfig &w : config.windows)
        if (w.label == label)
            return &w;
    return nullptr;
}

} // namespace config
