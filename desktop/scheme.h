// The custom scheme that serves the page's embedded files to the web view.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace desktop {

// One embedded file. `path` has no leading slash ("index.html", "app/main.js"); `encoding` is
// empty or a Content-Encoding the bytes are stored in (for example "br"). The bytes are not
// copied: they must live as long as the program (static data).
struct Asset {
    std::string_view path;
    std::string_view mime;
    std::span<const std::uint8_t> bytes;
    std::string_view encoding;
};

struct SchemeConfig {
    std::string name = "quendal";  // served as <name>://localhost/<path>
    std::span<const Asset> assets; // handed in by the program; kept, not copied
    std::string content_security;  // Content-Security-Policy sent with every HTML file
};

// Registers the scheme on the web context: requests for <name>://localhost/<path> answer the
// asset at <path> ("/" gives "index.html"), anything else 404. Also marks the scheme secure and
// CORS-enabled and cancels every download the context starts. Main thread, once, before the
// first window; a second call fails.
bool serve(const SchemeConfig &config, std::string *error);

// The scheme name given to serve, empty before.
const std::string &scheme_name();

// The asset at `path` (no leading slash), or null.
const Asset *find_asset(std::span<const Asset> assets, std::string_view path);

// "<scheme>://localhost/<path>".
std::string page_url(std::string_view path);

// True when `uri` is on the page's one origin: scheme `scheme`, host "localhost" (case
// ignored), no user, no port.
bool on_origin(std::string_view uri, std::string_view scheme);

} // namespace desktop
