/*
 * Turns folder paths into text that can be compared and written into permission rules. Comparison
 * and rule building work on the normalised text alone, without asking the file system, so links
 * and ".." have to be resolved through canonical beforehand.
 */
#include "agent-run/src/paths/paths.h"

#include "agent-run/src/lib/text.h"

#include <algorithm>
#include <system_error>

namespace agent_run::paths {

std::string text(const std::filesystem::path &path) {
    return text::lossy(path.native());
}

std::string norm(const std::filesystem::path &path) {
    auto out = text(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

Result<std::filesystem::path> canonical(const std::filesystem::path &path) {
    std::error_code ec;
    auto found = std::filesystem::canonical(path, ec);
    if (ec)
        return std::unexpected(Error(text(path) + ": " + ec.message()));
    // Windows answers extended-length paths; a canonical path elsewhere never has the prefix.
    const std::string &native = found.native();
    constexpr std::string_view prefix = R"(\\?\)";
    if (native.starts_with(prefix)) {
        std::string_view rest = std::string_view(native).substr(prefix.size());
        if (rest.starts_with(R"(UNC\)"))
            return std::unexpected(
                Error(text(path) + ": folders on a network share are not supported"));
        return std::filesystem::path(std::string(rest));
    }
    return found;
}

bool is_inside(const std::filesystem::path &path, std::span<const spec::Folder> folders) {
    const std::string p = norm(path);
    for (const auto &folder : folders) {
        std::string f = norm(folder.path);
        if (p == f)
            return true;
        // The root folder "/" becomes empty here, so every path that starts with "/" then lies
        // inside it.
        while (!f.empty() && f.back() == '/')
            f.pop_back();
        // The byte after the folder's text must be a slash: for /a/b, the path /a/b/c is inside
        // but /a/bc is not.
        if (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/')
            return true;
    }
    return false;
}

Result<std::string> rule_path(const std::filesystem::path &path) {
    std::string t = norm(path);
    std::string rule;
    const auto letter = static_cast<unsigned char>(t.empty() ? 0 : t[0]);
    if (t.size() >= 2 && t[1] == ':' &&
        ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) {
        // Setting bit 0x20 lower-cases an ASCII letter, and the colon is dropped: C:/Work gives
        // //c/Work.
        rule = "//";
        rule += static_cast<char>(letter | 0x20);
        rule += t.substr(2);
    } else if (t.starts_with('/')) {
        rule = "/" + t;
    } else {
        return std::unexpected(Error(text(path) + ": not an absolute path"));
    }
    auto bad = rule.find_first_of("!#*?[]{}");
    if (bad != std::string::npos)
        return std::unexpected(
            Error(text(path) +
                  ": quendal cannot keep the run out of this folder's subfolders, because its path "
                  "contains '" +
                  rule[bad] + "'. Rename the folder, or allow its subfolders."));
    // For the root, the rule "//" is stripped to nothing here, which the next step turns into "/".
    while (!rule.empty() && rule.back() == '/')
        rule.pop_back();
    // The root folder itself: its deny rule then reads Read(//*/**/*).
    if (rule.empty())
        rule = "/";
    return rule;
}

} // namespace agent_run::paths
