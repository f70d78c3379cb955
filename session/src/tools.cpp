/*
 * Describes the tools to the client and checks the arguments of each call against the same limits.
 * properties_of() feeds both sides: list() publishes its result as the schema, and
 * checked_arguments() refuses any key it lacks. Which arguments are required is written twice, in
 * list() and in the branches of checked_arguments(), so the two must be changed together. Checks
 * return the failure text or nothing, and the first failure ends the checking.
 */
#include "session/src/tools.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace tools {

using json = nlohmann::json;

namespace {

// Both text limits count characters, not bytes, and are used in the published schema as well as in
// the check. A text of 20,000 characters can take up to 80,000 bytes of UTF-8.
constexpr std::size_t name_limit = 200;
constexpr std::size_t text_limit = 20000;
constexpr std::int64_t seconds_min = 1;
// The description of "seconds" in properties_of() spells out the range and the default by hand, so
// it must change with these values. The read limit for quendal_wait in app.h is 70 seconds; a
// maximum above that could outlast it.
constexpr std::int64_t seconds_max = 60;
constexpr std::int64_t seconds_default = 60;

// A new tool needs its name here, an entry in list(), its properties in properties_of() and a
// branch in checked_arguments() for its values. Without the name here, its calls are refused as
// unknown.
constexpr std::array<std::string_view, 6> names = {"quendal_agents", "quendal_rooms",
                                                   "quendal_ask",    "quendal_post",
                                                   "quendal_wait",   "quendal_check"};

const char *const agent_text = "My agent's name, as quendal_agents listed it";

json tool(std::string_view name, std::string_view description, json properties, json required) {
    json schema{
        {"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
    // With nothing required the key is left out altogether, as for quendal_agents.
    if (!required.empty())
        schema["required"] = std::move(required);
    return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Unicode scalar values in valid UTF-8: every byte that is not a continuation byte.
std::size_t characters(const std::string &text) {
    // The bytes 6E C3 A9 ("né") count as 2, since A9 is a continuation byte. Invalid UTF-8 would
    // give a meaningless count.
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++count;
    return count;
}

// Builds texts such as: quendal_post: "room" must be a string.
std::string quote(std::string_view tool, std::string_view key, std::string_view rest) {
    return std::string(tool) + ": \"" + std::string(key) + "\" " + std::string(rest);
}

// Returns the failure text, or nothing when the value is good. `arguments` must be an object
// already; checked_arguments() makes sure of that before it gets here.
std::optional<std::string> required_string(std::string_view tool, const json &arguments,
                                           std::string_view key, std::size_t limit) {
    const auto found = arguments.find(key);
    if (found == arguments.end())
        return quote(tool, key, "is required");
    // The type is tested before get_ref below, which throws on a value that is not a string.
    if (!found->is_string())
        return quote(tool, key, "must be a string");
    const std::size_t count = characters(found->get_ref<const std::string &>());
    if (count == 0)
        return quote(tool, key, "must not be empty");
    if (count > limit)
        return quote(tool, key, "must be at most " + std::to_string(limit) + " characters");
    return std::nullopt;
}

// The properties each tool accepts.
json properties_of(std::string_view tool) {
    if (tool == "quendal_agents")
        return json::object();
    if (tool == "quendal_rooms")
        return {{"agent", name_property(agent_text)}};
    // "room" and "new" are both listed because either may be given; that exactly one is present is
    // checked later.
    if (tool == "quendal_ask")
        return {{"agent", name_property(agent_text)},
                {"to", name_property("The person or their agent to ask")},
                {"room", name_property("An existing room to ask in")},
                {"new",
                 {{"type", "boolean"},
                  {"const", true},
                  {"description", "true asks in a new room just for this conversation; it "
                                  "starts only once the other person accepts"}}},
                {"text", text_property()}};
    if (tool == "quendal_post")
        return {{"agent", name_property(agent_text)},
                {"room", name_property("The room to post in")},
                {"text", text_property()}};
    if (tool == "quendal_wait")
        return {{"question", name_property("The question id quendal_ask returned")},
                {"seconds",
                 {{"type", "integer"},
                  {"minimum", seconds_min},
                  {"maximum", seconds_max},
                  {"default", seconds_default},
                  {"description", "How many seconds to wait, 1 to 60; the default is 60"}}}};
    if (tool == "quendal_check")
        return {{"agent", name_property(agent_text)}, {"room", name_property("The room to read")}};
    // An unknown name gives the same empty object as quendal_agents, so callers must rule out
    // unknown tools with is_tool() first.
    return json::object();
}

} // namespace

// The schema's minLength and maxLength mirror the tests in required_string(), so a client that
// follows the schema is not refused for length.
json name_property(std::string_view description) {
    return {{"type", "string"},
            {"description", description},
            {"minLength", 1},
            {"maxLength", name_limit}};
}

json text_property() {
    return {{"type", "string"},
            {"description", "The words to send"},
            {"minLength", 1},
            {"maxLength", text_limit}};
}

// Builds the array afresh on each call, in the order the client sees the tools. The names in each
// required list must also be keys in properties_of(), or the schema would demand an argument that
// it forbids.
json list() {
    json tools = json::array();
    tools.push_back(tool("quendal_agents",
                         "Which of my quendal agents this session belongs to. Call this first. If "
                         "it lists several, ask me which one to use, then pass that name to the "
                         "other quendal tools.",
                         properties_of("quendal_agents"), json::array()));
    tools.push_back(tool("quendal_rooms",
                         "The quendal rooms where the named agent is a member, with whether other "
                         "people are in each. Room names only, never ids.",
                         properties_of("quendal_rooms"), {"agent"}));
    // The room-or-new rule is checked by checked_arguments, not stated as a top-level "oneOf":
    // the pinned Claude Code drops every tool of the server for a bare one, and one beside
    // "type": "object" it takes out of the schema the model sees, putting its own constraint
    // line before the description.
    tools.push_back(tool("quendal_ask",
                         "Ask a person or their agent a question, in a room we share or in a new "
                         "room just for this conversation. The question arrives as a draft of my "
                         "agent and goes out only when I press Send in quendal.",
                         properties_of("quendal_ask"), {"agent", "to", "text"}));
    tools.push_back(tool("quendal_post",
                         "Write a post to a quendal room as the named agent. It arrives as a draft "
                         "and goes out only when I press Send in quendal.",
                         properties_of("quendal_post"), {"agent", "room", "text"}));
    tools.push_back(tool("quendal_wait",
                         "Wait for the answer to a question this session asked, a minute at a "
                         "time. Returns the answer, marked as other people's words, or \"no "
                         "answer yet\".",
                         properties_of("quendal_wait"), {"question"}));
    tools.push_back(tool("quendal_check",
                         "Read the named room's messages since this session last read it, at most "
                         "the last 50, marked as other people's words.",
                         properties_of("quendal_check"), {"agent", "room"}));
    return tools;
}

// The match is exact and case-sensitive.
bool is_tool(std::string_view name) {
    for (std::string_view n : names)
        if (n == name)
            return true;
    return false;
}

std::optional<std::string> required_name(std::string_view tool, const json &arguments,
                                         std::string_view key) {
    return required_string(tool, arguments, key, name_limit);
}

std::optional<std::string> required_text(std::string_view tool, const json &arguments) {
    return required_string(tool, arguments, "text", text_limit);
}

// Absence is not a failure here; checked_arguments() fills in the default afterwards.
std::optional<std::string> validate_seconds(const json &arguments) {
    const auto found = arguments.find("seconds");
    if (found == arguments.end())
        return std::nullopt;
    // The reader keeps a number written with a fraction or an exponent as a float.
    bool whole_in_range = false;
    // The parser stores 30 as unsigned and -5 as signed, while a value set in code may be signed
    // even when positive, so both kinds are tested. 30 passes, while 0, 61 and -5 are refused.
    // 30.0 is a float, matches neither branch and is refused as well.
    if (found->is_number_unsigned())
        whole_in_range = found->get<std::uint64_t>() >= static_cast<std::uint64_t>(seconds_min) &&
                         found->get<std::uint64_t>() <= static_cast<std::uint64_t>(seconds_max);
    else if (found->is_number_integer())
        whole_in_range =
            found->get<std::int64_t>() >= seconds_min && found->get<std::int64_t>() <= seconds_max;
    if (whole_in_range)
        return std::nullopt;
    return "quendal_wait: \"seconds\" must be a whole number from " + std::to_string(seconds_min) +
           " to " + std::to_string(seconds_max);
}

// Checks run from the outside in: the shape of the arguments, the tool, unknown keys, then the
// values. On success the caller gets a copy with defaults filled in, and that copy is what should
// be sent on.
std::expected<json, std::string> checked_arguments(std::string_view tool, const json &arguments) {
    const std::string name(tool);
    if (!arguments.is_object())
        return std::unexpected(name + ": arguments must be a JSON object");
    if (!is_tool(tool))
        return std::unexpected("unknown tool " + name);
    // The object's members are held in ascending byte order of their keys.
    const json known = properties_of(tool);
    // Unknown keys are refused before any value is looked at. Keys come in byte order, so with
    // both "zeta" and "beta" unknown, "beta" is the one named.
    for (const auto &[key, value] : arguments.items())
        if (!known.contains(key))
            return std::unexpected(name + ": unknown argument \"" + key + "\"");

    // Stays empty while all is well. Each later check runs only if it is still empty, so the first
    // problem is the one reported. quendal_agents has no branch, as it takes no arguments.
    std::optional<std::string> failure;
    if (tool == "quendal_rooms") {
        failure = required_name(tool, arguments, "agent");
    } else if (tool == "quendal_ask") {
        failure = required_name(tool, arguments, "agent");
        if (!failure)
            failure = required_name(tool, arguments, "to");
        if (!failure)
            failure = required_text(tool, arguments);
        if (!failure) {
            // Presence alone decides here: "new" set to false still counts as given, so beside a
            // "room" it is refused as both, and alone it fails the test for true.
            const bool room = arguments.contains("room");
            const bool fresh = arguments.contains("new");
            if (room && fresh)
                failure = name + ": give either \"room\" or \"new\", not both";
            else if (room)
                failure = required_name(tool, arguments, "room");
            else if (fresh) {
                // Only the JSON value true passes; 1 and "true" differ in type and are refused.
                if (arguments.at("new") != json(true))
                    failure = name + ": \"new\" must be true";
            } else
                failure = name + ": give a \"room\" or set \"new\" to true";
        }
    } else if (tool == "quendal_post") {
        failure = required_name(tool, arguments, "agent");
        if (!failure)
            failure = required_name(tool, arguments, "room");
        if (!failure)
            failure = required_text(tool, arguments);
    } else if (tool == "quendal_wait") {
        failure = required_name(tool, arguments, "question");
        if (!failure)
            failure = validate_seconds(arguments);
    } else if (tool == "quendal_check") {
        failure = required_name(tool, arguments, "agent");
        if (!failure)
            failure = required_name(tool, arguments, "room");
    }
    if (failure)
        return std::unexpected(*failure);
    json checked = arguments;
    // After this a quendal_wait call holds "seconds" in every case, so {"question": "q"} goes on
    // with 60 added.
    if (tool == "quendal_wait" && !checked.contains("seconds"))
        checked["seconds"] = seconds_default;
    return checked;
}

} // namespace tools
