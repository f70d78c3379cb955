// The install and remove commands with the real Claude Code's plugin commands, in a home of the
// test's own; the shipped plugin and quendal-session are the build's, beside this program.
#include "app/commands/agents/claude_install.h"

#include "agent-run/testing/claude_host.h"
#include "agent-run/testing/environment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The line of `claude mcp list` for the plugin's server: "plugin:quendal:quendal: {command}",
// the command's (empty) arguments, then " - ✔ Connected".
bool lists_connected(const std::string &listing, const std::string &command) {
    // The space at the end closes the command, so a longer path that only begins with the same
    // text doesn't match.
    const std::string start = "plugin:quendal:quendal: " + command + " ";
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find('\n', at);
        // The last line may lack a newline; it then ends with the text.
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(at, end - at);
        // Both ends must be on one line, or another server's "Connected" could stand in for the
        // plugin's.
        if (line.starts_with(start) && line.ends_with(" - \u2714 Connected"))
            return true;
        at = end + 1;
    }
    return false;
}
using agent_testing::HostEnd;
using agent_testing::HostProcess;

std::string file_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    // A file that can't be opened gives an empty string, so a comparison fails instead of
    // throwing.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using agent_testing::Environment;

// Gives each test a temp folder with its own home and data folder, and points this process's
// environment there, so the install commands never touch the user's Claude Code. PATH starts
// without the pinned claude, and a test that needs it calls claude_on_path() first. user_runs()
// then asks Claude Code itself, with the same home, what the commands have done.
class ClaudeInstall : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "claude-install-XXXXXX");
        // mkdtemp writes the chosen name over the X's in the string, so `pattern` is the folder's
        // path only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        data_ = root_ / "data";
        fs::create_directories(home_);
        fs::create_directories(data_);
        env_.set("HOME", home_.string());
        env_.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
        // Unset, so that a key or server address from the environment of whoever runs the tests
        // has no effect on them.
        env_.set("ANTHROPIC_API_KEY", std::nullopt);
        env_.set("ANTHROPIC_BASE_URL", std::nullopt);
        // Only the system folders, so that a claude installed in the user's own folders isn't
        // found.
        env_.set("PATH", "/usr/bin:/bin");
        // The real path of this program, from which the shipped resources and the session tool
        // beside it are found.
        program_ = fs::read_symlink("/proc/self/exe");
    }
    void TearDown() override {
        // Goes first, because its folder was made under root_, which is removed next.
        on_path_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Puts the pinned claude at the front of PATH.
    void claude_on_path() {
        auto claude = agent_testing::find_claude();
        ASSERT_TRUE(claude) << claude.error();
        claude_ = *claude;
        on_path_ = std::make_unique<agent_testing::ClaudeOnPath>(*claude, root_);
        ASSERT_FALSE(on_path_->folder().empty()) << on_path_->failure();
        env_.set("PATH", on_path_->path_value("/usr/bin:/bin"));
    }

    // Runs claude as a user would, in `folder`; gives its output, both streams.
    std::pair<std::optional<int>, std::string> user_runs(const std::vector<std::string> &args,
                                                         const fs::path &folder) {
        const std::map<std::string, std::string> env{
            {"HOME", home_.string()},
            {"PATH", on_path_->path_value("/usr/bin:/bin")},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
        HostProcess host("claude", args, env, folder, "");
        EXPECT_TRUE(host.started()) << host.failure();
        HostEnd end = host.wait(std::chrono::seconds(120));
        std::string text;
        // The lines come without their ends; these are put back so that lists_connected can split
        // the text again.
        for (const auto &l : end.lines)
            text += l + "\n";
        // The exit code stays optional: a host that gave none doesn't equal 0, so the callers'
        // checks fail.
        return {end.exit_code, text + end.error_output};
    }

    fs::path root_, home_, data_, program_, claude_;
    Environment env_;
    std::unique_ptr<agent_testing::ClaudeOnPath> on_path_;
};

TEST_F(ClaudeInstall, TheShippedPluginIsInstalledListedConnectedAndRemoved) {
    // An assertion that fails inside the helper only returns from the helper; this wrapper makes
    // it end the test too.
    ASSERT_NO_FATAL_FAILURE(claude_on_path());
    const fs::path tool = program_.parent_path() / "quendal-session";
    ASSERT_TRUE(fs::is_regular_file(tool)) << tool;

    EXPECT_EQ(commands::install_for_claude_code(data_),
              "Installed: Claude Code can now start the quendal session tool.");
    // The copy's manifest names the shipped program by its absolute path.
    const std::string manifest =
        file_text(data_ / "claude-plugin" / ".claude-plugin" / "plugin.json");
    const auto shipped =
        nlohmann::json::parse(file_text(program_.parent_path() / "resources" / "session-plugin" /
                                        ".claude-plugin" / "plugin.json"));
    // Starts from the shipped manifest and changes the command alone, so the comparison also fails
    // if the install loses or alters any other entry.
    auto expected = shipped;
    expected["mcpServers"]["quendal"]["command"] = tool.string();
    EXPECT_EQ(manifest, expected.dump(2));

    auto [listed_code, listed] = user_runs({"plugin", "list"}, home_);
    EXPECT_EQ(listed_code, 0) << listed;
    EXPECT_NE(listed.find("quendal@quendal"), std::string::npos) << listed;
    // Listed from a folder that has nothing to do with the install, to show that the plugin
    // belongs to the user and not to one project folder.
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    auto [mcp_code, mcp] = user_runs({"mcp", "list"}, elsewhere);
    EXPECT_EQ(mcp_code, 0) << mcp;
    EXPECT_TRUE(lists_connected(mcp, tool.string())) << mcp;

    // Again: the copy is made afresh and Claude Code says it has the plugin.
    std::ofstream(data_ / "claude-plugin" / "planted") << "x";
    EXPECT_EQ(commands::install_for_claude_code(data_),
              "Already installed: Claude Code has the quendal plugin.");
    // The planted file is gone, so the old copy was removed first; writing over it would have left
    // the file there.
    EXPECT_FALSE(fs::exists(data_ / "claude-plugin" / "planted"));

    EXPECT_EQ(commands::remove_from_claude_code(),
              "Removed: Claude Code no longer has the quendal plugin.");
    // Claude Code refuses to remove what is not installed (exit 1, "not found in installed
    // plugins"): the user is told it was not there.
    EXPECT_EQ(commands::remove_from_claude_code(),
              "The quendal plugin was not installed in Claude Code.");
    // The copy stays.
    EXPECT_TRUE(fs::exists(data_ / "claude-plugin" / ".claude-plugin" / "plugin.json"));
}

TEST_F(ClaudeInstall, WithoutClaudeTheCopyIsMadeAndTheUserIsToldToInstallIt) {
    EXPECT_EQ(commands::install_for_claude_code(data_),
              "Claude Code not found on this computer. Install Claude Code, then try again.");
    // The copy is there although claude wasn't found, so it is made before claude is needed.
    EXPECT_TRUE(fs::exists(data_ / "claude-plugin" / ".claude-plugin" / "plugin.json"));
    EXPECT_EQ(commands::remove_from_claude_code(), "Claude Code not found on this computer.");
}

TEST_F(ClaudeInstall, RefusalsComeBeforeAnyClaudeCodeStep) {
    ASSERT_NO_FATAL_FAILURE(claude_on_path());

    const fs::path shipped = program_.parent_path() / "resources" / "session-plugin";
    const fs::path tool = program_.parent_path() / "quendal-session";
    // Changes a copy of the plugin, so the shipped files stay whole for the other cases. It runs
    // while the list of cases is built, before the first install.
    const auto plugin_with = [&](const std::string &name,
                                 const std::function<void(const fs::path &)> &change) {
        const fs::path plugin = root_ / name;
        fs::copy(shipped, plugin, fs::copy_options::recursive);
        change(plugin);
        return plugin;
    };
    const auto manifest = [](const fs::path &plugin) {
        return plugin / ".claude-plugin" / "plugin.json";
    };
    struct Case {
        std::string name;
        fs::path plugin, tool;
        // Runs inside the loop, after the last case's copy is removed. Planting the plain file any
        // earlier would have it deleted before its own case.
        std::function<void()> arrange;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"link inside",
         plugin_with(
             "linked",
             [](const fs::path &p) { fs::create_symlink("/etc/hostname", p / "hostname"); }),
         tool, [] {}, "the plugin holds something that is not a plain file (hostname)"},
        {"plain file at the copy", shipped, tool,
         [&] { std::ofstream(data_ / "claude-plugin") << "x"; },
         "the old plugin copy could not be removed (claude-plugin): Not a directory"},
        {"no command",
         plugin_with("no-command",
                     [&](const fs::path &p) {
                         // Replaces the whole manifest with one that is valid JSON and names the
                         // server, so that only the command is absent.
                         std::ofstream(manifest(p), std::ios::trunc)
                             << R"({"name":"quendal","mcpServers":{"quendal":{}}})";
                     }),
         tool, [] {},
         "the plugin's manifest has no mcpServers.quendal.command (plugin.json); it cannot start "
         "quendal-session"},
        {"no session tool", shipped, root_ / "quendal-session", [] {},
         "the quendal-session program is missing (quendal-session); reinstall quendal"},
    };
    for (const auto &c : cases) {
        std::error_code ec;
        // Each case starts without a copy, so one that an earlier case left can't change the
        // refusal.
        fs::remove_all(data_ / "claude-plugin", ec);
        c.arrange();
        // Equal only when the install failed with exactly this text; a success never equals an
        // unexpected value.
        EXPECT_EQ(commands::install_plugin(c.plugin, c.tool, data_), std::unexpected(c.refusal))
            << c.name;
    }
    // The shipped files missing: the finding's text.
    EXPECT_EQ(claude::find_bundled(root_ / "no-resources", program_, {}, {}, false, false),
              std::unexpected(std::string(
                  "the quendal plugin that ships with the app is missing; looked in the app's "
                  "resources (session-plugin). Reinstall quendal.")));
    // The resources are the real ones this time, so the search gets past the plugin and fails on
    // the program, which isn't beside the given app path.
    EXPECT_EQ(claude::find_bundled(program_.parent_path() / "resources", root_ / "bin" / "app", {},
                                   {}, false, false),
              std::unexpected(std::string(
                  "the quendal-session program that ships with the app is missing; looked next "
                  "to the app (quendal-session). Reinstall quendal.")));
    // Claude Code was never asked to add the copy.
    auto [code, markets] = user_runs({"plugin", "marketplace", "list"}, home_);
    // Exit code 0 shows that the output is a real list; the text of a failed command might lack
    // the name as well.
    EXPECT_EQ(code, 0) << markets;
    EXPECT_EQ(markets.find("quendal"), std::string::npos) << markets;
}

TEST_F(ClaudeInstall, ARefusedMarketplaceIsTheAnswerAndNothingIsInstalled) {
    ASSERT_NO_FATAL_FAILURE(claude_on_path());
    const fs::path plugin = root_ / "no-market";
    fs::copy(program_.parent_path() / "resources" / "session-plugin", plugin,
             fs::copy_options::recursive);
    // The plugin still passes the install's own checks without this file, so the refusal comes
    // from Claude Code.
    fs::remove(plugin / ".claude-plugin" / "marketplace.json");
    const auto answer =
        commands::install_plugin(plugin, program_.parent_path() / "quendal-session", data_);
    // A refusal by Claude Code comes back as a value with its exit code and words, while the
    // install's own checks answer with the error side.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->starts_with("Claude Code refused (1): ")) << *answer;
    EXPECT_NE(answer->find("marketplace"), std::string::npos) << *answer;
    auto [code, listed] = user_runs({"plugin", "list"}, home_);
    // Shows that the install stopped at the refused marketplace and left no plugin behind.
    EXPECT_EQ(listed.find("quendal@quendal"), std::string::npos) << listed;
}

} // namespace
