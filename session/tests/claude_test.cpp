// End to end: the real Claude Code, driven by the stand-in model, calls the six tools through
// quendal-session, which carries them to a session socket the test serves.
#include <gtest/gtest.h>

#include "agent-run/testing/tests/host_fixture.h"
#include "session/tests/served_socket.h"

#ifndef QUENDAL_SESSION_PROGRAM
#error "QUENDAL_SESSION_PROGRAM must name the built quendal-session"
#endif

namespace {

using namespace agent_testing;
using nlohmann::json;
using session_testing::parsed;
using session_testing::ServedSocket;
namespace fs = std::filesystem;

// Starts the real claude program with quendal-session as its MCP server and a scripted model
// endpoint, so a tool call goes from the model's reply through the host and the session tool to a
// ServedSocket, and the answer comes back in the model's next request. The tests read both ends:
// the lines recorded at the socket, and the tool_result blocks the host sent to the model. The
// first takes all six tools through, with a server restart before the last; the second stops a
// call at the argument check.
class RealClaudeHostSession : public RealHost {};

// The text of a tool_result block (a string, or text blocks).
std::string result_text(const json &block) {
    // Content of another shape gives an empty text.
    const json &content = block["content"];
    if (content.is_string())
        return content;
    std::string text;
    if (content.is_array())
        for (const auto &part : content)
            if (part.value("type", "") == "text")
                text += part.value("text", "");
    return text;
}

TEST_F(RealClaudeHostSession, AllSixToolsGoThroughTheSessionToolToTheSocket) {
    // Random for each run, so when quendal_wait later carries this id it can only have come from
    // quendal_ask's result.
    const std::string question = "q-" + session_testing::random_token().substr(0, 12);
    ServedSocket server(
        scratch_.path() / "data", [&](const std::string &line) -> std::optional<std::string> {
            const json request = parsed(line);
            const std::string tool = request["tool"];
            const std::string text = tool == "quendal_ask" ? question : "served " + tool;
            return json{{"ok", text}}.dump() + "\n";
        });
    ASSERT_EQ(server.failure(), "");

    ModelEndpoint &model = start_endpoint();
    const std::string prefix = "mcp__quendal__";
    model.script({
        Reply::tool_use(prefix + "quendal_agents", json::object()),
        Reply::tool_use(prefix + "quendal_rooms", {{"agent", "helper"}}),
        Reply::tool_use(
            prefix + "quendal_ask",
            {{"agent", "helper"}, {"to", "Ana"}, {"text", "Which port?"}, {"new", true}}),
        // The stand-in waits on the id that quendal_ask's result gave it.
        Reply::from_request([prefix](const Request &request) {
            // The newest result is last, here quendal_ask's. With no results the id is empty, and
            // the comparison of quendal_wait's arguments below fails.
            const auto results = request.tool_results();
            const std::string id = results.empty() ? "" : result_text(results.back());
            return Reply::tool_use(prefix + "quendal_wait", {{"question", id}, {"seconds", 1}});
        }),
        Reply::tool_use(prefix + "quendal_post",
                        {{"agent", "helper"}, {"room", "ops"}, {"text", "Port 8080."}}),
        // Held until the server has restarted with a new token.
        Reply::tool_use(prefix + "quendal_check", {{"agent", "helper"}, {"room", "ops"}}).held(),
        Reply::text("All six were called."),
    });

    RunShape shape;
    // Seven scripted replies are needed, so 10 leaves room to spare.
    shape.max_turns = "10";
    shape.servers = {{"quendal",
                      {{"command", QUENDAL_SESSION_PROGRAM},
                       {"env", {{"QUENDAL_APP_DIR", server.data().string()}}},
                       {"type", "stdio"}}}};
    shape.allow = json::array();
    for (const char *tool : {"quendal_agents", "quendal_rooms", "quendal_ask", "quendal_post",
                             "quendal_wait", "quendal_check"})
        shape.allow.push_back(prefix + tool);

    HostProcess host("claude", run_args(shape), host_env(), work_, "Use the quendal tools.\n");
    ASSERT_TRUE(host.started()) << host.failure();
    // Returns once the sixth reply is being held back, when the first five calls are done. The
    // restart must fall between here and release, or quendal_check could go out with the old
    // token.
    ASSERT_TRUE(model.wait_for_held(std::chrono::seconds(120)));
    ASSERT_TRUE(server.wait_for_requests(5, std::chrono::seconds(10)));
    const std::string first_token = server.token();
    server.restart();
    ASSERT_NE(server.token(), first_token);
    model.release();
    const HostEnd end = host.wait(std::chrono::seconds(120));
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    const json result = result_of(end);
    EXPECT_EQ(result["is_error"], false);
    EXPECT_EQ(result["result"], "All six were called.");

    // What reached the socket, in order.
    const auto requests = server.requests();
    // Six and no more: the session tool picked up the new token without first being refused with
    // the old one.
    ASSERT_EQ(requests.size(), 6u);
    std::vector<std::string> tools;
    for (const auto &line : requests) {
        const json request = parsed(line);
        tools.push_back(request["tool"]);
        EXPECT_EQ(request["v"], 1);
        // The host's roots answer names its working folder.
        EXPECT_EQ(request["folder"], work_.string());
    }
    EXPECT_EQ(tools, (std::vector<std::string>{"quendal_agents", "quendal_rooms", "quendal_ask",
                                               "quendal_wait", "quendal_post", "quendal_check"}));
    EXPECT_EQ(parsed(requests[2])["args"],
              json({{"agent", "helper"}, {"new", true}, {"text", "Which port?"}, {"to", "Ana"}}));
    EXPECT_EQ(parsed(requests[3])["args"], json({{"question", question}, {"seconds", 1}}));
    // quendal_post is the last call before the restart and quendal_check the first after it, so
    // the two must carry different tokens.
    EXPECT_EQ(parsed(requests[4])["token"], first_token);
    EXPECT_EQ(parsed(requests[5])["token"], server.token());

    // Each tool_result the model was sent holds the served text.
    const auto messages = model.message_requests();
    // One request for each scripted reply: six tool calls and the closing text. Each request
    // repeats the conversation so far, so the last one holds all six results.
    ASSERT_EQ(messages.size(), 7u);
    const auto results = messages.back().tool_results();
    ASSERT_EQ(results.size(), 6u);
    const std::vector<std::string> served = {
        "served quendal_agents", "served quendal_rooms", question,
        "served quendal_wait",   "served quendal_post",  "served quendal_check"};
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(result_text(results[i]), served[i]);
        // A block without is_error counts as a success.
        EXPECT_NE(results[i].value("is_error", false), true) << results[i].dump();
    }
}

TEST_F(RealClaudeHostSession, ACheckFailureReachesTheModelAsAnError) {
    ServedSocket server(scratch_.path() / "data", [](const std::string &) {
        return std::optional<std::string>(R"({"ok":"never"})"
                                          "\n");
    });
    ModelEndpoint &model = start_endpoint();
    // Neither room nor new is given, which the check refuses.
    model.script({Reply::tool_use("mcp__quendal__quendal_ask",
                                  {{"agent", "helper"}, {"to", "Ana"}, {"text", "Hi"}}),
                  Reply::text("Seen.")});
    RunShape shape;
    shape.servers = {{"quendal",
                      {{"command", QUENDAL_SESSION_PROGRAM},
                       {"env", {{"QUENDAL_APP_DIR", server.data().string()}}}}}};
    shape.allow = {"mcp__quendal__quendal_ask"};
    const HostEnd end = run_host(run_args(shape), "Ask.\n", host_env());
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    // Empty because the arguments are checked before the socket is used.
    EXPECT_TRUE(server.requests().empty());
    // The last request is the one that follows the failed call, so it carries that call's result.
    const auto results = model.message_requests().back().tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("is_error", false), true);
    EXPECT_NE(result_text(results[0]).find("quendal_ask: give a \"room\" or set \"new\" to true"),
              std::string::npos)
        << results[0].dump();
}

} // namespace
