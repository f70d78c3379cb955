// The built-in application configuration: product settings, the window entries, the page's
// security settings and its embedded files. Built once at start-up, read-only afterwards.
#pragma once

#include "desktop/scheme.h"
#include "desktop/window.h"

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace config {

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
};

struct Config {
    std::string product;
    Version version;
    std::string identifier; // names the per-user data folder
    std::vector<desktop::WindowConfig> windows;
    std::string content_security; // sent with every HTML file of the page
    std::string scheme;           // the page is served as <scheme>://localhost/
    std::span<const desktop::Asset> assets;
};

// Builds the configuration; fails only when a fixed text in it does not parse.
std::expected<Config, std::string> build();

// The window entry labelled `label`, or null.
const desktop::WindowConfig *find_window(const Config &config, std::string_view label);

} // namespace config
