/*
 * Runs the `claude` command line to add or remove the plugin and answers the words to show. An
 * install finds the shipped files from the running program's own path, makes a copy of the plugin
 * in the data folder, adds the marketplace from that copy and then installs, in this order because
 * each step uses what the one before left. Errors travel as the unexpected value and become
 * refusals, while a `claude` run that ended badly is still answered as ordinary text.
 */
#include "app/commands/agents/claude_install.h"

#include "app/common/commands.h"
#include "app/state/state.h"

#include <system_error>

namespace commands {

namespace fs = std::filesystem;

std::expected<std::pair<fs::path, fs::path>, std::string> bundled_paths_for() {
    std::error_code ec;
    // On Linux this link names the running executable, so the result does not depend on the
    // working directory or on how the program was started.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected("the app's resource folder could not be found: " + ec.message());
    // A program at /opt/app/bin/tool gives /opt/app/bin/resources.
    const fs::path resources = program.parent_path() / "resources";
    // The development places are off: no workspace or build folder is passed.
    return claude::find_bundled(resources, program, fs::path(), fs::path(), false, false);
}

std::expected<claude::ClaudeResult, std::string> run_claude(const std::vector<std::string> &args) {
    return claude::run(args);
}

std::expected<std::string, std::string> install_for_claude_code(const fs::path &data_dir) {
    auto bundled = bundled_paths_for();
    if (!bundled)
        return std::unexpected(bundled.error());
    // The pair holds the plugin folder first and the session tool second; both are paths, so a
    // swap would still compile.
    return install_plugin(bundled->first, bundled->second, data_dir);
}

std::expected<std::string, std::string>
install_plugin(const fs::path &plugin, const fs::path &session_tool, const fs::path &data_dir) {
    const fs::path copy = data_dir / "claude-plugin";
    if (auto prepared = claude::prepare_plugin(plugin, copy, session_tool); !prepared)
        return std::unexpected(prepared.error());
    auto added = run_claude(claude::marketplace_add_args(copy));
    if (!added)
        return std::unexpected(added.error());
    // The exit code counts only for a run of kind Ran. With exit code 1 the add's own words are
    // the answer and the install is not tried; with 0 it goes on.
    if (added->kind != claude::ClaudeResult::Kind::Ran || added->exit_code != 0)
        return claude::install_words(*added);
    auto installed = run_claude(claude::install_args());
    if (!installed)
        return std::unexpected(installed.error());
    return claude::install_words(*installed);
}

std::expected<std::string, std::string> remove_from_claude_code() {
    auto removed = run_claude(claude::uninstall_args());
    if (!removed)
        return std::unexpected(removed.error());
    return claude::remove_words(*removed);
}

void bind_claude_install(dispatcher::Dispatcher &dispatcher,
                         const std::shared_ptr<state::AppState> &app) {
    dispatcher.bind("install_for_claude_code",
                    with_app(app, [](state::AppState &app, const dispatcher::Args &) {
                        // The plugin copy is placed in the profile folder.
                        auto text = install_for_claude_code(app.profile);
                        if (!text)
                            return refuse(text.error());
                        return dispatcher::Result(nlohmann::ordered_json(*text));
                    }));
    dispatcher.bind("remove_from_claude_code",
                    with_app(app, [](state::AppState &, const dispatcher::Args &) {
                        auto text = remove_from_claude_code();
                        if (!text)
                            return refuse(text.error());
                        return dispatcher::Result(nlohmann::ordered_json(*text));
                    }));
}

} // namespace commands
