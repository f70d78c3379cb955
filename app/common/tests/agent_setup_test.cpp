// This computer's agent setups and model providers: their readers and writers through a real
// store, the checks before a setup is saved over real folder trees with links, the setup's hash
// and how a Test pass is carried over.
#include "app/common/agent_setup.h"

#include "core/records/json.h"
#include "core/store/store.h"
#include "core/testing/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using agents::AgentSetup;
using agents::ProviderInfo;

::json::Sorted value_of(std::string_view text) {
    auto parsed = ::json::parse_sorted(text);
    // EXPECT is used because ASSERT's bare return does not compile in a function that returns a
    // value. A text that does not parse therefore marks the test as failed, and the caller goes on
    // with a default value.
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(::json::Sorted());
}

// Gives each test a store of its own. GoogleTest builds a new fixture object for every TEST_F, so
// settings that one test saves are not there in the next, and a test may start by expecting
// nothing to be stored.
class SetupStore : public ::testing::Test {
protected:
    // Declared before the store on purpose: members are destroyed in reverse order, so the store
    // goes first and the folder holding its database file after it.
    test_support::TempDir dir;
    // Empty until SetUp has opened the store, since opening can fail and there is no store to hold
    // before that.
    std::optional<store::Store> st;

    void SetUp() override {
        auto opened = store::Store::open(dir / "a.db", test_support::key(), false);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use *st without checking it.
        ASSERT_TRUE(opened) << opened.error().message();
        st.emplace(std::move(*opened));
    }
    // Saves JSON text as it stands, without going through to_value(), which is how the tests store
    // shapes that the writers would not produce: missing keys, wrong types, arrays in place of
    // objects. The ASSERT returns from this helper only; a test whose put failed is marked failed
    // but runs on.
    void put(const std::string &name, std::string_view value) {
        ASSERT_TRUE(st->set_local_setting(name, value_of(value)));
    }
};

// Every field differs from its default (limits 120, 1.0 and 12 against 300, 0.5 and 30), so a
// field dropped while writing or reading shows up when the setups are compared. The two folders
// carry different subfolders flags for the same reason.
AgentSetup full_setup() {
    AgentSetup s;
    s.folders = {{"/w/a", true}, {"/w/b", false}};
    s.skills = {"/s/one"};
    s.tools = {{"git", "mcp-git", {"--ro"}, {"log", "show"}}};
    s.provider = "0123456789ab";
    s.model = "sonnet";
    s.limits = {120, 1.0, 12};
    s.global_claude_md = true;
    s.test_passed = "pass";
    return s;
}

// Goes from the plain round trip to the two key orders, then through texts that must still read,
// and last through texts that must be refused as damaged. All of them use the one setting name, so
// each stored value replaces the one before.
TEST_F(SetupStore, SetupsRoundTripAndReadTolerantly) {
    // None stored: the default setup.
    auto none = agents::setup_from_store(*st, "0123456789ab");
    // ASSERT and not EXPECT, because the next lines dereference the result, which holds no setup
    // when reading failed.
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, AgentSetup{});
    // The numbers are written out because the comparison with AgentSetup{} above would still hold
    // if the defaults themselves were changed.
    EXPECT_EQ(none->limits, (agents::Limits{300, 0.5, 30}));

    const AgentSetup setup = full_setup();
    // The setting's name is spelled out here, "agent_setup." and then the agent's id, so the test
    // also pins the name under which setup_from_store looks. Setups already saved would no longer
    // be found if that name changed.
    ASSERT_TRUE(st->set_local_setting("agent_setup.0123456789ab", setup.to_value()));
    auto back = agents::setup_from_store(*st, "0123456789ab");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, setup);
    // Another agent's setting is not this one's.
    EXPECT_EQ(agents::setup_from_store(*st, "ba9876543210").value(), AgentSetup{});

    // The stored text lists keys in byte order; the front end's in field order.
    EXPECT_TRUE(
        ::json::write(setup.to_value()).starts_with(R"({"folders":[{"path":"/w/a","subfolders")"));
    // In byte order "globalClaudeMd" is directly followed by "limits", and "model" comes later.
    // The to_ordered() text below has "model" directly before "limits", so the two checks together
    // tell the orders apart.
    EXPECT_TRUE(::json::write(setup.to_value()).find(R"("globalClaudeMd":true,"limits")") !=
                std::string::npos);
    EXPECT_TRUE(
        ::json::write(setup.to_ordered()).find(R"("model":"sonnet","limits":{"secs":120)") !=
        std::string::npos);

    // A stored text and what must hold for the setup read from it. The check is a function because
    // some cases compare one field and others the whole setup.
    struct Case {
        const char *text;
        std::function<void(const AgentSetup &)> check;
    };
    // These rules hold for reading: a missing key takes its default, an unknown key is ignored,
    // and limits are filled in one by one, so {"secs":10} gives 10, 0.5 and 30. An array may stop
    // early: [5] sets secs alone, and the folder ["/w/b"] gets subfolders false.
    const std::vector<Case> reads = {
        {"{}", [](const AgentSetup &s) { EXPECT_EQ(s, AgentSetup{}); }},
        {R"({"limits":{"secs":10},"unknown":[1]})",
         [](const AgentSetup &s) {
             EXPECT_EQ(s.limits, (agents::Limits{10, 0.5, 30}));
         }},
        {R"({"limits":{"usd":2,"turns":4294967295}})",
         [](const AgentSetup &s) {
             // 4294967295 is the largest value a 32-bit unsigned number holds, so it must still
             // read; one more is among the damaged texts below. The whole number 2 is accepted for
             // the cost, which is a double.
             EXPECT_EQ(s.limits, (agents::Limits{300, 2.0, 4294967295u}));
         }},
        {R"({"testPassed":null,"folders":[{"path":"/x"}]})",
         [](const AgentSetup &s) {
             EXPECT_EQ(s.folders, (std::vector<agents::FolderSpec>{{"/x", false}}));
             EXPECT_FALSE(s.test_passed);
         }},
        // A tool without "allowed" reads; the check refuses it later.
        {R"({"tools":[{"name":"t","command":"c"}]})",
         [](const AgentSetup &s) {
             // Ends this check before tools[0] is touched if the tool was not read, since indexing
             // an empty vector is undefined.
             ASSERT_EQ(s.tools.size(), 1u);
             EXPECT_TRUE(s.tools[0].allowed.empty());
             EXPECT_TRUE(s.tools[0].args.empty());
         }},
        // Every object also as the array of its values in field order.
        {R"([[["/w/a",true],["/w/b"]],["/s/one"],[["git","mcp-git",["--ro"],["log","show"]]],)"
         R"("0123456789ab","sonnet",[120,1,12],true,"pass"])",
         [](const AgentSetup &s) { EXPECT_EQ(s, full_setup()); }},
        {R"({"limits":[5]})",
         [](const AgentSetup &s) {
             EXPECT_EQ(s.limits, (agents::Limits{5, 0.5, 30}));
         }},
    };
    // The text is streamed into the messages, as the cases have no names and a failure would
    // otherwise not say which one it was.
    for (const auto &c : reads) {
        put("agent_setup.0123456789ab", c.text);
        auto read = agents::setup_from_store(*st, "0123456789ab");
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        c.check(*read);
    }

    // Each text breaks one rule: a wrong type, a required key left out (a folder's path, a tool's
    // command), a null where none is allowed, or a number out of range. Only testPassed takes
    // null. turns 4294967296 is one more than 32 bits hold, and the last array has nine values for
    // eight fields.
    const char *damaged[] = {
        R"({"provider":null})",
        R"({"model":3})",
        R"({"folders":{}})",
        R"({"folders":[{"subfolders":true}]})",
        R"({"folders":[{"path":"/x","subfolders":"yes"}]})",
        R"({"tools":[{"name":"t"}]})",
        R"({"tools":[{"name":"t","command":"c","allowed":[1]}]})",
        R"({"skills":["a",null]})",
        R"({"limits":{"secs":-1}})",
        R"({"limits":{"secs":1.5}})",
        R"({"limits":{"turns":4294967296}})",
        R"({"limits":{"usd":"1"}})",
        R"({"limits":null})",
        R"({"globalClaudeMd":null})",
        R"({"testPassed":1})",
        R"("setup")",
        R"([[],[],[],"","",{},false,null,9])",
    };
    for (const char *text : damaged) {
        put("agent_setup.0123456789ab", text);
        auto read = agents::setup_from_store(*st, "0123456789ab");
        ASSERT_FALSE(read) << text;
        // The prefix is 39 characters long, so a size above 40 means that a reason of at least two
        // characters follows it. The reason's wording is left open.
        EXPECT_TRUE(read.error().starts_with("the setup on this computer is damaged: ") &&
                    read.error().size() > 40)
            << text << ": " << read.error();
    }
}

// Does for the provider list what the test above does for setups: round trip, both key orders,
// tolerant reading and damage. The whole list is stored under one setting, so a single bad entry
// makes the read of all providers fail.
TEST_F(SetupStore, ProvidersRoundTripAndDamage) {
    EXPECT_EQ(agents::providers_from_store(*st).value(), std::vector<ProviderInfo>{});

    // Only the middle provider has a base address, so the texts below show both how one is written
    // and that the key is left out, not written as null, when there is none.
    const std::vector<ProviderInfo> providers = {{"aaaaaaaaaaaa", "subscription", std::nullopt},
                                                 {"bbbbbbbbbbbb", "ollama", "http://h:1/"},
                                                 {"cccccccccccc", "claude_api", std::nullopt}};
    ::json::Sorted list = ::json::Sorted::array();
    for (const auto &p : providers)
        list.push_back(p.to_value());
    ASSERT_TRUE(st->set_local_setting("providers", list));
    EXPECT_EQ(agents::providers_from_store(*st).value(), providers);
    EXPECT_EQ(::json::write(list),
              R"([{"id":"aaaaaaaaaaaa","kind":"subscription"},)"
              R"({"baseUrl":"http://h:1/","id":"bbbbbbbbbbbb","kind":"ollama"},)"
              R"({"id":"cccccccccccc","kind":"claude_api"}])");
    // Field order puts the id first, whereas the stored text above begins with baseUrl, the
    // smallest key in byte order.
    EXPECT_EQ(::json::write(providers[1].to_ordered()),
              R"({"id":"bbbbbbbbbbbb","kind":"ollama","baseUrl":"http://h:1/"})");

    // Kinds are not checked on reading: "new" and "k" come back as they are. A null baseUrl and an
    // array that ends before it both mean no address, and the unknown key "x" is ignored.
    put("providers",
        R"([{"id":"a","kind":"new","baseUrl":null,"x":1},["b","ollama","u"],["c","k"]])");
    EXPECT_EQ(agents::providers_from_store(*st).value(),
              (std::vector<ProviderInfo>{
                  {"a", "new", std::nullopt}, {"b", "ollama", "u"}, {"c", "k", std::nullopt}}));

    // In turn: an object in place of the list, no id, no kind, an id that is a number, an address
    // that is a number, and two entries that are neither object nor array.
    for (const char *text : {R"({"id":"a","kind":"ollama"})", R"([{"kind":"ollama"}])",
                             R"([{"id":"a"}])", R"([{"id":1,"kind":"ollama"}])",
                             R"([{"id":"a","kind":"ollama","baseUrl":2}])", R"([3])", R"(["a"])"}) {
        put("providers", text);
        auto read = agents::providers_from_store(*st);
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().starts_with("the providers on this computer are damaged: ") &&
                    read.error().size() > 45)
            << text << ": " << read.error();
    }
}

// Builds one folder tree and runs every case against it. check_setup gives back a single error
// text, so a case with several things wrong also pins which rule is looked at first.
TEST(CheckSetup, EachRuleWithItsText) {
    test_support::TempDir tmp;
    // With the temporary folder's own path resolved, the only links in play are the ones made
    // below.
    const fs::path root = fs::canonical(tmp.path());
    // "skill_md_dir/SKILL.md" is made as a folder, to show that the name alone is not enough for a
    // skill. Parents and children are both listed, which is harmless: create_directories accepts a
    // folder that is already there.
    for (const char *d : {"a", "a/inner", "b", "skill", "skill/work", "skill_no_md", "skill_md_dir",
                          "skill_md_dir/SKILL.md", "skill_link_md", "home"})
        fs::create_directories(root / d);
    test_support::write_file(root / "skill" / "SKILL.md", "# a skill");
    test_support::write_file(root / "b" / "file.txt", "x");
    test_support::write_file(root / "SKILL-target.md", "# linked");
    fs::create_symlink(root / "SKILL-target.md", root / "skill_link_md" / "SKILL.md");
    // The links make a path's text and its real place disagree. a_link is a second name for a;
    // inner_link looks like a neighbour of a but leads into it; skill/inside_link looks as if it
    // lay in the skill but leads to a/inner. Checks that compared texts alone would get these
    // cases wrong.
    fs::create_directory_symlink(root / "a", root / "a_link");
    fs::create_directory_symlink(root / "a" / "inner", root / "inner_link");
    fs::create_directory_symlink(root / "a" / "inner", root / "skill" / "inside_link");
    fs::create_directories(root / "a" / "inner" / "skill2");
    test_support::write_file(root / "a" / "inner" / "skill2" / "SKILL.md", "# inner");

    // Only joins texts, so it also serves for paths that do not exist, such as "gone", and keeps
    // the slash at the end of "skill/".
    const auto p = [&](const char *rel) { return (root / rel).string(); };
    // All other fields stay at their defaults, and the first case shows that the default setup
    // passes, so an error can come only from the folders given.
    const auto folders = [](std::vector<agents::FolderSpec> list) {
        AgentSetup s;
        s.folders = std::move(list);
        return s;
    };
    // Takes the setup by value and returns the changed copy, so that a case needing two kinds of
    // change can still be written as one expression in the table.
    const auto with = [](AgentSetup s, const std::function<void(AgentSetup &)> &change) {
        change(s);
        return s;
    };
    // The name has a letter, a digit, an underscore and a hyphen, so it covers every kind of
    // character that the rule allows.
    const agents::ToolSpec good_tool{"git-tool_2", "mcp-git", {}, {"log", "show-1"}};
    const auto tools = [&](std::vector<agents::ToolSpec> list) {
        AgentSetup s;
        s.tools = std::move(list);
        return s;
    };
    // The allowed time is 1 to 3600 seconds, and both sides of each edge have a case: 0, 1, 3600
    // and 3601. Infinity and not-a-number need their own cost cases because neither is caught by
    // testing for usd <= 0: infinity is greater, and every ordered comparison with NaN is false.
    const auto limits = [](std::uint64_t secs, double usd, std::uint32_t turns) {
        AgentSetup s;
        s.limits = {secs, usd, turns};
        return s;
    };
    // The shared end of the nesting error. It follows the inner path and the outer one, and
    // applies only when the outer folder was given without its subfolders.
    const std::string nest = ", whose subfolders the agent may not read; allow that folder's "
                             "subfolders, or remove one of the two";

    struct Case {
        const char *what;
        AgentSetup setup;
        std::string error; // empty: passes
    };
    // Nesting is judged by the real places and in either order of the list: a before a/inner and
    // a/inner before a both fail while a has no subfolders allowed. The skills are held to the
    // same rule as inner folders, but a folder inside a skill passes. A command counts as blank
    // for Unicode white space too: the byte sequences are U+00A0, U+3000 and U+2028.
    const std::vector<Case> cases = {
        {"the default setup", AgentSetup{}, ""},
        {"two separate folders", folders({{p("a"), false}, {p("b"), true}}), ""},
        {"missing folder", folders({{p("gone"), false}}),
         "folder not found: " + p("gone") + ": No such file or directory"},
        {"a file", folders({{p("b/file.txt"), false}}), p("b/file.txt") + " is not a folder"},
        {"a folder twice", folders({{p("b"), false}, {p("a"), true}, {p("a"), false}}),
         p("a") + " is given twice"},
        {"a folder and the same through a link", folders({{p("a"), true}, {p("a_link"), true}}),
         p("a") + " is given twice"},
        {"inner after outer without subfolders",
         folders({{p("a"), false}, {p("inner_link"), true}}),
         p("inner_link") + " lies inside " + p("a") + nest},
        {"inner before outer without subfolders", folders({{p("a/inner"), false}, {p("a"), false}}),
         p("a/inner") + " lies inside " + p("a") + nest},
        {"inner inside outer with subfolders", folders({{p("a"), true}, {p("a/inner"), false}}),
         ""},
        {"skill inside a folder without subfolders",
         with(folders({{p("a/inner"), false}}),
              [&](AgentSetup &s) { s.skills = {p("a/inner/skill2")}; }),
         p("a/inner/skill2") + " lies inside " + p("a/inner") + nest},
        {"skill inside a folder with subfolders",
         with(folders({{p("a"), true}}), [&](AgentSetup &s) { s.skills = {p("a/inner/skill2")}; }),
         ""},
        {"folder inside a skill",
         with(folders({{p("skill/work"), false}, {p("skill/inside_link"), false}}),
              [&](AgentSetup &s) { s.skills = {p("skill")}; }),
         ""},
        {"a skill twice",
         with(AgentSetup{},
              [&](AgentSetup &s) {
                  // The same folder with and without a slash at the end counts as one, and the
                  // error names it without the slash.
                  s.skills = {p("skill"), p("skill/")};
              }),
         p("skill") + " is given twice"},
        {"skill without SKILL.md",
         with(AgentSetup{},
              [&](AgentSetup &s) {
                  // The first skill is a good one, so the error must name the second and not
                  // simply the first in the list.
                  s.skills = {p("skill"), p("skill_no_md")};
              }),
         "the skill folder " + p("skill_no_md") + " has no SKILL.md"},
        {"SKILL.md a folder",
         with(AgentSetup{}, [&](AgentSetup &s) { s.skills = {p("skill_md_dir")}; }),
         "the skill folder " + p("skill_md_dir") + " has no SKILL.md"},
        {"SKILL.md a link to a file",
         with(AgentSetup{}, [&](AgentSetup &s) { s.skills = {p("skill_link_md")}; }), ""},
        {"missing skill", with(AgentSetup{}, [&](AgentSetup &s) { s.skills = {p("nothing")}; }),
         "folder not found: " + p("nothing") + ": No such file or directory"},
        {"a good tool", tools({good_tool}), ""},
        {"tool name with a space", tools({good_tool, {"my tool", "c", {}, {"a"}}}),
         R"(tool name "my tool": use letters, digits, _ and - only)"},
        {"empty tool name", tools({{"", "c", {}, {"a"}}}),
         R"(tool name "": use letters, digits, _ and - only)"},
        {"non-ASCII tool name", tools({{"t\xc3\xa9", "c", {}, {"a"}}}),
         "tool name \"t\xc3\xa9\": use letters, digits, _ and - only"},
        {"blank command", tools({{"t", " \t", {}, {"a"}}}), "tool t: no command"},
        {"a command of no-break spaces", tools({{"t", "\xc2\xa0 \xc2\xa0", {}, {"a"}}}),
         "tool t: no command"},
        {"a command of other Unicode white space",
         tools({{"t", "\xe3\x80\x80\xe2\x80\xa8", {}, {"a"}}}), "tool t: no command"},
        {"no allowed actions", tools({{"t", "c", {"any arg"}, {}}}),
         "the tool t has no allowed actions; allow at least one, or leave the tool out"},
        {"bad action name", tools({{"t", "c", {}, {"ok", "rm -rf"}}}),
         R"(tool t: action name "rm -rf": use letters, digits, _ and - only)"},
        {"empty action name", tools({{"t", "c", {}, {""}}}),
         R"(tool t: action name "": use letters, digits, _ and - only)"},
        {"limits at their edges", limits(3600, 0.01, 1), ""},
        {"time limit 0", limits(0, 0.5, 30), "the time limit must be at least 1 second"},
        {"time limit 3601", limits(3601, 0.5, 30),
         "the time limit must be at most 3600 seconds (the relay's longest run)"},
        {"usd 0", limits(300, 0, 30), "the cost limit must be a positive amount"},
        {"usd negative", limits(300, -1, 30), "the cost limit must be a positive amount"},
        {"usd infinite", limits(300, std::numeric_limits<double>::infinity(), 30),
         "the cost limit must be a positive amount"},
        {"usd not a number", limits(300, std::numeric_limits<double>::quiet_NaN(), 30),
         "the cost limit must be a positive amount"},
        {"turns 0", limits(300, 0.5, 0), "the turn limit must be at least 1"},
        {"several wrong limits", limits(3601, 0, 0),
         "the time limit must be at most 3600 seconds (the relay's longest run)"},
        {"folders come before tools and limits",
         with(folders({{p("gone"), false}}),
              [](AgentSetup &s) {
                  // Everything is wrong here: a missing folder, a tool with no name, command or
                  // actions, and three zero limits. The folder's error must be the one returned.
                  s.tools = {{"", "", {}, {}}};
                  s.limits = {0, 0, 0};
              }),
         "folder not found: " + p("gone") + ": No such file or directory"},
    };
    for (const auto &c : cases) {
        auto checked = agents::check_setup(c.setup);
        // Three ways, because error() may be read only when there is an error. In the first branch
        // the message is streamed only if the expectation fails, and then an error exists; a case
        // that passed though it should not gets its own failure. None of them is fatal, so the
        // remaining cases still run.
        if (c.error.empty())
            EXPECT_TRUE(checked) << c.what << ": " << checked.error();
        else if (checked)
            ADD_FAILURE() << c.what << ": passed";
        else
            EXPECT_EQ(checked.error(), c.error) << c.what;
    }
}

// Pins the exact text that is hashed, then which changes alter the hash, then when an earlier pass
// is kept. Any change to that text gives other hashes, and passes stored before it would no longer
// match.
TEST(SetupHash, TextHashAndCarriedPass) {
    // The values are picked for places where two writers could differ: a quote in a path, a
    // non-ASCII letter, a line break, and a cost that is a whole number.
    AgentSetup s;
    s.folders = {{"/w/\"q\"", true}};
    s.skills = {"/s"};
    s.tools = {{"t", "c", {"-x"}, {"a"}}};
    s.provider = "p";
    s.model = "m\xc3\xa9\n";
    s.limits = {60, 1, 5};
    s.test_passed = "old";
    // The fields stand in field order, the quote and the line break are escaped, and é stays as
    // its two UTF-8 bytes. The cost 1 is written as 1.0, and testPassed is null although the setup
    // holds "old".
    EXPECT_EQ(agents::setup_hash_text(s),
              R"({"folders":[{"path":"/w/\"q\"","subfolders":true}],"skills":["/s"],)"
              R"("tools":[{"name":"t","command":"c","args":["-x"],"allowed":["a"]}],)"
              "\"provider\":\"p\",\"model\":\"m\xc3\xa9\\n\",\"limits\":{\"secs\":60,\"usd\":1.0,"
              R"("turns":5},"globalClaudeMd":false,"testPassed":null})");
    EXPECT_EQ(agents::setup_hash_text(AgentSetup{}),
              R"({"folders":[],"skills":[],"tools":[],"provider":"","model":"",)"
              R"("limits":{"secs":300,"usd":0.5,"turns":30},"globalClaudeMd":false,)"
              R"("testPassed":null})");
    // The SHA-256 of that text, in lower-case hexadecimal.
    EXPECT_EQ(agents::setup_hash(AgentSetup{}),
              "cd7aa3a398aab11815339463c80629b37c69a1c5be721dc1679776a8de3eac0f");

    const std::string hash = agents::setup_hash(s);
    // SHA-256 gives 32 bytes, and each takes two hexadecimal digits.
    EXPECT_EQ(hash.size(), 64u);
    // The hash must not depend on the pass kept in the setup. If it did, storing a pass would
    // change the very hash that the pass is compared with.
    AgentSetup other_pass = s;
    other_pass.test_passed.reset();
    EXPECT_EQ(agents::setup_hash(other_pass), hash);

    // Each function makes one change that must give another hash. The cost moves by only
    // 0.0000000001, so the text has to carry enough digits to keep that amount apart from 1.0.
    const std::vector<std::function<void(AgentSetup &)>> changes = {
        [](AgentSetup &x) {
            x.folders.push_back({"/w/b", false});
        },
        [](AgentSetup &x) { x.folders[0].subfolders = false; },
        [](AgentSetup &x) { x.skills.clear(); },
        [](AgentSetup &x) { x.tools[0].args.clear(); },
        [](AgentSetup &x) { x.tools[0].allowed.push_back("b"); },
        [](AgentSetup &x) { x.provider = "q"; },
        [](AgentSetup &x) { x.model = "m"; },
        [](AgentSetup &x) { x.limits.secs = 61; },
        [](AgentSetup &x) { x.limits.usd = 1.0000000001; },
        [](AgentSetup &x) { x.limits.turns = 6; },
        [](AgentSetup &x) { x.global_claude_md = true; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // A fresh copy each time, so the changes do not add up and a failure points at one of
        // them, counted from 0.
        AgentSetup changed = s;
        changes[i](changed);
        EXPECT_NE(agents::setup_hash(changed), hash) << "change " << i;
    }
    // The order of the folders counts: the same two folders swapped give another hash, so
    // reordering them alone is enough to lose a pass.
    AgentSetup two = s;
    two.folders.push_back({"/w/b", false});
    AgentSetup swapped = two;
    std::swap(swapped.folders[0], swapped.folders[1]);
    EXPECT_NE(agents::setup_hash(swapped), agents::setup_hash(two));

    // The pass is kept only when it equals the current hash. No earlier pass, or one from another
    // setup, gives none.
    EXPECT_EQ(agents::carry_test_pass(hash, hash), hash);
    EXPECT_EQ(agents::carry_test_pass(std::nullopt, hash), std::nullopt);
    EXPECT_EQ(agents::carry_test_pass(agents::setup_hash(two), hash), std::nullopt);
    // The comparison is exact, so the same digits in upper case do not count as a match. This
    // needs at least one letter from a to f in the hash, or the two texts would be equal.
    std::string upper = hash;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(agents::carry_test_pass(upper, hash), std::nullopt);
}

} // namespace
