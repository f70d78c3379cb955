// Adding the session tool to Claude Code and taking it out again: the commands
// install_for_claude_code and remove_from_claude_code, each answering one text for the agents
// screen.
#pragma once

#include "app/claude/claude.h"
#include "app/common/dispatcher.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace state {
struct AppState;
}

namespace commands {

// The shipped plugin folder and session tool for this program: its resource folder (the folder
// "resources" beside the program) and its own path, the development places off. Fails with
// "the app's resource folder could not be found: {}", "the app's own program path could not be
// found: {}" or the missing file's text.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string>
bundled_paths_for();

// Runs `claude` with these arguments (the caller is a task, off the main thread).
std::expected<claude::ClaudeResult, std::string> run_claude(const std::vector<std::string> &args);

// The install with these shipped files: the plugin copy "claude-plugin" made in `data_dir`, then
// the marketplace added and the plugin installed; as install_for_claude_code without finding.
std::expected<std::string, std::string> install_plugin(const std::filesystem::path &plugin,
                                                       const std::filesystem::path &session_tool,
                                                       const std::filesystem::path &data_dir);

// The install: the shipped files found, the plugin copy "claude-plugin" made in `data_dir`, then
// the marketplace added and the plugin installed; the text of the first Claude Code step that
// did not succeed, or of the install step. Fails, before any Claude Code step, with the finding
// or copying refusal.
std::expected<std::string, std::string>
install_for_claude_code(const std::filesystem::path &data_dir);

// The removal's text; the plugin copy and the marketplace stay.
std::expected<std::string, std::string> remove_from_claude_code();

// Binds both commands.
void bind_claude_install(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app);

} // namespace commands
