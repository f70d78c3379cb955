/*
 * Checks the path helpers that the folder rules rest on: norm for uniform text, canonical for real
 * locations, is_inside for containment and rule_path for the form used in host rules. Only the
 * canonical test touches the disk, in a temporary tree with links; the others work on plain
 * strings, so Windows paths can be checked on any host.
 */
#include "agent-run/src/paths/paths.h"

#include "agent-run/tests/fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using agent_run::spec::Folder;

TEST(Norm, TurnsBackslashesAndBadBytesIntoText) {
    EXPECT_EQ(agent_run::paths::norm("C:\\Users\\ann\\notes"), "C:/Users/ann/notes");
    // A lone E9 is not valid UTF-8 and becomes EF BF BD, the replacement character. The valid pair
    // C3 A9 in the next check stays as it is.
    EXPECT_EQ(agent_run::paths::norm("/home/ann/caf\xe9"), "/home/ann/caf\xef\xbf\xbd");
    EXPECT_EQ(agent_run::paths::norm("/home/ann/caf\xc3\xa9"), "/home/ann/caf\xc3\xa9");
}

TEST(Canonical, ResolvesLinksAndDotsThroughTheFileSystem) {
    fixture::TempDir tmp;
    fixture::write(tmp / "real/notes/a.md", "a");
    fixture::link(tmp / "real", tmp / "alias");

    auto through_link = agent_run::paths::canonical(tmp / "alias/notes/../notes/./a.md");
    ASSERT_TRUE(through_link.has_value()) << through_link.error().text();
    // This can match only because the fixture's own path is already canonical; a link in the
    // temporary folder's path would otherwise make the two differ.
    EXPECT_EQ(*through_link, tmp / "real/notes/a.md");

    // The slash at the end must go too, since path comparison treats "real/" and "real" as
    // different.
    auto folder = agent_run::paths::canonical(tmp / "alias/");
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
    EXPECT_EQ(*folder, tmp / "real");

    auto missing = agent_run::paths::canonical(tmp / "alias/none.md");
    ASSERT_FALSE(missing.has_value());
    // The error names the path as it was passed in, with the link unresolved.
    EXPECT_EQ(missing.error().text(),
              (tmp / "alias/none.md").string() + ": No such file or directory");

    // The link itself exists but its target does not; the error names the link.
    fixture::link(tmp / "gone", tmp / "dangling");
    auto dangling = agent_run::paths::canonical(tmp / "dangling");
    ASSERT_FALSE(dangling.has_value());
    EXPECT_EQ(dangling.error().text(), (tmp / "dangling").string() + ": No such file or directory");
}

TEST(IsInside, ComparesWholeComponentsOfNormalisedText) {
    struct Case {
        const char *path;
        std::vector<Folder> folders;
        bool inside;
    };
    // A folder counts as inside itself, and slashes at its end are ignored. /home/ann is not
    // inside /home/an although the text begins the same, because whole components are compared.
    // Letter case matters, and backslashes may stand on either side.
    const std::vector<Case> cases = {
        {"/home/an", {{"/home/an"}}, true},
        {"/home/an/notes/a.md", {{"/home/an"}}, true},
        {"/home/ann", {{"/home/an"}}, false},
        {"/home/ann/a.md", {{"/home/an"}}, false},
        {"/home", {{"/home/an"}}, false},
        {"/home/an/a.md", {{"/home/an/"}}, true},
        {"/home/an/a.md", {{"/home/an//"}}, true},
        {"/etc/passwd", {{"/"}}, true},
        {"/", {{"/"}}, true},
        {"/Home/an/a.md", {{"/home/an"}}, false},
        {"/srv/x", {{"/home/an"}, {"/srv", true}}, true},
        {"/srv/x", {}, false},
        {"C:\\Users\\ann\\a.md", {{"C:/Users/ann"}}, true},
        {"C:/Users/anna", {{"C:\\Users\\ann"}}, false},
    };
    // The message shows only the first folder, and checks for an empty list because indexing one
    // is undefined.
    for (const auto &c : cases)
        EXPECT_EQ(agent_run::paths::is_inside(c.path, c.folders), c.inside)
            << c.path << " in " << (c.folders.empty() ? "" : c.folders[0].path.string());
}

TEST(RulePath, WritesAbsoluteFoldersInTheHostsRuleForm) {
    struct Case {
        const char *path;
        const char *rule; // empty: fails with `error`
        std::string error;
    };
    // An expected error is the path, this text, the offending character and then the ending below.
    const std::string cannot = ": quendal cannot keep the run out of this folder's subfolders, "
                               "because its path contains '";
    const std::string rename = "'. Rename the folder, or allow its subfolders.";
    // An absolute path gains a second leading slash, but "/" stays single. A drive becomes a
    // lower-case first component, so "E:\" gives "//e". When several characters are not allowed,
    // the first in the path is reported: "a]b[c" names "]".
    const std::vector<Case> cases = {
        {"/home/ana/notes", "//home/ana/notes", ""},
        {"/home/ana/notes/", "//home/ana/notes", ""},
        {"/home/ana/notes///", "//home/ana/notes", ""},
        {"/", "/", ""},
        {"C:\\Users\\Ana\\Notes", "//c/Users/Ana/Notes", ""},
        {"d:/data", "//d/data", ""},
        {"E:\\", "//e", ""},
        {"/home/ana/with space/caf\xc3\xa9", "//home/ana/with space/caf\xc3\xa9", ""},
        {"notes", "", "notes: not an absolute path"},
        {"./notes", "", "./notes: not an absolute path"},
        {"", "", ": not an absolute path"},
        {"/home/ana/[draft]", "", "/home/ana/[draft]" + cannot + "[" + rename},
        {"/home/ana/a]b[c", "", "/home/ana/a]b[c" + cannot + "]" + rename},
        {"/home/ana/what?", "", "/home/ana/what?" + cannot + "?" + rename},
        {"/home/ana/{x}", "", "/home/ana/{x}" + cannot + "{" + rename},
        {"/home/ana/#1!", "", "/home/ana/#1!" + cannot + "#" + rename},
        {"/home/a*", "", "/home/a*" + cannot + "*" + rename},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto rule = agent_run::paths::rule_path(c.path);
        // Tests the first character: an empty rule starts with the terminating zero, which selects
        // the failure branch.
        if (*c.rule) {
            ASSERT_TRUE(rule.has_value()) << rule.error().text();
            EXPECT_EQ(*rule, c.rule);
        } else {
            ASSERT_FALSE(rule.has_value()) << *rule;
            EXPECT_EQ(rule.error().text(), c.error);
        }
    }
}

} // namespace
