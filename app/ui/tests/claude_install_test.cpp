// The built program installs its session tool into the real Claude Code and removes it again,
// through the page's commands; its own folder holds the shipped plugin and quendal-session.
#include "app/ui/tests/page_suite.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;

// The line of `claude mcp list` for the plugin's server: "plugin:quendal:quendal: {command}",
// the command's (empty) arguments, then " - ✔ Connected".
bool lists_connected(const std::string &listing, const std::string &command) {
    // The space after the command makes the match end at the full path: a server started from
    // ".../quendal-session-old" does not pass for ".../quendal-session".
    const std::string start = "plugin:quendal:quendal: " + command + " ";
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(at, end - at);
        if (line.starts_with(start) && line.ends_with(" - \u2714 Connected"))
            return true;
        at = end + 1;
    }
    return false;
}
using nlohmann::json;

// A folder holding only a link `claude` to the pinned Claude Code, for the front of PATH.
const fs::path &claude_folder() {
    // Made on the first call and then shared, so the program under test and user_runs find the
    // same pinned binary first on PATH.
    static const fs::path folder = [] {
        const fs::path made = test_support::make_temp_dir("quendal-claude-bin");
        std::error_code ec;
        fs::create_symlink(fs::path(QUENDAL_SOURCE_DIR) / "third_party" / "node_modules" /
                               "@anthropic-ai" / "claude-code-linux-x64" / "claude",
                           made / "claude", ec);
        return made;
    }();
    return folder;
}

class ClaudeInstallPage : public page_harness::PageSuite<ClaudeInstallPage> {
public:
    static page_harness::Options options(std::string relay) {
        const char *path = std::getenv("PATH");
        // The link folder goes before the inherited PATH, so its `claude` wins over one already on
        // the machine. getenv gives null when PATH is unset, hence the fallback.
        return {.relay = std::move(relay),
                .env = {{"PATH", claude_folder().string() + ":" + (path ? path : "/usr/bin:/bin")},
                        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                        {"ANTHROPIC_API_KEY", ""}}};
    }
    static void TearDownTestSuite() {
        PageSuite::TearDownTestSuite();
        std::error_code ec;
        // Comes after the base's teardown, as the program has this folder on its PATH. remove_all
        // deletes the link itself without following it, so the pinned binary stays.
        fs::remove_all(claude_folder(), ec);
    }

protected:
    // `claude` run as the user would, with the program's home, in `folder`: its exit status and
    // both output streams.
    std::pair<int, std::string> user_runs(const std::string &args, const fs::path &folder) {
        // `env -i` drops the tester's own environment, and HOME is the program's, so this `claude`
        // sees what the page's command installed and not the tester's settings. `args` is left
        // unquoted so that the shell splits "mcp list" into two words.
        const std::string command = "cd '" + folder.string() + "' && env -i HOME='" +
                                    (app->root() / "home").string() + "' PATH='" +
                                    claude_folder().string() +
                                    ":/usr/bin:/bin' CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 "
                                    "claude " +
                                    args + " 2>&1";
        std::string out;
        FILE *p = ::popen(command.c_str(), "r");
        if (!p)
            return {-1, "popen failed"};
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        // The output is read to its end first, so the child cannot block on a full pipe while
        // pclose waits for it. pclose gives a wait status: 0 for success, but 256 for exit code 1.
        return {::pclose(p), out};
    }
};

// The steps build on each other in one home: install, look from outside, install again, remove,
// remove again. Their order cannot change.
TEST_F(ClaudeInstallPage, TheSessionToolIsInstalledConnectedAndRemoved) {
    const fs::path tool = fs::path(QUENDAL_APP_BINARY).parent_path() / "quendal-session";
    const fs::path copy = app->data_dir() / "claude-plugin";

    EXPECT_EQ(invoke("install_for_claude_code", json::object()),
              "Installed: Claude Code can now start the quendal session tool.");
    std::ifstream manifest(copy / ".claude-plugin" / "plugin.json");
    const json written = json::parse(manifest, nullptr, false);
    EXPECT_EQ(written["mcpServers"]["quendal"]["command"], tool.string());

    auto [listed_status, listed] = user_runs("plugin list", app->root());
    EXPECT_EQ(listed_status, 0) << listed;
    EXPECT_NE(listed.find("quendal@quendal"), std::string::npos) << listed;
    // A folder unrelated to the install shows that the server is registered for the user and not
    // just for one project folder.
    const fs::path elsewhere = app->root() / "elsewhere";
    fs::create_directories(elsewhere);
    auto [mcp_status, mcp] = user_runs("mcp list", elsewhere);
    EXPECT_EQ(mcp_status, 0) << mcp;
    EXPECT_TRUE(lists_connected(mcp, tool.string())) << mcp;

    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // second install. Its absence afterwards shows that the copy is replaced even when the plugin
    // is already installed.
    std::ofstream(copy / "planted") << "x";
    EXPECT_EQ(invoke("install_for_claude_code", json::object()),
              "Already installed: Claude Code has the quendal plugin.");
    EXPECT_FALSE(fs::exists(copy / "planted"));

    EXPECT_EQ(invoke("remove_from_claude_code", json::object()),
              "Removed: Claude Code no longer has the quendal plugin.");
    EXPECT_EQ(invoke("remove_from_claude_code", json::object()),
              "The quendal plugin was not installed in Claude Code.");
}

} // namespace
