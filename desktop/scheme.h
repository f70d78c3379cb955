// The custom scheme that serves the page's embedded files to the web view.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace desktop {

// One embedded file. `path` has no leading slash ("index.html", "app/main.js"); `encoding` is
// empty for plain bytes or "br" for bytes stored Brotli-compressed, which are decompressed when
// served. The bytes are not copied: they must live as long as the program (static data).
struct Asset {
    std::string_view path;
    std::string_view mime;
    std::span<const std::uint8_t> bytes;
    std::string_view encoding;
};

struct SchemeConfig {
    std::string name = "quendal";  // served as <name>://localhost/<path>
    std::span<const Asset> assets; // handed in by the program; kept, not copied
    std::string content_security;  // Content-Security-Policy of every HTML file, before scripts
    // Sources of the page's own scripts ("'sha256-...'"), added to the policy's script-src.
    std::span<const std::string_view> script_sources;
};

// Registers the scheme on the web context: requests for <name>://localhost/<path> answer the
// asset that resolve_asset finds for <path>, decompressed, with its MIME type; HTML files carry
// page_policy's header. Another host, or no asset at all, answers 404. Also marks the scheme
// secure and CORS-enabled and cancels every download the context starts. Main thread, once,
// before the first window; a second call fails.
bool serve(const SchemeConfig &config, std::string *error);

// The scheme name given to serve, empty before.
const std::string &scheme_name();

// The asset at `path` (no leading slash), or null.
const Asset *find_asset(std::span<const Asset> assets, std::string_view path);

// The asset served for `path` (no leading slash): the asset itself, else `path` with ".html"
// added, else `path` + "/index.html", else "index.html"; null only when there is no index.html.
const Asset *resolve_asset(std::span<const Asset> assets, std::string_view path);

// The asset's bytes as served (decompressed when stored as "br"); fails with a sentence when
// the stored bytes do not decode.
std::expected<std::string, std::string> asset_bytes(const Asset &asset);

// `policy` with 'self' and `scripts` added to its script-src list, which is made (at the end)
// when the policy has none.
std::string page_policy(std::string_view policy, std::span<const std::string_view> scripts);

// "<scheme>://localhost/<path>".
std::string page_url(std::string_view path);

// True when `uri` is on the page's one origin: scheme `scheme`, host "localhost" (case
// ignored), no user, no port.
bool on_origin(std::string_view uri, std::string_view scheme);

} // namespace desktop
