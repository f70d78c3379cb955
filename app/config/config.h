// The built-in application configuration: product settings, the window entries, the page's
// security settings and its embedded files. Built once at start-up, read-only afterwards.
#pragma once

#include "desktop/bridge.h"
#include "desktop/scheme.h"
#include "desktop/window.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The program's version number.
inline constexpr std::string_view version_text = "0.1.0";

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
};

// The updater's settings. The shell gives the updater its address at run time.
struct Updater {
    std::vector<std::string> endpoints; // none built in
    std::string pubkey; // base64 text of a minisign public key file (comment line, key line)
};

// What the installable package holds besides the program.
struct Bundle {
    std::vector<std::string> icons;             // beside the configuration, in "icons"
    std::vector<std::string> external_binaries; // installed next to the program, name only
};

struct Package {
    std::string name;
    std::string version;
    std::vector<std::string> authors;
    std::string description;
    std::string program;
};

struct Config {
    std::string product;
    Version version;
    std::string identifier; // names the per-user data folder
    std::vector<desktop::WindowConfig> windows;
    std::string content_security; // the HTML files' policy; the scheme adds the scripts' hashes
    std::string scheme;           // the page is served as <scheme>://localhost/
    std::span<const desktop::Asset> assets;
    std::span<const std::string_view> script_sources; // "'sha256-...'" of every script asset
    std::vector<desktop::AccessRule> access;          // the framework commands the page may call
    Updater updater;
    Bundle bundle;
    Package package;
    // The default window icon: 32 x 32 pixels, 8-bit RGBA, rows from top to bottom.
    std::vector<std::uint8_t> icon_rgba;
    static constexpr int icon_size = 32;
};

// Builds the configuration; fails only when a fixed text in it does not parse.
std::expected<Config, std::string> build();

// "major.minor.patch" of whole numbers, nothing around them; fails with a sentence.
std::expected<Version, std::string> parse_version(std::string_view text);

// The window entry labelled `label`, or null.
const desktop::WindowConfig *find_window(const Config &config, std::string_view label);

} // namespace config
