#include "agent-run/src/lib/prepare.h"

#include "agent-run/src/instructions/instructions.h"
#include "agent-run/tests/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using agent_run::Prepared;
using agent_run::TestControls;
using namespace agent_run::spec;

using Pairs = std::vector<std::pair<std::string, std::string>>;

const Pairs PARENT_ENV = {
    {"PATH", "/usr/bin:/bin"},
    {"HOME", "/home/ann"},
    {"ANTHROPIC_API_KEY", "sk-ant-parent"},
    {"DISPLAY", ":0"},
    {"XDG_RUNTIME_DIR", "/run/user/1000"},
};

const std::string SECRET_DENY =
    R"x("Read(//**/.env*)","Read(//**/*.pem)","Read(//**/*.key)","Read(//**/*.p12)",)x"
    R"x("Read(//**/*.pfx)","Read(//**/id_rsa*)","Read(//**/id_dsa*)","Read(//**/id_ecdsa*)",)x"
    R"x("Read(//**/id_ed25519*)","Read(//**/*credentials*)","Read(//**/.npmrc)",)x"
    R"x("Read(//**/.netrc)","Read(//**/.pgpass)")x";

// The settings text with the given allow rules and the deny rules after the secret-file ones.
std::string settings_text(const std::string &allow, const std::string &more_deny = "") {
    return R"({"autoMemoryEnabled":false,"permissions":{"allow":[)" + allow +
           R"(],"blockReadsOutsideWorkingDirectories":true,"deny":[)" + SECRET_DENY + more_deny +
           "]}}";
}

// The whole argument list before any "--add-dir".
std::vector<std::string> locked_down(const std::string &model, const fs::path &run_dir,
                                     const std::string &settings, const std::string &mcp,
                                     const std::string &turns, const std::string &budget) {
    return {"-p",
            "--output-format",
            "stream-json",
            "--verbose",
            "--model",
            model,
            "--system-prompt-file",
            (run_dir / "instructions.md").string(),
            "--setting-sources",
            "",
            "--settings",
            settings,
            "--restricted",
            "--tools",
            "Read,Grep,Glob",
            "--strict-mcp-config",
            "--mcp-config",
            mcp,
            "--disable-slash-commands",
            "--permission-mode",
            "dontAsk",
            "--no-session-persistence",
            "--max-turns",
            turns,
            "--max-budget-usd",
            budget};
}

std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder; empty when it does not exist.
std::vector<std::string> entries(const fs::path &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    return out;
}

class Prepare : public ::testing::Test {
protected:
    RunSpec request() const {
        RunSpec spec;
        spec.model = "stand-in";
        spec.provider = Ollama{"http://127.0.0.1:11434"};
        spec.runs_dir = tmp / "data" / "agent-runs";
        spec.max_budget_usd = 0.5;
        spec.time_limit_secs = 90;
        spec.max_turns = 7;
        return spec;
    }
    agent_run::Result<Prepared> prepare(const RunSpec &spec, const TestControls &controls = {}) {
        return agent_run::prepare(spec, keys, PARENT_ENV, controls);
    }
    // A folder with one file in it.
    fs::path folder(const std::string &name) const {
        fixture::write(tmp / name / "readme.md", "about " + name);
        return tmp / name;
    }
    fs::path skill(const std::string &name) const {
        fixture::write(tmp / name / "SKILL.md", "How to " + name + ".");
        return tmp / name;
    }

    fixture::TempDir tmp;
    std::map<std::string, std::string> stored = {{"k1", "sk-ant-stored"}};
    KeyLookup keys = [this](std::string_view id) -> std::optional<std::string> {
        auto it = stored.find(std::string(id));
        if (it == stored.end())
            return std::nullopt;
        return it->second;
    };
};

TEST_F(Prepare, WithoutFoldersTheHostStartsInTheRunFolder) {
    RunSpec spec = request();
    auto prepared = prepare(spec);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    const fs::path run_dir = prepared->run_dir;
    auto owner = std::make_unique<Prepared>(std::move(*prepared));
    prepared = std::unexpected(agent_run::Error("moved"));
    EXPECT_EQ(run_dir.parent_path(), spec.runs_dir);
    EXPECT_TRUE(run_dir.filename().string().starts_with("run-"));

    EXPECT_EQ(owner->program, "claude");
    EXPECT_EQ(owner->args, locked_down("stand-in", run_dir, settings_text(""),
                                       R"({"mcpServers":{}})", "7", "0.5"));
    EXPECT_EQ(owner->start_folder, run_dir / "start");
    EXPECT_TRUE(fs::is_directory(run_dir / "start"));
    EXPECT_EQ(read_file(run_dir / "instructions.md"),
              std::string(agent_run::instructions::BASE_INSTRUCTIONS) + "\n");
    EXPECT_TRUE(owner->notes.empty());
    EXPECT_EQ(owner->time_limit_secs, 90u);
    EXPECT_FALSE(owner->counts_cost);
    EXPECT_EQ(owner->env.at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:11434");
    EXPECT_EQ(owner->env.count("DISPLAY"), 0u);
    // The host's runtime folder is an empty private one in the run folder, not the user's.
    EXPECT_EQ(owner->env.at("XDG_RUNTIME_DIR"), (run_dir / "runtime").string());
    EXPECT_TRUE(fs::is_empty(run_dir / "runtime"));
    EXPECT_EQ(fs::status(run_dir / "runtime").permissions(), fs::perms::owner_all);
    EXPECT_EQ(owner->env.at("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/dev/null");

    // The run folder lives as long as the prepared run.
    owner.reset();
    EXPECT_FALSE(fs::exists(run_dir));
}

TEST_F(Prepare, TwoFoldersAndASkill) {
    RunSpec spec = request();
    const fs::path first = folder("notes"), second = folder("papers"), writer = skill("writer");
    spec.folders = {{first, false}, {second, true}};
    spec.skills = {writer};
    spec.orders = {"  Be brief.  "};
    spec.program = "/opt/claude/bin/claude";
    spec.max_turns = 12;
    spec.max_budget_usd = 1;
    auto prepared = prepare(spec);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();

    auto expected = locked_down("stand-in", prepared->run_dir,
                                settings_text("", ",\"Read(/" + first.string() + "/*/**/*)\""),
                                R"({"mcpServers":{}})", "12", "1");
    for (const fs::path &extra : {second, writer}) {
        expected.push_back("--add-dir");
        expected.push_back(extra.string());
    }
    EXPECT_EQ(prepared->args, expected);
    EXPECT_EQ(prepared->program, "/opt/claude/bin/claude");
    EXPECT_EQ(prepared->start_folder, first);
    EXPECT_FALSE(fs::exists(prepared->run_dir / "start"));
    const std::string text = read_file(prepared->run_dir / "instructions.md");
    EXPECT_NE(
        text.find("\n# Skill: writer\n\nIts folder, which you can read: " + writer.string() + "\n"),
        std::string::npos);
    EXPECT_TRUE(text.ends_with("\n# Orders from your owner\n\n- Be brief.\n"));
}

TEST_F(Prepare, TwoToolsGiveOneServerEachAndAnAllowRulePerAction) {
    RunSpec spec = request();
    spec.tools = {
        {"notes",
         "/usr/bin/notes-mcp",
         {"--root", "/a b/\"q\"\\\xc3\xa9\n\x01\x7f"},
         {"search", "read"}},
        {"Cal-2_x", " cal ", {}, {"list"}},
    };
    auto prepared = prepare(spec);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    EXPECT_EQ(prepared->args[11],
              settings_text(R"("mcp__notes__search","mcp__notes__read","mcp__Cal-2_x__list")"));
    // Servers by name in byte order; only the quote, the backslash and control characters are
    // escaped.
    EXPECT_EQ(prepared->args[17],
              "{\"mcpServers\":{\"Cal-2_x\":{\"args\":[],\"command\":\" cal \",\"type\":\"stdio\"},"
              "\"notes\":{\"args\":[\"--root\",\"/a b/\\\"q\\\"\\\\\xc3\xa9\\n\\u0001\x7f\"],"
              "\"command\":\"/usr/bin/notes-mcp\",\"type\":\"stdio\"}}}");
}

TEST_F(Prepare, TheBudgetIsAPlainDecimal) {
    for (auto [budget, text] : std::vector<std::pair<double, std::string>>{
             {1, "1"}, {0.5, "0.5"}, {0.0001, "0.0001"}, {20, "20"}, {1e-7, "0.0000001"}}) {
        RunSpec spec = request();
        spec.max_budget_usd = budget;
        auto prepared = prepare(spec);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
        EXPECT_EQ(prepared->args[24], "--max-budget-usd");
        EXPECT_EQ(prepared->args[25], text) << budget;
    }
    EXPECT_EQ(agent_run::plain_decimal(1e21), "1000000000000000000000");
    EXPECT_EQ(agent_run::plain_decimal(0.1 + 0.2), "0.30000000000000004");
    // The smallest positive number passes and reads back to itself.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::string written = agent_run::plain_decimal(tiny);
    EXPECT_TRUE(written.starts_with("0.000")) << written;
    EXPECT_EQ(written.find('e'), std::string::npos);
    EXPECT_EQ(std::strtod(written.c_str(), nullptr), tiny);
    RunSpec spec = request();
    spec.max_budget_usd = tiny;
    EXPECT_TRUE(prepare(spec).has_value());
}

// Each dropped flag takes the argument after it too, unless that is another flag.
TEST_F(Prepare, DroppedFlags) {
    RunSpec spec = request();
    spec.folders = {{folder("notes"), true}, {folder("papers"), true}};
    auto whole = prepare(spec);
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    ASSERT_EQ(whole->args.size(), 28u);

    struct Case {
        std::vector<std::string> drop;
        std::vector<std::size_t> gone; // indices into the whole list
    };
    const std::vector<Case> cases = {
        {{"-p"}, {0}},
        {{"--output-format"}, {1, 2}},
        {{"--verbose"}, {3}},
        {{"--model"}, {4, 5}},
        {{"--system-prompt-file"}, {6, 7}},
        {{"--setting-sources"}, {8, 9}},
        {{"--settings"}, {10, 11}},
        {{"--restricted"}, {12}},
        {{"--tools"}, {13, 14}},
        {{"--strict-mcp-config"}, {15}},
        {{"--mcp-config"}, {16, 17}},
        {{"--disable-slash-commands"}, {18}},
        {{"--permission-mode"}, {19, 20}},
        {{"--no-session-persistence"}, {21}},
        {{"--max-turns"}, {22, 23}},
        {{"--max-budget-usd"}, {24, 25}},
        {{"--add-dir"}, {26, 27}},
        {{"--verbose", "--model", "--max-turns"}, {3, 4, 5, 22, 23}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < whole->args.size(); ++i)
            if (std::find(c.gone.begin(), c.gone.end(), i) == c.gone.end())
                expected.push_back(whole->args[i]);
        auto dropped = prepare(spec, {c.drop, std::nullopt});
        ASSERT_TRUE(dropped.has_value()) << dropped.error().text();
        // Only the run folder's name differs between two preparations.
        for (auto &arg : expected)
            if (arg == (whole->run_dir / "instructions.md").string())
                arg = (dropped->run_dir / "instructions.md").string();
        EXPECT_EQ(dropped->args, expected) << c.drop[0];
    }
}

TEST_F(Prepare, TestControlsReplaceTheInstructionsAndNotesAreCarried) {
    RunSpec spec = request();
    const fs::path work = folder("work");
    fixture::write(work / "CLAUDE.md", "Rules.\n@.env\n");
    fixture::write(work / ".env", "KEY=1");
    spec.folders = {{work, false}};
    auto prepared = prepare(spec, {{}, "Only this."});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    const std::string text = read_file(prepared->run_dir / "instructions.md");
    EXPECT_TRUE(text.starts_with("Only this.\n\n# Project instructions (from CLAUDE.md of the "
                                 "start folder)\n\nRules.\n@.env\n"))
        << text;
    EXPECT_EQ(text.find("KEY=1"), std::string::npos);
    EXPECT_EQ(prepared->notes, std::vector<std::string>{"import @.env skipped: a secret file"});
}

TEST_F(Prepare, ARelativeRunsFolderStillNamesTheInstructionFileAbsolutely) {
    RunSpec spec = request();
    fs::create_directories(tmp / "cwd");
    const fs::path was = fs::current_path();
    fs::current_path(tmp / "cwd");
    spec.runs_dir = "runs";
    auto prepared = prepare(spec);
    fs::current_path(was);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    EXPECT_EQ(prepared->run_dir.parent_path(), tmp / "cwd" / "runs");
    EXPECT_EQ(prepared->args[7],
              (tmp / "cwd" / "runs" / prepared->run_dir.filename() / "instructions.md").string());
}

// The two Claude providers give no address; they expect a reported cost.
TEST_F(Prepare, ProvidersGiveTheirVariablesAndSayWhetherCostIsCounted) {
    struct Case {
        const char *name;
        Provider provider;
        std::map<std::string, std::string> vars; // the ANTHROPIC_ variables expected
        bool counts_cost;
    };
    const std::map<std::string, std::string> models = {
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "stand-in"},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "stand-in"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "stand-in"},
        {"ANTHROPIC_SMALL_FAST_MODEL", "stand-in"}};
    auto with_models = [&](std::map<std::string, std::string> vars) {
        vars.insert(models.begin(), models.end());
        return vars;
    };
    const std::vector<Case> cases = {
        {"subscription", Subscription{}, {}, true},
        {"api key", ApiKey{"k1"}, {{"ANTHROPIC_API_KEY", "sk-ant-stored"}}, true},
        {"ollama", Ollama{"http://gpu.lan:11434"},
         with_models({{"ANTHROPIC_API_KEY", ""},
                      {"ANTHROPIC_AUTH_TOKEN", "ollama"},
                      {"ANTHROPIC_BASE_URL", "http://gpu.lan:11434"}}),
         false},
        {"other endpoint", BaseUrl{"https://models.example", "k1"},
         with_models({{"ANTHROPIC_API_KEY", ""},
                      {"ANTHROPIC_AUTH_TOKEN", "sk-ant-stored"},
                      {"ANTHROPIC_BASE_URL", "https://models.example"}}),
         false},
    };
    for (const auto &c : cases) {
        RunSpec spec = request();
        spec.provider = c.provider;
        auto prepared = prepare(spec);
        ASSERT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error().text();
        std::map<std::string, std::string> vars;
        for (const auto &[name, value] : prepared->env)
            if (name.starts_with("ANTHROPIC_"))
                vars[name] = value;
        EXPECT_EQ(vars, c.vars) << c.name;
        EXPECT_EQ(prepared->env.at("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), "1") << c.name;
        EXPECT_EQ(prepared->env.at("PATH"), "/usr/bin:/bin") << c.name;
        EXPECT_EQ(prepared->counts_cost, c.counts_cost) << c.name;
    }
}

// Every failure is one sentence, and no failure leaves a run folder behind; before the run
// folder is due nothing is made at all.
TEST_F(Prepare, FailuresLeaveNoRunFolder) {
    const fs::path notes = folder("notes"), papers = folder("papers"), writer = skill("writer");
    fixture::write(tmp / "plain.txt", "not a folder");
    fs::create_directories(tmp / "no-skill");
    fixture::link(notes, tmp / "notes-link");
    fs::create_directories(notes / "inner");
    fs::create_directories(papers / "inner");
    fixture::write(papers / "inner" / "SKILL.md", "inner skill");
    fixture::write(notes / "inner" / "SKILL.md", "inner skill");
    fs::create_directories(writer / "work");
    fs::create_directories(tmp / "odd[1]");
    const std::string quoted_tmp = tmp.path().string();

    struct Case {
        const char *name;
        std::function<void(RunSpec &, TestControls &)> change;
        std::string text;
        bool before_run_folder;
    };
    const std::vector<Case> cases = {
        {"blank model first",
         [](RunSpec &s, TestControls &) {
             s.model = " \t\xe2\x80\x83";
             s.max_turns = 0;
             s.time_limit_secs = 0;
         },
         "no model given", true},
        {"no turns", [](RunSpec &s, TestControls &) { s.max_turns = 0; },
         "max_turns must be at least 1", true},
        {"zero budget", [](RunSpec &s, TestControls &) { s.max_budget_usd = 0; },
         "max_budget_usd must be a positive number", true},
        {"negative budget", [](RunSpec &s, TestControls &) { s.max_budget_usd = -1; },
         "max_budget_usd must be a positive number", true},
        {"budget not a number", [](RunSpec &s, TestControls &) { s.max_budget_usd = NAN; },
         "max_budget_usd must be a positive number", true},
        {"infinite budget", [](RunSpec &s, TestControls &) { s.max_budget_usd = INFINITY; },
         "max_budget_usd must be a positive number", true},
        {"no time", [](RunSpec &s, TestControls &) { s.time_limit_secs = 0; },
         "time_limit_secs must be at least 1", true},
        {"missing folder",
         [&](RunSpec &s, TestControls &) {
             s.folders = {{tmp / "gone", true}};
         },
         "folder not found: " + quoted_tmp + "/gone: No such file or directory", true},
        {"file as folder",
         [&](RunSpec &s, TestControls &) {
             s.folders = {{tmp / "plain.txt", true}};
         },
         quoted_tmp + "/plain.txt is not a folder", true},
        {"missing skill", [&](RunSpec &s, TestControls &) { s.skills = {tmp / "gone"}; },
         "skill folder not found: " + quoted_tmp + "/gone: No such file or directory", true},
        {"skill without SKILL.md",
         [&](RunSpec &s, TestControls &) { s.skills = {tmp / "no-skill"}; },
         "the skill folder " + quoted_tmp + "/no-skill has no SKILL.md", true},
        {"same folder twice",
         [&](RunSpec &s, TestControls &) {
             s.folders = {{notes, false}, {notes, true}};
         },
         notes.string() + " is given twice", true},
        {"folder and a link to it",
         [&](RunSpec &s, TestControls &) {
             s.folders = {{tmp / "notes-link", true}, {notes, true}};
         },
         notes.string() + " is given twice", true},
        {"folder inside one without subfolders",
         [&](RunSpec &s, TestControls &) {
             s.folders = {{notes / "inner", true}, {notes, false}};
         },
         (notes / "inner").string() + " lies inside " + notes.string() +
             ", whose subfolders the agent may not read; allow that folder's subfolders, or "
             "remove one of the two",
         true},
        {"skill inside a folder without subfolders",
         [&](RunSpec &s, TestControls &) {
             s.folders = {{notes, false}};
             s.skills = {notes / "inner"};
         },
         (notes / "inner").string() + " lies inside " + notes.string() +
             ", whose subfolders the agent may not read; allow that folder's subfolders, or "
             "remove one of the two",
         true},
        {"bad tool name",
         [](RunSpec &s, TestControls &) {
             s.tools = {{"my tool", "x", {}, {"a"}}};
         },
         "tool name \"my tool\": use letters, digits, _ and - only", false},
        {"empty tool name",
         [](RunSpec &s, TestControls &) {
             s.tools = {{"", "x", {}, {"a"}}};
         },
         "tool name \"\": use letters, digits, _ and - only", false},
        {"no actions",
         [](RunSpec &s, TestControls &) {
             s.tools = {{"t", "x", {}, {}}};
         },
         "the tool t has no allowed actions; allow at least one, or leave the tool out", false},
        {"bad action",
         [](RunSpec &s, TestControls &) {
             s.tools = {{"t", "x", {}, {"ok", "re\"ad\n"}}};
         },
         "tool t: action name \"re\\\"ad\\n\": use letters, digits, _ and - only", false},
        {"blank command",
         [](RunSpec &s, TestControls &) {
             s.tools = {{"t", " \n", {}, {"a"}}};
         },
         "tool t: no command", false},
        {"tool twice",
         [](RunSpec &s, TestControls &) {
             s.tools = {{"t", "x", {}, {"a"}}, {"t", "y", {"-v"}, {"b"}}};
         },
         "the tool t is given twice", false},
        {"folder rule impossible",
         [&](RunSpec &s, TestControls &) {
             s.folders = {{tmp / "odd[1]", false}};
         },
         quoted_tmp + "/odd[1]: quendal cannot keep the run out of this folder's subfolders, "
                      "because its path contains '['. Rename the folder, or allow its "
                      "subfolders.",
         false},
        {"missing global CLAUDE.md",
         [&](RunSpec &s, TestControls &) { s.global_claude_md = tmp / "home" / "CLAUDE.md"; },
         "cannot read the global CLAUDE.md " + quoted_tmp +
             "/home/CLAUDE.md: No such file or directory",
         false},
        {"no such flag",
         [](RunSpec &, TestControls &c) {
             c.drop_flags = {"--verbose", "--nope"};
         },
         "test control: no flag --nope to drop", false},
        {"flag dropped twice",
         [](RunSpec &, TestControls &c) {
             c.drop_flags = {"--verbose", "--verbose"};
         },
         "test control: no flag --verbose to drop", false},
        {"address without scheme",
         [](RunSpec &s, TestControls &) { s.provider = Ollama{"127.0.0.1:11434"}; },
         "provider address \"127.0.0.1:11434\" must start with http:// or https://", false},
        {"missing key", [](RunSpec &s, TestControls &) { s.provider = ApiKey{"k2"}; },
         "the provider key k2 is missing or empty", false},
    };
    for (const auto &c : cases) {
        RunSpec spec = request();
        spec.runs_dir = tmp / ("runs-" + std::string(c.name));
        TestControls controls;
        c.change(spec, controls);
        auto prepared = prepare(spec, controls);
        ASSERT_FALSE(prepared.has_value()) << c.name;
        EXPECT_EQ(prepared.error().text(), c.text) << c.name;
        if (c.before_run_folder)
            EXPECT_FALSE(fs::exists(spec.runs_dir)) << c.name;
        else
            EXPECT_EQ(entries(spec.runs_dir), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(Prepare, NestedFoldersThatMayBeReadAreAccepted) {
    const fs::path notes = folder("notes"), writer = skill("writer");
    fs::create_directories(notes / "inner");
    fs::create_directories(writer / "work");
    RunSpec spec = request();
    // Inside a folder whose subfolders are allowed, and a working folder inside a skill.
    spec.folders = {{notes, true}, {notes / "inner", false}, {writer / "work", false}};
    spec.skills = {writer};
    auto prepared = prepare(spec);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    const std::string &settings = prepared->args[11];
    EXPECT_NE(settings.find("\"Read(/" + (notes / "inner").string() + "/*/**/*)\",\"Read(/" +
                            (writer / "work").string() + "/*/**/*)\"]"),
              std::string::npos)
        << settings;
}

} // namespace
