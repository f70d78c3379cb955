#include "app/config/config.h"

#include "app/config/assets.h"
#include "desktop/paths.h"

#include <algorithm>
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

// What covers the point (u, v) of the icon, in units of its side: 0 nothing, 1 the rounded
// square in the program's orange, 2 the light letter "q" on it (a ring with a stem on its
// right that reaches below it), as the page's brand mark shows it.
int icon_cover(double u, double v) {
    constexpr double lo = 0.02, hi = 0.98, corner = 0.3;
    if (u < lo || u > hi || v < lo || v > hi)
        return 0;
    const double cx = std::clamp(u, lo + corner, hi - corner);
    const double cy = std::clamp(v, lo + corner, hi - corner);
    if ((u - cx) * (u - cx) + (v - cy) * (v - cy) > corner * corner)
        return 0;
    const double d = (u - 0.46) * (u - 0.46) + (v - 0.47) * (v - 0.47);
    if (d >= 0.105 * 0.105 && d <= 0.19 * 0.19)
        return 2;
    if (u >= 0.555 && u <= 0.65 && v >= 0.28 && v <= 0.81)
        return 2;
    return 1;
}

// The program's icon: the orange square with its "q", smoothed by 4 x 4 samples a pixel.
std::vector<std::uint8_t> window_icon() {
    const int n = Config::icon_size;
    constexpr int ss = 4;
    constexpr std::uint8_t orange[3] = {0xdc, 0x5d, 0x00};
    constexpr std::uint8_t light[3] = {0xfa, 0xfa, 0xfa};
    std::vector<std::uint8_t> px(static_cast<std::size_t>(n * n * 4), 0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int sum[3] = {0, 0, 0};
            int covered = 0;
            for (int j = 0; j < ss; ++j)
                for (int i = 0; i < ss; ++i) {
                    const int c = icon_cover((x + (i + 0.5) / ss) / n, (y + (j + 0.5) / ss) / n);
                    if (c == 0)
                        continue;
                    const std::uint8_t *colour = c == 1 ? orange : light;
                    for (int k = 0; k < 3; ++k)
                        sum[k] += colour[k];
                    ++covered;
                }
            if (covered == 0)
                continue;
            std::uint8_t *p = &px[static_cast<std::size_t>((y * n + x) * 4)];
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>((sum[k] + covered / 2) / covered);
            p[3] = static_cast<std::uint8_t>((255 * covered + ss * ss / 2) / (ss * ss));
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
