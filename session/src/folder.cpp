#include "session/src/folder.h"

#include <cctype>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "session/src/lines.h"

namespace folder {

namespace fs = std::filesystem;

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_folder(const fs::path &path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Ignores case, so "LOCALHOST" passes. The casts matter: std::tolower is undefined for a negative
// char.
bool equal_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<fs::path> from_file_root(std::string_view uri) {
    std::string_view rest = uri.substr(std::string_view("file://").size());
    const std::size_t slash = rest.find('/');
    std::string_view path = rest;
    if (slash != std::string_view::npos) {
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !equal_ascii_case(host, "localhost"))
            return std::nullopt;
        path = rest.substr(slash);
    }
    // Cutting comes before decoding, so an escaped mark stays in the name: "/a%23b#x" becomes
    // "/a%23b", then "/a#b".
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty())
        return std::nullopt;
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded.push_back(path[i]);
            continue;
        }
        // Both digits must exist: "%4" at the end is refused.
        if (i + 2 >= path.size())
            return std::nullopt;
        const int high = hex_digit(path[i + 1]);
        const int low = hex_digit(path[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // A NUL byte would cut the path short where the system reads it.
    if (!lines::valid_utf8(decoded) || decoded.front() != '/' ||
        decoded.find('\0') != std::string::npos || !is_folder(decoded))
        return std::nullopt;
    return fs::path(decoded);
}

std::optional<fs::path> working_directory() {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec || !is_folder(here))
        return std::nullopt;
    return here;
}

} // namespace

std::optional<fs::path> resolve(const std::optional<std::vector<std::string>> &roots) {
    if (roots)
        for (const std::string &uri : *roots)
            if (uri.starts_with("file://"))
                return from_file_root(uri);
    return working_directory();
}

} // namespace folder
