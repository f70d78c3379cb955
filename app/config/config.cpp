#include "app/config/config.h"

#include "app/config/assets.h"
#include "desktop/paths.h"

#include <charconv>
#include <cmath>

namespace config {
namespace {

// The update signature key; its secret half signs the update archives and is not kept here.
#ifdef QUENDAL_UPDATE_KEY
// Test builds carry the public half of a key pair made when the build folder was configured.
constexpr std::string_view update_key = QUENDAL_UPDATE_KEY;
#else
constexpr std::string_view update_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkYzQkM2QkQ4RjIwQ0Q2NQpSV1JselNDUHZj"
    "WTcvMzlVWTl5WXUwOEhsUUZsV1hJRk1UZy9nMHR5TnhxTnFsVW9UcFFPaE43Zwo=";
#endif

// A filled circle in the program's blue with a light ring, on a clear background.
std::vector<std::uint8_t> window_icon() {
    const int n = Config::icon_size;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(n * n * 4), 0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
            double r = std::sqrt(dx * dx + dy * dy);
            std::uint8_t *p = &px[static_cast<std::size_t>((y * n + x) * 4)];
            if (r > 15.5)
                continue;
            bool ring = r > 8.5 && r < 11.0;
            p[0] = ring ? 0xf4 : 0x2f;
            p[1] = ring ? 0xf5 : 0x5b;
            p[2] = ring ? 0xf7 : 0xd6;
            p[3] = r > 14.5 ? 0x80 : 0xff;
        }
    return px;
}

} // namespace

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

std::expected<Config, std::string> build() {
    Config c;
    c.product = "quendal";
    auto version = parse_version(version_text);
    if (!version)
        return std::unexpected(version.error());
    c.version = *version;
    c.identifier = std::string(desktop::app_identifier);
    c.scheme = "quendal";
    c.content_security =
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
    c.assets = assets::files();
    c.script_sources = assets::script_hashes();
    // Of the framework's own commands the page may only subscribe to events and end a
    // subscription, from window "main" showing the embedded page.
    c.access = {{"plugin:event|listen", "main", true}, {"plugin:event|unlisten", "main", true}};
    c.updater.pubkey = std::string(update_key);
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    c.bundle.external_binaries = {"binaries/quendal-session"};
    c.package = {"quendal",
                 std::string(version_text),
                 {},
                 "The quendal desktop program: the shell around the messenger core and the "
                 "commands that its screens call.",
                 "quendal-app"};
    c.icon_rgba = window_icon();

    desktop::WindowConfig main;
    main.label = "main";
    main.create = false; // the shell makes it during set-up, with its navigation guard
    main.url = "index.html";
    main.title = "quendal";
    main.width = 1200;
    main.height = 800;
    main.min_width = 720;
    main.min_height = 480;
    main.developer_tools = false;
    c.windows.push_back(main);
    return c;
}

const desktop::WindowConfig *find_window(const Config &config, std::string_view label) {
    for (const desktop::WindowConfig &w : config.windows)
        if (w.label == label)
            return &w;
    return nullptr;
}

} // namespace config
