// Finding the shipped plugin and session tool, the plugin copy and its manifest, running
// `claude`, and the texts the user is shown.
#include "app/claude/claude.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using claude::ClaudeResult;

// A scratch folder that lives as long as the object: the constructor makes it and the destructor
// deletes it with everything inside. Tests share it by handing out path(), which stays empty when
// the folder could not be made.
class Folder {
public:
    Folder() {
        // mkdtemp overwrites the six X characters in place with a unique ending, so it needs a
        // writable string rather than a literal.
        std::string pattern = (fs::temp_directory_path() / "claude-XXXXXX");
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~Folder() {
        // The error_code form keeps a failed cleanup from throwing out of a destructor, which
        // would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Creates missing parent folders first and replaces an existing file's content, so a test can call
// it again on the same path to change a file.
void write(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the next line looks at them.
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unit is a string and not a char, because characters such as "é" take more than one byte in
// UTF-8.
std::string repeat(const std::string &unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// The limit of 300 counts characters, not bytes, and the cases sit right at, just above and across
// that edge.
TEST(ClaudeTexts, BriefTrimsAndCutsToThreeHundredCharacters) {
    EXPECT_EQ(claude::brief(""), "Claude Code failed without saying why");
    // U+00A0 is the no-break space, outside ASCII, so trimming has to know Unicode white space.
    // Nothing is left after it, which gives the fallback text.
    EXPECT_EQ(claude::brief(" \n\t\u00A0"), "Claude Code failed without saying why");
    EXPECT_EQ(claude::brief("  refused  \n"), "refused");
    // 301 times "é" is 602 bytes and the expected result 600 bytes; a cut at 300 bytes would leave
    // only 150 characters.
    EXPECT_EQ(claude::brief(repeat("é", 301)), repeat("é", 300));
    // 299 letters and "€" make 300 characters in 302 bytes, so the "€" must survive whole and only
    // the "x" is dropped.
    EXPECT_EQ(claude::brief(repeat("a", 299) + "€x"), repeat("a", 299) + "€");
    EXPECT_EQ(claude::brief(repeat("a", 300)), repeat("a", 300));
}

TEST(ClaudeTexts, WordsAfterEachOutcome) {
    // Builds the result of a run that did start; the error text stays empty because it belongs to
    // CouldNotStart alone.
    const auto ran = [](std::optional<int> code, std::string output) {
        return ClaudeResult{ClaudeResult::Kind::Ran, {}, std::move(output), code};
    };
    const ClaudeResult not_found{ClaudeResult::Kind::NotFound, {}, {}, std::nullopt};
    const ClaudeResult no_start{
        ClaudeResult::Kind::CouldNotStart, "Permission denied", {}, std::nullopt};
    // One result with the text expected from each of the two functions, since the same output can
    // mean different things after installing and after removing.
    struct Case {
        ClaudeResult result;
        std::string install, remove;
    };
    // The output is matched without regard to case, as the "ALREADY Installed" and "NOT INSTALLED"
    // rows show. An exit code of 0 does not settle a removal: "no such plugin" still reads as not
    // installed. In turn, code 1 with "not found in installed plugins" counts as not installed for
    // the removal but stays a refusal for the installation. Code 1 with "permission denied" is a
    // refusal for both.
    const std::vector<Case> cases = {
        {not_found, "Claude Code not found on this computer. Install Claude Code, then try again.",
         "Claude Code not found on this computer."},
        {no_start, "Claude Code could not be started: Permission denied",
         "Claude Code could not be started: Permission denied"},
        {ran(1, ""), "Claude Code refused (1): Claude Code failed without saying why",
         "Claude Code refused (1): Claude Code failed without saying why"},
        {ran(std::nullopt, "half a line"), "Claude Code refused (no exit code): half a line",
         "Claude Code refused (no exit code): half a line"},
        {ran(0, "Plugin is ALREADY Installed"),
         "Already installed: Claude Code has the quendal plugin.",
         "Removed: Claude Code no longer has the quendal plugin."},
        {ran(0, "Successfully installed plugin: quendal@quendal (scope: user)"),
         "Installed: Claude Code can now start the quendal session tool.",
         "Removed: Claude Code no longer has the quendal plugin."},
        {ran(0, "Plugin NOT INSTALLED"),
         "Installed: Claude Code can now start the quendal session tool.",
         "The quendal plugin was not installed in Claude Code."},
        {ran(0, "no such plugin"), "Installed: Claude Code can now start the quendal session tool.",
         "The quendal plugin was not installed in Claude Code."},
        {ran(1, "\u2718 Failed to uninstall plugin \"quendal@quendal\": Plugin "
                "\"quendal@quendal\" not found in installed plugins"),
         "Claude Code refused (1): \u2718 Failed to uninstall plugin \"quendal@quendal\": Plugin "
         "\"quendal@quendal\" not found in installed plugins",
         "The quendal plugin was not installed in Claude Code."},
        {ran(1, "Failed to uninstall plugin \"quendal@quendal\": permission denied"),
         "Claude Code refused (1): Failed to uninstall plugin \"quendal@quendal\": permission "
         "denied",
         "Claude Code refused (1): Failed to uninstall plugin \"quendal@quendal\": permission "
         "denied"},
        {ran(0, "Successfully uninstalled plugin: quendal (scope: user)"),
         "Installed: Claude Code can now start the quendal session tool.",
         "Removed: Claude Code no longer has the quendal plugin."},
    };
    // The rows have no names, so the program's output is printed to tell which one failed.
    for (const auto &c : cases) {
        EXPECT_EQ(claude::install_words(c.result), c.install) << c.result.output;
        EXPECT_EQ(claude::remove_words(c.result), c.remove) << c.result.output;
    }
}

// Each argument is an element of its own, so the folder's path appears as it is, without quotes.
TEST(ClaudeTexts, ArgumentLists) {
    EXPECT_EQ(claude::marketplace_add_args("/data/claude-plugin"),
              (std::vector<std::string>{"plugin", "marketplace", "add", "/data/claude-plugin"}));
    EXPECT_EQ(claude::install_args(),
              (std::vector<std::string>{"plugin", "install", "quendal@quendal"}));
    EXPECT_EQ(claude::uninstall_args(),
              (std::vector<std::string>{"plugin", "uninstall", "quendal@quendal"}));
}

// The shipped pieces are added one at a time. With both missing, the refusal names the plugin
// folder, so that one is looked for first.
TEST(ClaudeBundled, TheShippedFilesAreFoundOrNamedWhereTheyWereLookedFor) {
    Folder f;
    const fs::path resources = f.path() / "resources";
    const fs::path program = f.path() / "bin" / "quendal-app";
    fs::create_directories(resources);
    write(program, "");
    // The two development folders are left empty because the switch is off; the refusal then lists
    // only the shipped place.
    auto found = claude::find_bundled(resources, program, {}, {}, false, false);
    EXPECT_EQ(found, std::unexpected(std::string(
                         "the quendal plugin that ships with the app is missing; looked in the "
                         "app's resources (session-plugin). Reinstall quendal.")));
    fs::create_directories(resources / "session-plugin");
    found = claude::find_bundled(resources, program, {}, {}, false, false);
    EXPECT_EQ(found, std::unexpected(std::string(
                         "the quendal-session program that ships with the app is missing; looked "
                         "next to the app (quendal-session). Reinstall quendal.")));
    fs::create_directories(program.parent_path() / "quendal-session"); // a folder is not it
    EXPECT_FALSE(claude::find_bundled(resources, program, {}, {}, false, false));
    // The folder has to go before a plain file can be written under the same name.
    fs::remove(program.parent_path() / "quendal-session");
    // An empty file without execute permission is enough here: the search asks for a plain file
    // and does not try to run it.
    write(program.parent_path() / "quendal-session", "");
    found = claude::find_bundled(resources, program, {}, {}, false, false);
    // The lines below dereference the result, so the test has to stop here when there is none.
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->first, resources / "session-plugin");
    EXPECT_EQ(found->second, program.parent_path() / "quendal-session");

    // The development places come only with their switch.
    const auto places = claude::session_places(program, f.path() / "target", true, true);
    ASSERT_EQ(places.size(), 2u);
    // The ".exe" ending follows the last argument and not the platform the test runs on.
    EXPECT_EQ(places[1].path, f.path() / "target" / "debug" / "quendal-session.exe");
    // The development place lies two levels above the source folder: from /w/src/app up to /w,
    // then down to session/plugin. The list is only built, so these paths need not exist.
    EXPECT_EQ(claude::plugin_places(resources, "/w/src/app", true)[1].path,
              fs::path("/w/session/plugin"));
}

// Lays out a shipped plugin, a session tool and the place for the copy under one scratch folder.
// The copy itself is not created, so each test starts without one unless it arranges otherwise.
class ClaudePlugin : public ::testing::Test {
protected:
    // RefusalsNameOnlyTheLastComponent calls this again between its cases. It overwrites the files
    // it knows but removes no others, so that test clears the folders first. The mode 0640 on
    // README.md lets the copy test see that permissions are carried over.
    void SetUp() override {
        plugin_ = f_.path() / "session-plugin";
        copy_ = f_.path() / "data" / "claude-plugin";
        tool_ = f_.path() / "app" / "quendal-session";
        write(tool_, "");
        write(plugin_ / ".claude-plugin" / "plugin.json", manifest_);
        write(plugin_ / ".claude-plugin" / "marketplace.json", "{}");
        write(plugin_ / "README.md", "about");
        ::chmod((plugin_ / "README.md").c_str(), 0640);
    }
    Folder f_;
    fs::path plugin_, copy_, tool_;
    // The keys are out of order, the text is not ASCII, and there is an empty array and an empty
    // object, so that rewriting the manifest has to show how it treats each of them.
    std::string manifest_ =
        R"({"name":"quendal","mcpServers":{"quendal":{"command":"quendal-session","args":[]}},)"
        R"("description":"Ünï","empty":{}})";
};

TEST_F(ClaudePlugin, TheCopyGetsTheToolsAbsolutePathInAPrettyManifest) {
    const auto prepared = claude::prepare_plugin(plugin_, copy_, tool_);
    ASSERT_TRUE(prepared) << prepared.error();
    // The rewritten manifest has its keys sorted at each level, two spaces of indent, "Ünï"
    // unescaped, empty containers on one line and no line break at the end. Only the value of
    // "command" differs from the shipped data.
    EXPECT_EQ(read(copy_ / ".claude-plugin" / "plugin.json"), "{\n"
                                                              "  \"description\": \"Ünï\",\n"
                                                              "  \"empty\": {},\n"
                                                              "  \"mcpServers\": {\n"
                                                              "    \"quendal\": {\n"
                                                              "      \"args\": [],\n"
                                                              "      \"command\": \"" +
                                                                  tool_.string() +
                                                                  "\"\n"
                                                                  "    }\n"
                                                                  "  },\n"
                                                                  "  \"name\": \"quendal\"\n"
                                                                  "}");
    EXPECT_EQ(read(copy_ / "README.md"), "about");
    // The mask keeps the nine read, write and execute bits; what is expected is the 0640 that
    // SetUp gave the original.
    EXPECT_EQ(fs::status(copy_ / "README.md").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The shipped folder is left as it was.
    EXPECT_EQ(read(plugin_ / ".claude-plugin" / "plugin.json"), manifest_);

    // A second copy replaces the first whole.
    write(copy_ / "planted", "x");
    ASSERT_TRUE(claude::prepare_plugin(plugin_, copy_, tool_));
    EXPECT_FALSE(fs::exists(copy_ / "planted"));

    // A relative tool path is made absolute against the current folder.
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is put back before the next
    // assertion, which could leave the test early.
    fs::current_path(f_.path());
    const auto relative = claude::prepare_plugin(plugin_, copy_, "app/quendal-session");
    fs::current_path(before);
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(nlohmann::json::parse(read(copy_ / ".claude-plugin" /
                                         "plugin.json"))["mcpServers"]["quendal"]["command"],
              (f_.path() / "app/quendal-session").string());
}

// The old copy is deleted before the new one is made. Following the link there would empty a
// folder that is not the plugin's, so only the link itself may go.
TEST_F(ClaudePlugin, ALinkInThePlaceOfTheCopyIsRemovedAsALink) {
    const fs::path elsewhere = f_.path() / "elsewhere";
    write(elsewhere / "keep", "kept");
    fs::create_directories(copy_.parent_path());
    fs::create_directory_symlink(elsewhere, copy_);
    ASSERT_TRUE(claude::prepare_plugin(plugin_, copy_, tool_));
    EXPECT_FALSE(fs::is_symlink(copy_));
    // is_directory follows links, so it would also pass for a link to a folder; the check above
    // rules that out.
    EXPECT_TRUE(fs::is_directory(copy_));
    EXPECT_EQ(read(elsewhere / "keep"), "kept");
}

TEST_F(ClaudePlugin, RefusalsNameOnlyTheLastComponent) {
    // arrange spoils one thing in the layout fresh from SetUp, and refusal is the full text that
    // must come of it.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"link inside",
         [&] { fs::create_symlink(plugin_ / "README.md", plugin_ / ".claude-plugin" / "readme"); },
         "the plugin holds something that is not a plain file (readme)"},
        {"plain file at the copy", [&] { write(copy_, "not a folder"); },
         "the old plugin copy could not be removed (claude-plugin): Not a directory"},
        {"no quendal server",
         [&] {
             write(plugin_ / ".claude-plugin" / "plugin.json", R"({"mcpServers":{"other":{}}})");
         },
         "the plugin's manifest has no mcpServers.quendal.command (plugin.json); it cannot start "
         "quendal-session"},
        {"no command",
         [&] {
             write(plugin_ / ".claude-plugin" / "plugin.json",
                   R"({"mcpServers":{"quendal":{"args":[]}}})");
         },
         "the plugin's manifest has no mcpServers.quendal.command (plugin.json); it cannot start "
         "quendal-session"},
        {"servers not an object",
         [&] { write(plugin_ / ".claude-plugin" / "plugin.json", R"({"mcpServers":[]})"); },
         "the plugin's manifest has no mcpServers.quendal.command (plugin.json); it cannot start "
         "quendal-session"},
        {"no manifest", [&] { fs::remove(plugin_ / ".claude-plugin" / "plugin.json"); },
         "the plugin's manifest could not be read (plugin.json): No such file or directory"},
        {"no tool", [&] { fs::remove(tool_); },
         "the quendal-session program is missing (quendal-session); reinstall quendal"},
        {"no plugin", [&] { fs::remove_all(plugin_); },
         "the quendal plugin that ships with the app is missing (session-plugin); reinstall "
         "quendal"},
    };
    for (const auto &c : cases) {
        std::error_code ec;
        // Cases leave odd things behind, such as a plain file where the copy belongs or a link
        // inside the plugin. Both places are cleared before SetUp writes the layout again, or one
        // case would fail with another's refusal.
        fs::remove_all(copy_, ec);
        fs::remove_all(plugin_, ec);
        SetUp();
        c.arrange();
        // Comparing with std::unexpected also fails when the preparation succeeds, so no separate
        // check is needed.
        EXPECT_EQ(claude::prepare_plugin(plugin_, copy_, tool_), std::unexpected(c.refusal))
            << c.name;
    }

    // Not JSON: the reader's own words follow the file name.
    fs::remove_all(copy_);
    // The last case deleted the plugin folder, so write makes it anew with nothing but this
    // manifest. The tool is still there from that case's SetUp.
    write(plugin_ / ".claude-plugin" / "plugin.json", "{");
    const auto broken = claude::prepare_plugin(plugin_, copy_, tool_);
    ASSERT_FALSE(broken);
    // Only the beginning is compared, because the rest is the JSON library's wording and may
    // change with it.
    EXPECT_TRUE(
        broken.error().starts_with("the plugin's manifest is not valid JSON (plugin.json): "))
        << broken.error();
}

// A "command" key that is present but null is filled in, unlike the missing key in the "no
// command" case, which is refused.
TEST_F(ClaudePlugin, ANullCommandGetsThePath) {
    write(plugin_ / ".claude-plugin" / "plugin.json",
          R"({"mcpServers":{"quendal":{"command":null}}})");
    ASSERT_TRUE(claude::prepare_plugin(plugin_, copy_, tool_));
    EXPECT_EQ(read(copy_ / ".claude-plugin" / "plugin.json"),
              "{\n  \"mcpServers\": {\n    \"quendal\": {\n      \"command\": \"" + tool_.string() +
                  "\"\n    }\n  }\n}");
}

// Puts PATH back after a test changed it.
class PathGuard {
public:
    // The text is copied because a later setenv may invalidate the pointer from getenv. The
    // optional keeps an unset PATH apart from an empty one, so the destructor can restore either.
    PathGuard() {
        if (const char *p = std::getenv("PATH"))
            saved_ = p;
    }
    ~PathGuard() {
        if (saved_)
            ::setenv("PATH", saved_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    std::optional<std::string> saved_;
};

TEST(ClaudeRun, TheProgramComesFromTheSearchPathsAbsoluteFolders) {
    Folder f;
    // Must exist before the first setenv below, as it saves the value it finds when it is
    // constructed.
    PathGuard guard;
    const fs::path bin = f.path() / "bin";
    // Writes an executable shell script named claude; a later call replaces the script.
    const auto fake = [&](const std::string &script) {
        write(bin / "claude", "#!/bin/sh\n" + script);
        ::chmod((bin / "claude").c_str(), 0755);
    };

    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(claude::run({"plugin", "list"}).kind, ClaudeResult::Kind::NotFound);

    // A program killed by a signal has no exit code; what it printed is kept, bytes that are not
    // UTF-8 replaced.
    fake("printf 'half \\377'; kill -9 $$\n");
    ::setenv("PATH", ("/nonexistent::" + bin.string()).c_str(), 1);
    // The missing folder and the empty entry between the two colons do not end the search, which
    // goes on to bin.
    ClaudeResult r = claude::run({});
    EXPECT_EQ(r.kind, ClaudeResult::Kind::Ran);
    EXPECT_EQ(r.exit_code, std::nullopt);
    // Octal 377 is the byte 0xFF, which never occurs in UTF-8; it becomes U+FFFD, the three bytes
    // EF BF BD.
    EXPECT_EQ(r.output, "half \xEF\xBF\xBD");
    EXPECT_EQ(claude::install_words(r), "Claude Code refused (no exit code): half \xEF\xBF\xBD");

    // A relative entry is not searched, even when the current folder holds the program.
    const fs::path before = fs::current_path();
    // The script from above is still in bin, so looking in "." would find it and the result would
    // be Ran.
    fs::current_path(bin);
    ::setenv("PATH", ".", 1);
    r = claude::run({});
    fs::current_path(before);
    EXPECT_EQ(r.kind, ClaudeResult::Kind::NotFound);
}

} // namespace
