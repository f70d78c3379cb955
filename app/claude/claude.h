// Installing the session tool's plugin into Claude Code: finding the shipped plugin folder and
// quendal-session, the plugin copy in the data folder with the tool's absolute path in its
// manifest, running the `claude` program, and the texts the user is shown.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace claude {

// One candidate place of a shipped file, and where it is in a few words.
struct Place {
    std::filesystem::path path;
    std::string where; // e.g. "next to the app"
};

// How one run of the `claude` program went.
struct ClaudeResult {
    enum class Kind { NotFound, CouldNotStart, Ran };
    Kind kind = Kind::NotFound;
    std::string error;            // CouldNotStart: the system's text
    std::string output;           // Ran: standard output, then standard error (lossy UTF-8)
    std::optional<int> exit_code; // Ran: absent when a signal ended it
};

// The shipped plugin folder and session tool: (plugin folder, session tool), or the missing
// file's text. The development places and the Windows name are used only with their switches.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string>
find_bundled(const std::filesystem::path &resources, const std::filesystem::path &program,
             const std::filesystem::path &source_folder, const std::filesystem::path &build_output,
             bool development, bool windows_name);

// The candidate places of the plugin folder and of the session tool, in order.
std::vector<Place> plugin_places(const std::filesystem::path &resources,
                                 const std::filesystem::path &source_folder, bool development);
std::vector<Place> session_places(const std::filesystem::path &program,
                                  const std::filesystem::path &build_output, bool development,
                                  bool windows_name);

// The first place whose path passes `test`, or "{what} is missing; looked {places}. Reinstall
// quendal.".
std::expected<std::filesystem::path, std::string>
find_place(const std::vector<Place> &places, std::string_view what,
           bool (*test)(const std::filesystem::path &));

// Replaces `copy` with a copy of `plugin` and writes the session tool's absolute path into the
// copy's manifest; the refusal's text otherwise.
std::expected<void, std::string> prepare_plugin(const std::filesystem::path &plugin,
                                                const std::filesystem::path &copy,
                                                const std::filesystem::path &session_tool);

// Replaces `destination` with a copy of `source`, which may hold only plain files and folders.
// Whatever was copied before a failure stays.
std::expected<void, std::string> copy_dir(const std::filesystem::path &source,
                                          const std::filesystem::path &destination);

std::vector<std::string> marketplace_add_args(const std::filesystem::path &copy);
std::vector<std::string> install_args();
std::vector<std::string> uninstall_args();

// Runs `claude` from the search path's absolute folders with these arguments, this program's
// environment and folder, no input, its output captured; blocks until it ends.
ClaudeResult run(const std::vector<std::string> &args);

// The user's text after an installation step, and after the removal.
std::string install_words(const ClaudeResult &result);
std::string remove_words(const ClaudeResult &result);

// The output trimmed and cut to 300 characters, or "Claude Code failed without saying why".
std::string brief(std::string_view output);

// The last component of a path as text (invalid UTF-8 replaced), or "folder" without one.
std::string display_name(const std::filesystem::path &path);

} // namespace claude
