/*
 * Checks the text that build joins from a base text, a project file, a global file, skills and
 * orders, together with the notes it returns for references it leaves out. The build tests lay out
 * real files in a temporary folder where they need any, then compare whole strings, so a changed
 * newline or a changed order of parts shows up. Two tables near the end call imports and refusal
 * directly, the steps of finding a reference and of turning a path down. Environment variables and
 * thread capabilities are changed by scoped fixture objects, which must be alive when build runs.
 */
#include "agent-run/src/instructions/instructions.h"

#include "agent-run/tests/fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using agent_run::instructions::BASE_INSTRUCTIONS;
using agent_run::instructions::build;
using agent_run::spec::Folder;

// Starts with a newline because it directly follows the skill's folder path, and ends with a blank
// line because the text of SKILL.md comes next.
const std::string SKILL_NOTE = "\nFiles it mentions are relative to that folder. Parts that need "
                               "running a program are not available.\n\n";

// Gives the block expected for one import. The reference is passed with its @ and the text must
// already be without trailing white space, since nothing is trimmed here: ("@end.md", "the end")
// gives a blank line, the marker line and "the end" with no newline after it.
std::string imported(const std::string &ref, const std::string &text) {
    return "\n\n<!-- imported: " + ref + " -->\n" + text;
}

TEST(BaseInstructions, IsTheFixedFiveLineText) {
    EXPECT_EQ(BASE_INSTRUCTIONS.size(), 779u);
    EXPECT_TRUE(BASE_INSTRUCTIONS.starts_with("You are an agent in quendal, a messenger where "
                                              "people and their agents talk in shared rooms.\n"));
    EXPECT_TRUE(BASE_INSTRUCTIONS.ends_with(
        "\nYour answer goes back to your owner's app; you do not post it yourself."));
    EXPECT_NE(BASE_INSTRUCTIONS.find("<room-messages-3f9c0a7d5e21b864>"), std::string::npos);
    // Four newlines make five lines, because the last line does not end with one.
    EXPECT_EQ(std::count(BASE_INSTRUCTIONS.begin(), BASE_INSTRUCTIONS.end(), '\n'), 4);
}

// One tree with every kind of reference: a working folder whose subfolders are not allowed (the
// start folder), a second one whose subfolders are, a skill, the owner's home folder outside all
// of them, and a folder outside everything.
TEST(Build, WritesTheWholeFileAndNotesEverySkip) {
    fixture::TempDir tmp;
    const fs::path work = tmp / "work", other = tmp / "other", skill = tmp / "skills/writer",
                   home = tmp / "home";
    // Built at run time, since the temporary folder has a new name in each run.
    const std::string abs_ref = "@" + (other / "abs.md").string();
    // Each line is one case. @direct.md is named three times, once as @./direct.md, but is
    // expected only once in the result. "Read @end.md." must lose its final dot to find the file.
    // @alice names no file and no note is expected for it, while @missing.md gets one. The spaces
    // and newlines after the last reference stay in the result, because imported blocks follow
    // them.
    const std::string project = "Project rules.\n"
                                "@direct.md\n"
                                "Twice: @direct.md and again @./direct.md\n"
                                "@sub/inner.md\n"
                                "@link-env.md\n"
                                "@out-link.md\n"
                                "@chain1.md\n"
                                "@self.md\n"
                                "Ask @alice; mail ann@example.org\n"
                                "```text\n"
                                "@fenced.md\n"
                                "```\n"
                                "Code `@span.md` stays.\n"
                                "(@paren.md) is not a reference.\n"
                                "Read @end.md.\n"
                                "@missing.md\n"
                                "@pipe.fifo\n"
                                "@latin1.md\n"
                                "@locked.md\n"
                                "@sub\n" +
                                abs_ref + "  \n\n";
    fixture::write(work / "CLAUDE.md", project);
    fixture::write(work / "AGENTS.md", "The AGENTS.md is not used when CLAUDE.md is there.");
    fixture::write(work / "direct.md", "Direct file.\n\n");
    fixture::write(work / "sub/inner.md", "inner, never taken");
    fixture::write(work / ".env", "TOKEN=secret");
    // The link's own name is harmless, so this is refused only if the link is followed before the
    // file is judged. The same holds for out-link.md below.
    fixture::link(work / ".env", work / "link-env.md");
    fixture::write(tmp / "outside/out.md", "outside, never taken");
    fixture::link(tmp / "outside/out.md", work / "out-link.md");
    // The project file brings in chain1.md as level 1, so chain5.md is level 5 and the @chain6.md
    // inside it would be the sixth. The white space after the reference in files 1 to 5 shows
    // where trimming happens.
    for (int i = 1; i <= 6; ++i)
        fixture::write(work / ("chain" + std::to_string(i) + ".md"),
                       "level " + std::to_string(i) +
                           (i < 6 ? "\n@chain" + std::to_string(i + 1) + ".md\n \n" : "\n"));
    // A file that names itself is taken once; the inner reference stays as plain text and adds no
    // note.
    fixture::write(work / "self.md", "self\n@self.md\n");
    // These files exist, so a reference wrongly found in code or after a bracket would put "never
    // taken" into the text.
    for (const char *never : {"fenced.md", "span.md", "paren.md"})
        fixture::write(work / never, "never taken");
    fixture::write(work / "end.md", "the end\n");
    // A plain blocking open of a fifo waits for a writer, so the kind of file has to be known
    // before it is read, or the test would hang.
    fixture::fifo(work / "pipe.fifo");
    // The byte E9 opens a three-byte UTF-8 sequence that the end of the file cuts short.
    fixture::write(work / "latin1.md", "caf\xe9");
    fixture::unreadable(work / "locked.md", "locked");
    // The nested reference is relative to this file's folder, not to the start folder: deeper/d.md
    // is found under other, and nothing of that name lies under work.
    fixture::write(other / "abs.md", "absolute\n@deeper/d.md");
    fixture::write(other / "deeper/d.md", "deep\t\n");
    // References here start from home/.claude, so ../../work/end.md climbs to the temporary folder
    // and comes down in an allowed one. It is expected in full again although the project text
    // already holds it: taking a file once applies within one top file, not across the whole
    // build.
    fixture::write(home / ".claude/CLAUDE.md", "Personal.\n"
                                               "@~/notes.md\n"
                                               "@~/missing.md\n"
                                               "@../../work/end.md\n"
                                               "@direct.md\n");
    // This file exists but lies outside the roots, whereas ~/missing.md is reported as missing
    // although it would lie outside too; existence is settled first.
    fixture::write(home / "notes.md", "home notes, outside the folders");
    fixture::write(skill / "SKILL.md", "Write well. @direct.md is not expanded.\n\n");
    fixture::write(skill / "CLAUDE.md", "a skill's CLAUDE.md is no project file");

    // The flag says whether subfolders may be read. It is why sub/inner.md is refused under work
    // while deeper/d.md is taken under other. The home folder is not listed, yet the global file
    // itself is still read.
    const std::vector<Folder> roots = {{work, false}, {other, true}, {skill, true}};
    const std::vector<fs::path> skills = {skill};
    // The first order has white space on both sides to show that each order is trimmed before it
    // becomes a list item.
    const std::vector<std::string> orders = {"  be brief \n", "cite files"};

    // Must be set before build runs, because the ~ references are looked up through it.
    fixture::EnvVar home_var("HOME", home.string());
    // Needed before the probe below and before build: root would otherwise read locked.md, and its
    // expected note would not appear.
    fixture::PermissionBitsHold hold;
    {
        int fd = ::open((work / "locked.md").c_str(), O_RDONLY);
        ASSERT_LT(fd, 0) << "this test needs a file it cannot read";
    }
    // The order of the arguments is base text, start folder, roots, global file, skills, orders.
    auto built = build(BASE_INSTRUCTIONS, work, roots, home / ".claude/CLAUDE.md", skills, orders);
    ASSERT_TRUE(built.has_value()) << built.error().text();

    // Each file's own text stays as written; only the whole expanded text loses its trailing
    // white space where it is put in place.
    std::string chain = "level 5\n@chain6.md";
    // Works from the innermost file outwards. The first pass, with i = 4, puts the level 5 text
    // into a block behind "level 4" and its own white space; the last pass leaves the whole
    // content for chain1.md. Level 5 has lost its trailing white space because no block follows
    // it.
    for (int i = 4; i >= 1; --i)
        chain = "level " + std::to_string(i) + "\n@chain" + std::to_string(i + 1) + ".md\n \n" +
                imported("@chain" + std::to_string(i + 1) + ".md", chain);
    // Blocks are not put where the reference stands: they follow the file's full text, in the
    // order of first mention. A nested block follows the text of the file that names it, so d.md
    // comes right after abs.md.
    const std::string expanded_project =
        project + imported("@direct.md", "Direct file.") + imported("@chain1.md", chain) +
        imported("@self.md", "self\n@self.md") + imported("@end.md", "the end") +
        imported(abs_ref, "absolute\n@deeper/d.md" + imported("@deeper/d.md", "deep"));
    // Each part ends with a newline and the next starts with one, which leaves one blank line
    // before every heading.
    const std::string expected =
        std::string(BASE_INSTRUCTIONS) + "\n" +
        "\n# Project instructions (from CLAUDE.md of the start folder)\n\n" + expanded_project +
        "\n" + "\n# The owner's personal instructions (their global CLAUDE.md)\n\n" +
        "Personal.\n@~/notes.md\n@~/missing.md\n@../../work/end.md\n@direct.md\n" +
        imported("@../../work/end.md", "the end") + "\n" + "\n# Skill: writer\n\n" +
        "Its folder, which you can read: " + skill.string() + SKILL_NOTE +
        "Write well. @direct.md is not expanded.\n" + "\n# Orders from your owner\n\n" +
        "- be brief\n" + "- cite files\n";
    EXPECT_EQ(built->text, expected);

    // The order is part of the check: the project file's references come first, then the global
    // file's. Nested files are visited on the way, so the note for chain6.md stands before the one
    // for missing.md.
    const std::vector<std::string> notes = {
        "import @sub/inner.md skipped: in a subfolder the agent may not read",
        "import @link-env.md skipped: a secret file",
        "import @out-link.md skipped: outside the agent's folders",
        "import @chain6.md skipped: more than 5 levels deep",
        "import @missing.md skipped: no such file",
        "import @pipe.fifo skipped: not a file",
        "import @latin1.md skipped: not UTF-8 text",
        "import @locked.md skipped: Permission denied",
        "import @sub skipped: not a file",
        "import @~/notes.md skipped: outside the agent's folders",
        "import @~/missing.md skipped: no such file",
        // Relative to the global file's own folder, where there is none.
        "import @direct.md skipped: no such file",
    };
    EXPECT_EQ(built->notes, notes);
}

TEST(Build, ChoosesTheProjectFileOfTheStartFolderOnly) {
    fixture::TempDir tmp;
    const fs::path work = tmp / "work";
    fixture::write(tmp / "agents-only/AGENTS.md", "agents rules\n");
    fixture::write(tmp / "folder/conf/.env", "TOKEN=1");
    // The root allows subfolders, so conf/.env could only be refused for being a secret file.
    fixture::link(tmp / "folder/conf/.env", tmp / "folder/CLAUDE.md");
    fixture::write(tmp / "elsewhere/CLAUDE.md", "not the agent's");
    fixture::link(tmp / "elsewhere/CLAUDE.md", tmp / "leaking/CLAUDE.md");
    // A CLAUDE.md that is refused does not make AGENTS.md take its place. A fifo of that name,
    // made below, counts as no file at all, and there AGENTS.md is used.
    fixture::write(tmp / "leaking/AGENTS.md", "not used: CLAUDE.md is a file");
    fs::create_directories(tmp / "empty");
    fs::create_directories(tmp / "fifo");
    fixture::fifo(tmp / "fifo/CLAUDE.md");
    fixture::write(tmp / "fifo/AGENTS.md", "agents beside a fifo");
    fixture::write(tmp / "skill/SKILL.md", "skill");
    // The skill folder is among the roots in the last case, but with no start folder its CLAUDE.md
    // must be ignored.
    fixture::write(tmp / "skill/CLAUDE.md", "a skill's CLAUDE.md");

    struct Case {
        const char *label;
        std::optional<fs::path> start;
        std::vector<Folder> roots;
        std::string project; // the text after the base text
        std::vector<std::string> notes;
    };
    // The base part ends with one newline; this is the whole expected text when no project file is
    // used.
    const std::string base = std::string(BASE_INSTRUCTIONS) + "\n";
    const std::vector<Case> cases = {
        {"only AGENTS.md",
         tmp / "agents-only",
         {{tmp / "agents-only", false}},
         "\n# Project instructions (from AGENTS.md of the start folder)\n\nagents rules\n",
         {}},
        {"neither file", tmp / "empty", {{tmp / "empty", false}}, "", {}},
        {"a link to a secret file",
         tmp / "folder",
         {{tmp / "folder", true}},
         "",
         {"CLAUDE.md of the start folder skipped: it leads to a secret file"}},
        {"a link out of the folders",
         tmp / "leaking",
         {{tmp / "leaking", true}},
         "",
         {"CLAUDE.md of the start folder skipped: it leads to outside the agent's folders"}},
        {"a fifo is not a file",
         tmp / "fifo",
         {{tmp / "fifo", false}},
         "\n# Project instructions (from AGENTS.md of the start folder)\n\nagents beside a fifo\n",
         {}},
        {"no working folders", std::nullopt, {{tmp / "skill", true}}, "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Without a global file, skills or orders, only the project part can follow the base text.
        auto built = build(BASE_INSTRUCTIONS, c.start, c.roots, std::nullopt, {}, {});
        ASSERT_TRUE(built.has_value()) << built.error().text();
        EXPECT_EQ(built->text, base + c.project);
        EXPECT_EQ(built->notes, c.notes);
    }
}

TEST(Build, ReplacedInstructionTextLosesTrailingWhiteSpaceOnly) {
    const std::vector<std::string> no_orders;
    // U+3000 is a white space character outside ASCII, so trimming has to know Unicode white
    // space. The two leading spaces stay, and one newline is put back at the end.
    auto built = build("  Test text.\u3000\n\n", std::nullopt, {}, std::nullopt, {}, no_orders);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->text, "  Test text.\n");
    EXPECT_TRUE(built->notes.empty());
}

// An import that is missing, unreadable or not UTF-8 costs only a note, as the first Build test
// shows. The same trouble in the global file, a SKILL.md or the project file must make build
// return an error with no text.
TEST(Build, HardFailuresEndTheBuild) {
    fixture::TempDir tmp;
    fixture::write(tmp / "outside/SKILL.md", "outside");
    // Only the skill's own folder is a root in this case, and the link's target lies beside the
    // skills folder.
    fixture::link(tmp / "outside/SKILL.md", tmp / "skills/linked/SKILL.md");
    fs::create_directories(tmp / "skills/none");
    // Makes a folder that is itself called SKILL.md.
    fs::create_directories(tmp / "skills/folder/SKILL.md");
    fixture::write(tmp / "skills/latin1/SKILL.md", "\xff\xfe");
    fixture::write(tmp / "bad/CLAUDE.md", "caf\xe9");
    fixture::unreadable(tmp / "locked/CLAUDE.md", "locked");
    // Also creates the home folder, so in the first case only the file CLAUDE.md is missing, not
    // its folder.
    fixture::fifo(tmp / "home/fifo.md");

    struct Case {
        const char *label;
        std::optional<fs::path> start;
        std::optional<fs::path> global;
        std::vector<fs::path> skills;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a missing global CLAUDE.md",
         std::nullopt,
         tmp / "home/CLAUDE.md",
         {},
         "cannot read the global CLAUDE.md " + (tmp / "home/CLAUDE.md").string() +
             ": No such file or directory"},
        {"a global CLAUDE.md that is a fifo",
         std::nullopt,
         tmp / "home/fifo.md",
         {},
         "cannot read the global CLAUDE.md " + (tmp / "home/fifo.md").string() + ": not a file"},
        {"a SKILL.md leading out of its folder",
         std::nullopt,
         std::nullopt,
         {tmp / "skills/linked"},
         "the SKILL.md of " + (tmp / "skills/linked").string() + " leads outside its folder"},
        {"a skill without SKILL.md",
         std::nullopt,
         std::nullopt,
         {tmp / "skills/none"},
         (tmp / "skills/none/SKILL.md").string() + ": No such file or directory"},
        {"a SKILL.md that is a folder",
         std::nullopt,
         std::nullopt,
         {tmp / "skills/folder"},
         "the skill folder " + (tmp / "skills/folder").string() +
             " has no readable SKILL.md: Is a directory"},
        {"a SKILL.md that is not UTF-8",
         std::nullopt,
         std::nullopt,
         {tmp / "skills/latin1"},
         "the skill folder " + (tmp / "skills/latin1").string() +
             " has no readable SKILL.md: not UTF-8 text"},
        {"a project file that is not UTF-8",
         tmp / "bad",
         std::nullopt,
         {},
         "cannot read " + (tmp / "bad/CLAUDE.md").string() + ": not UTF-8 text"},
        {"an unreadable project file",
         tmp / "locked",
         std::nullopt,
         {},
         "cannot read " + (tmp / "locked/CLAUDE.md").string() + ": Permission denied"},
    };
    // Lets the locked project file fail with "Permission denied" even when the tests run as root.
    fixture::PermissionBitsHold hold;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The roots follow from the case: the start folder without its subfolders, each skill
        // folder with them. The global file's folder is not added.
        std::vector<Folder> roots;
        if (c.start)
            roots.push_back({*c.start, false});
        for (const auto &s : c.skills)
            roots.push_back({s, true});
        auto built = build(BASE_INSTRUCTIONS, c.start, roots, c.global, c.skills, {});
        ASSERT_FALSE(built.has_value()) << built->text;
        EXPECT_EQ(built.error().text(), c.error);
    }
}

TEST(Build, HomeImportsNeedAHomeFolder) {
    fixture::TempDir tmp;
    // The file holds a slash form, a form with one backslash and a ~user form. The last is not
    // resolved to a home folder, so it is reported as missing in both blocks below.
    fixture::write(tmp / "work/CLAUDE.md", "@~/notes.md\n@~\\notes.md\n@~user/x");
    fixture::write(tmp / "work/notes.md", "notes in the folder");
    const std::vector<Folder> roots = {{tmp / "work", true}};
    {
        // Both variables are cleared, since either could supply a home folder from the environment
        // the tests run in. The block's end restores them before the next one sets its own.
        fixture::EnvVar home("HOME", std::nullopt);
        fixture::EnvVar profile("USERPROFILE", std::nullopt);
        auto built = build("base", tmp / "work", roots, std::nullopt, {}, {});
        ASSERT_TRUE(built.has_value()) << built.error().text();
        EXPECT_EQ(built->notes,
                  (std::vector<std::string>{"import @~/notes.md skipped: no such file",
                                            "import @~\\notes.md skipped: no such file",
                                            "import @~user/x skipped: no such file"}));
    }
    {
        // Without HOME the other home variable counts; the file is then inside the folders.
        fixture::EnvVar home("HOME", std::nullopt);
        // With work as the home folder, ~/notes.md becomes work/notes.md, which is inside the
        // root.
        fixture::EnvVar profile("USERPROFILE", (tmp / "work").string());
        auto built = build("base", tmp / "work", roots, std::nullopt, {}, {});
        ASSERT_TRUE(built.has_value()) << built.error().text();
        // Both spellings lead to the same file, so it is taken once, under the first spelling, and
        // the second adds no note.
        EXPECT_EQ(built->text, "base\n\n# Project instructions (from CLAUDE.md of the start "
                               "folder)\n\n@~/notes.md\n@~\\notes.md\n@~user/x" +
                                   imported("@~/notes.md", "notes in the folder") + "\n");
        EXPECT_EQ(built->notes, std::vector<std::string>{"import @~user/x skipped: no such file"});
    }
}

TEST(Imports, FindsReferencesThatStartAWordOutsideCode) {
    struct Case {
        const char *text;
        // The references without their @, in order and with repeats kept; dropping repeats is left
        // to build.
        std::vector<std::string> names;
    };
    // Closing punctuation is cut from the end, so "@a.md)." gives a.md and "@..." gives nothing. A
    // backtick ends a reference. An open code span ends with its line, but an open fence runs to
    // the end of the text. C2 A0 is a no-break space and lets a reference start after it; C3 A9 is
    // a letter, so the @ behind it is inside a word.
    const std::vector<Case> cases = {
        {"@a.md", {"a.md"}},
        {"see @a.md and @b/c.md", {"a.md", "b/c.md"}},
        {"@a.md @a.md", {"a.md", "a.md"}},
        {"mail ann@example.org", {}},
        {"(@a.md)", {}},
        {"read @a.md.", {"a.md"}},
        {"@a.md!?),;:.", {"a.md"}},
        {"@a.md).", {"a.md"}},
        {"@...", {}},
        {"@ a.md", {}},
        {"@", {}},
        {"`@a.md` @b.md", {"b.md"}},
        {"`code @a.md` `@b.md`", {}},
        {"@a.md`@b.md`", {"a.md"}},
        {"@a.md`x` @b.md", {"a.md", "b.md"}},
        {"```\n@a.md\n```\n@b.md", {"b.md"}},
        {"   ```js\n@a.md\n   ```\n@b.md", {"b.md"}},
        {"~~~\n@a.md\n~~~\n@b.md", {"b.md"}},
        {"```\n@a.md", {}},
        {"x ``` @a.md", {}}, // three backticks inside a line leave a code span open
        {"@a.md\r\n@b.md\r\n", {"a.md", "b.md"}},
        {"\t@a.md", {"a.md"}},
        {"x\xc2\xa0@a.md", {"a.md"}},
        {"\xc3\xa9@a.md", {}},
        {"@caf\xc3\xa9.md", {"caf\xc3\xa9.md"}},
        {"`span\n@a.md", {"a.md"}},
        {"@~/notes.md", {"~/notes.md"}},
        {"@C:\\notes\\a.md", {"C:\\notes\\a.md"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(agent_run::instructions::imports(c.text), c.names) << c.text;
}

TEST(Refusal, NamesWhyAFileMayNotBeTakenIn) {
    // The third folder lies inside the second and is stricter: the wider folder's permission for
    // subfolders does not reach into it, so /w/deep/flat/sub/a.md is refused.
    const std::vector<Folder> roots = {
        {"/w/flat", false}, {"/w/deep", true}, {"/w/deep/flat", false}};
    struct Case {
        const char *path;
        std::optional<std::string> reason;
    };
    // A secret name is reported ahead of other reasons: id_rsa is also outside the roots, and
    // server.PEM is also in a closed subfolder. The latter shows that letter case does not matter
    // in the ending. /w/flatter begins with the text /w/flat but is another folder.
    const std::vector<Case> cases = {
        {"/w/flat/a.md", std::nullopt},
        {"/w/flat/sub/a.md", "in a subfolder the agent may not read"},
        {"/w/deep/sub/sub/a.md", std::nullopt},
        {"/w/deep/flat/a.md", std::nullopt},
        {"/w/deep/flat/sub/a.md", "in a subfolder the agent may not read"},
        {"/w/flatter/a.md", "outside the agent's folders"},
        {"/w/a.md", "outside the agent's folders"},
        {"/w/deep/.env.local", "a secret file"},
        {"/elsewhere/id_rsa", "a secret file"},
        {"/w/flat/sub/server.PEM", "a secret file"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(agent_run::instructions::refusal(c.path, roots), c.reason) << c.path;
    // With no roots, even a path allowed above is outside.
    EXPECT_EQ(agent_run::instructions::refusal("/w/flat/a.md", {}), "outside the agent's folders");
}

} // namespace
