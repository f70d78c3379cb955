// The tool list and the argument checks.
#include "session/src/tools.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Pins what a client is told about the tools, down to exact wording. A changed description, limit
// or key in the tool list has to be changed here too.
TEST(SessionTools, TheListHoldsTheSixToolsInOrderWithTheirSchemas) {
    const json list = tools::list();
    ASSERT_TRUE(list.is_array());
    std::vector<std::string> names;
    for (const auto &t : list)
        names.push_back(t.at("name"));
    // The order matters further down, where tools are picked by position: list[2] is quendal_ask
    // and list[4] is quendal_wait. Moving a tool means renumbering those lookups.
    EXPECT_EQ(names, (std::vector<std::string>{"quendal_agents", "quendal_rooms", "quendal_ask",
                                               "quendal_post", "quendal_wait", "quendal_check"}));
    for (const auto &t : list) {
        // The three keys are name, description and inputSchema; a fourth key on a tool fails here.
        EXPECT_EQ(t.size(), 3u);
        EXPECT_EQ(t.at("inputSchema").at("type"), "object");
        // The schema's side of a rule that checked_arguments also enforces, with its "unknown
        // argument" failures in the table below.
        EXPECT_EQ(t.at("inputSchema").at("additionalProperties"), false);
        // No top-level oneOf: the pinned Claude Code drops every tool of the server for a bare
        // one, and takes one beside "type": "object" out of what the model sees.
        EXPECT_FALSE(t.at("inputSchema").contains("oneOf"));
        // Ties the two functions together: a name that is listed must also be recognised.
        EXPECT_TRUE(tools::is_tool(t.at("name").get<std::string>()));
    }
    EXPECT_EQ(list[4].at("description"),
              "Wait for the answer to a question this session asked, a minute at a time. Returns "
              "the answer, marked as other people's words, or \"no answer yet\".");
    // A tool without arguments leaves "required" out instead of giving an empty array, but still
    // carries an empty "properties" object.
    EXPECT_FALSE(list[0].at("inputSchema").contains("required"));
    EXPECT_EQ(list[0].at("inputSchema").at("properties"), json::object());
    // Neither "room" nor "new" is listed, because a question needs exactly one of them. That rule
    // shows up only in checked_arguments, whose failures for both and for neither are in the table
    // below.
    EXPECT_EQ(list[2].at("inputSchema").at("required"), json({"agent", "to", "text"}));
    EXPECT_EQ(list[2].at("inputSchema").at("properties").at("new"),
              json::parse(R"({"const":true,"description":"true asks in a new room just for )"
                          R"(this conversation; it starts only once the other person accepts",)"
                          R"("type":"boolean"})"));
    // The default told to the client has to agree with the value checked_arguments fills in: the
    // table below expects {"question":"q"} to come back with "seconds" 60.
    EXPECT_EQ(list[4].at("inputSchema").at("properties").at("seconds"),
              json::parse(R"({"default":60,"description":"How many seconds to wait, 1 to 60; the )"
                          R"(default is 60","maximum":60,"minimum":1,"type":"integer"})"));
    // Checked in two steps: the tool uses the shared property, then the shared property itself is
    // spelled out. The name property is handled the same way.
    EXPECT_EQ(list[3].at("inputSchema").at("properties").at("text"), tools::text_property());
    EXPECT_EQ(tools::text_property(),
              json::parse(R"({"description":"The words to send","maxLength":20000,)"
                          R"("minLength":1,"type":"string"})"));
    EXPECT_EQ(list[1].at("inputSchema").at("properties").at("agent"),
              tools::name_property("My agent's name, as quendal_agents listed it"));
    EXPECT_EQ(tools::name_property("d"),
              json::parse(R"({"description":"d","maxLength":200,"minLength":1,"type":"string"})"));
    // The wire form: keys sorted at every depth.
    EXPECT_TRUE(list[5].dump().starts_with(
        R"({"description":"Read the named room's messages since this session last read it, at )"
        R"(most the last 50, marked as other people's words.","inputSchema":{)"
        R"("additionalProperties":false,"properties":{"agent":{"description":"My agent's name, )"
        R"(as quendal_agents listed it","maxLength":200,"minLength":1,"type":"string"},"room":)"));
}

TEST(SessionTools, IsToolComparesBytes) {
    EXPECT_TRUE(tools::is_tool("quendal_wait"));
    EXPECT_FALSE(tools::is_tool("Quendal_wait"));
    EXPECT_FALSE(tools::is_tool("quendal_wait "));
    EXPECT_FALSE(tools::is_tool(""));
}

// Counts units, not bytes: in UTF-8 "é" takes two bytes, so 200 of them make a 400-byte string.
// With n at 0 the result is empty.
std::string repeat(const std::string &unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

TEST(SessionTools, ArgumentChecksTable) {
    // The two names sit on either side of the 200 limit. The first is 400 bytes in UTF-8 and must
    // still pass, so a check that counted bytes would fail here.
    const std::string name200 = repeat("é", 200);
    const std::string name201 = repeat("é", 201);
    struct Case {
        std::string tool;
        json args;
        std::optional<std::string> failure; // none: passes unchanged (or as `passed`)
        // Null stands for "same as args", which works because no passing case expects null itself.
        json passed = nullptr;
    };
    // Cases with several faults fix which one is reported. Of zz, Zz and b it is "Zz", first in
    // byte order; with only "to" given, the missing "agent" comes before the missing "text"; "new"
    // beside an empty "room" reports the clash, not the emptiness. A single space passes, so text
    // is not trimmed before the empty check.
    const std::vector<Case> cases = {
        {"quendal_agents", json::object(), std::nullopt},
        {"quendal_agents", nullptr, "quendal_agents: arguments must be a JSON object"},
        {"quendal_agents", json::array(), "quendal_agents: arguments must be a JSON object"},
        {"quendal_agents", {{"agent", "a"}}, "quendal_agents: unknown argument \"agent\""},
        {"quendal_agents",
         {{"zz", 1}, {"Zz", 1}, {"b", 1}},
         "quendal_agents: unknown argument \"Zz\""},
        {"quendal_nothing", json::object(), "unknown tool quendal_nothing"},
        {"quendal_rooms", json::object(), "quendal_rooms: \"agent\" is required"},
        {"quendal_rooms", {{"agent", 5}}, "quendal_rooms: \"agent\" must be a string"},
        {"quendal_rooms", {{"agent", ""}}, "quendal_rooms: \"agent\" must not be empty"},
        {"quendal_rooms", {{"agent", " "}}, std::nullopt},
        {"quendal_rooms", {{"agent", name200}}, std::nullopt},
        {"quendal_rooms",
         {{"agent", name201}},
         "quendal_rooms: \"agent\" must be at most 200 characters"},
        {"quendal_rooms",
         {{"agent", "a"}, {"room", "r"}},
         "quendal_rooms: unknown argument \"room\""},
        {"quendal_ask", {{"agent", "a"}, {"to", "b"}, {"text", "t"}, {"new", true}}, std::nullopt},
        {"quendal_ask", {{"agent", "a"}, {"to", "b"}, {"text", "t"}, {"room", "r"}}, std::nullopt},
        {"quendal_ask",
         {{"agent", "a"}, {"to", "b"}, {"text", "t"}, {"new", false}},
         "quendal_ask: \"new\" must be true"},
        {"quendal_ask",
         {{"agent", "a"}, {"to", "b"}, {"text", "t"}, {"new", "true"}},
         "quendal_ask: \"new\" must be true"},
        {"quendal_ask",
         {{"agent", "a"}, {"to", "b"}, {"text", "t"}, {"new", true}, {"room", ""}},
         "quendal_ask: give either \"room\" or \"new\", not both"},
        {"quendal_ask",
         {{"agent", "a"}, {"to", "b"}, {"text", "t"}, {"room", ""}},
         "quendal_ask: \"room\" must not be empty"},
        {"quendal_ask",
         {{"agent", "a"}, {"to", "b"}, {"text", "t"}},
         "quendal_ask: give a \"room\" or set \"new\" to true"},
        {"quendal_ask", {{"agent", "a"}, {"text", "t"}}, "quendal_ask: \"to\" is required"},
        {"quendal_ask", {{"to", "b"}}, "quendal_ask: \"agent\" is required"},
        {"quendal_ask",
         {{"agent", "a"}, {"to", "b"}, {"new", true}},
         "quendal_ask: \"text\" is required"},
        {"quendal_post", {{"agent", "a"}, {"room", "r"}, {"text", " "}}, std::nullopt},
        {"quendal_post",
         {{"agent", "a"}, {"room", "r"}, {"text", ""}},
         "quendal_post: \"text\" must not be empty"},
        {"quendal_post",
         {{"agent", "a"}, {"room", "r"}, {"text", repeat("ü", 20000)}},
         std::nullopt},
        {"quendal_post",
         {{"agent", "a"}, {"room", "r"}, {"text", repeat("ü", 20001)}},
         "quendal_post: \"text\" must be at most 20000 characters"},
        {"quendal_post", {{"agent", "a"}, {"text", "t"}}, "quendal_post: \"room\" is required"},
        {"quendal_wait", {{"question", "q"}}, std::nullopt, {{"question", "q"}, {"seconds", 60}}},
        {"quendal_wait", {{"question", "q"}, {"seconds", 1}}, std::nullopt},
        {"quendal_wait", {{"question", "q"}, {"seconds", 60}}, std::nullopt},
        {"quendal_wait", json::object(), "quendal_wait: \"question\" is required"},
        {"quendal_check", {{"agent", "a"}, {"room", "r"}}, std::nullopt},
        {"quendal_check", {{"agent", "a"}}, "quendal_check: \"room\" is required"},
        {"quendal_check",
         {{"agent", "a"}, {"room", true}},
         "quendal_check: \"room\" must be a string"},
    };
    for (const auto &c : cases) {
        const auto checked = tools::checked_arguments(c.tool, c.args);
        if (c.failure) {
            // Equal only when the result holds an error with exactly this text, so arguments that
            // wrongly pass fail here as well.
            EXPECT_EQ(checked, std::unexpected(*c.failure)) << c.tool << " " << c.args.dump();
        } else {
            // Must be an ASSERT, since the next check dereferences the result. It ends the whole
            // test, so later cases do not run. The error is read only when the assertion fails,
            // which is when there is one.
            ASSERT_TRUE(checked.has_value())
                << c.tool << " " << c.args.dump() << ": " << checked.error();
            EXPECT_EQ(*checked, c.passed.is_null() ? c.args : c.passed);
        }
    }
}

TEST(SessionTools, SecondsMustBeAWholeNumberFromOneToSixty) {
    const std::string text = "quendal_wait: \"seconds\" must be a whole number from 1 to 60";
    // 30.0 and 3e1 equal 30 but parse as floating point, so the number's type counts, not just its
    // value. 18446744073709551617 is 2^64 + 1, which would wrap round to an allowed 1 in 64 bits.
    // An explicit null is refused and does not bring in the default.
    for (const char *seconds : {"0", "61", "-5", "30.5", "30.0", "3e1", "\"30\"", "true", "null",
                                "18446744073709551617", "[30]"}) {
        // Spliced in as JSON text so that the parser picks the type: 30.5 becomes a number, "30"
        // in quotes a string.
        const json args = json::parse(std::string(R"({"question":"q","seconds":)") + seconds + "}");
        EXPECT_EQ(tools::checked_arguments("quendal_wait", args), std::unexpected(text)) << seconds;
    }
    // The same shape with a plain 30 passes, which shows that the failures above come from the
    // values alone.
    EXPECT_TRUE(
        tools::checked_arguments("quendal_wait", json::parse(R"({"question":"q","seconds":30})")));
}

} // namespace
