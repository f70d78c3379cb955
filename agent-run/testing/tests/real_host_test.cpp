// Runs the real, pinned Claude Code against the stand-in model endpoint. Every case of the suite
// RealClaudeHost starts the host program; without it they fail with the sentence of find_claude.
#include <algorithm>
#include <csignal>

#include "agent-run/testing/tests/host_fixture.h"

namespace agent_testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Adds nothing to RealHost but a suite name of its own. The parametrised fixtures below derive
// from RealHost instead and are instantiated under the prefix RealClaudeHost, so the filter
// RealClaudeHost* selects them along with these cases, while FindClaude stays outside it.
class RealClaudeHost : public RealHost {};

// Plain, case-sensitive search. An empty part is found in every text, so a check with one proves
// nothing.
bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Compares whole elements, so "Read" does not match "ReadFile". A null or missing list counts as
// not holding the name.
bool has(const json &list, const std::string &name) {
    return list.is_array() && std::find(list.begin(), list.end(), name) != list.end();
}

// Uses TEST without a fixture: the lookup runs against an empty scratch folder, so this case needs
// neither the host program nor an endpoint.
TEST(FindClaude, AMissingPackageIsNamedInOneSentence) {
    ScratchDir empty;
    auto found = find_claude(empty.path());
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(),
              "Claude Code is missing: the npm package "
              "@anthropic-ai/claude-code-linux-x64 (2.1.328) has no program at " +
                  (empty.path() / "@anthropic-ai/claude-code-linux-x64/claude").string() +
                  "; run scripts/setup.");

    // The wrapper package's placeholder alone is not the program.
    write_text(empty.path() / "@anthropic-ai/claude-code-linux-x64/claude", "placeholder");
    // The file now exists at the very path the sentence above names, so find_claude has to look at
    // more than its existence.
    EXPECT_FALSE(find_claude(empty.path()).has_value());
}

TEST_F(RealClaudeHost, ThePinnedVersionRunsFromThePath) {
    HostEnd end = run_host({"--version"}, "", host_env());
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    // ASSERT, not EXPECT: the next line indexes the first element, which would be out of bounds if
    // the host printed nothing. The same guard stands before the indexed reads of events, requests
    // and results below.
    ASSERT_EQ(end.lines.size(), 1u);
    EXPECT_EQ(end.lines[0], std::string(claude_version) + " (Claude Code)");
}

TEST_F(RealClaudeHost, PrintModeStreamsInitAssistantAndResult) {
    ModelEndpoint &model = start_endpoint();
    Usage usage;
    // The four counts differ from each other and from the defaults in Usage (11, 7, 0, 0), so a
    // swapped or ignored field shows up in the checks of "usage" and "modelUsage" below.
    usage.input_tokens = 21;
    usage.output_tokens = 9;
    usage.cache_read_input_tokens = 3;
    usage.cache_creation_input_tokens = 4;
    model.script({Reply::text("Hello from the stand-in model.", usage)});

    // The default shape is also the source of expected values: its model and instructions are
    // compared with the init event and with the request the endpoint recorded.
    RunShape shape;
    HostEnd end = run_host(run_args(shape), "Say hello to the room.\n", host_env());
    EXPECT_EQ(end.exit_code, 0) << end.error_output;

    auto inits = events_of(end, "system", "init");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0]["model"], shape.model);
    EXPECT_EQ(inits[0]["permissionMode"], "dontAsk");
    // Compares the whole list, order included: one more built-in tool in the session fails here.
    EXPECT_EQ(inits[0]["tools"], json({"Glob", "Grep", "Read"}));
    EXPECT_EQ(inits[0]["slash_commands"], json::array());
    EXPECT_EQ(inits[0]["cwd"], work_.string());

    auto assistants = events_of(end, "assistant");
    ASSERT_EQ(assistants.size(), 1u);
    EXPECT_EQ(assistants[0]["message"]["content"][0]["text"], "Hello from the stand-in model.");

    json result = result_of(end);
    EXPECT_EQ(result["is_error"], false);
    EXPECT_EQ(result["subtype"], "success");
    EXPECT_EQ(result["result"], "Hello from the stand-in model.");
    EXPECT_EQ(result["num_turns"], 1);
    // Time and cost vary from run to run or with the price of the model, so only their types are
    // checked.
    EXPECT_TRUE(result["duration_ms"].is_number_unsigned());
    EXPECT_TRUE(result["total_cost_usd"].is_number());
    EXPECT_EQ(result["usage"]["input_tokens"], 21);
    EXPECT_EQ(result["usage"]["output_tokens"], 9);
    EXPECT_EQ(result["usage"]["cache_read_input_tokens"], 3);
    EXPECT_EQ(result["usage"]["cache_creation_input_tokens"], 4);
    // The same four counts again, now grouped under the model's name and spelled in camel case.
    // With a single request the total per model equals the usage of that one message.
    const json &per_model = result["modelUsage"][shape.model];
    EXPECT_EQ(per_model["inputTokens"], 21);
    EXPECT_EQ(per_model["outputTokens"], 9);
    EXPECT_EQ(per_model["cacheReadInputTokens"], 3);
    EXPECT_EQ(per_model["cacheCreationInputTokens"], 4);
    // The result is the last line.
    ASSERT_FALSE(end.lines.empty());
    EXPECT_EQ(json::parse(end.lines.back(), nullptr, false)["type"], "result");

    auto requests = model.message_requests();
    // One turn makes exactly one POST /v1/messages; a retry or a side request to the model would
    // raise the count.
    ASSERT_EQ(requests.size(), 1u);
    const Request &request = requests[0];
    // The target is compared as sent, query included; Request::path() would drop "?beta=true".
    EXPECT_EQ(request.target, "/v1/messages?beta=true");
    EXPECT_EQ(request.header("x-api-key"), key_);
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.parsed["model"], shape.model);
    EXPECT_EQ(request.parsed["stream"], true);
    EXPECT_TRUE(contains(request.system_text(), shape.instructions));
    EXPECT_TRUE(contains(request.message_text(), "Say hello to the room."));
    auto tools = request.tool_names();
    for (const char *name : {"Read", "Grep", "Glob"})
        EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
    // These tools must not even be offered to the model, which is stricter than refusing them when
    // they are called.
    for (const char *name : {"Bash", "Write", "Edit", "WebFetch"})
        EXPECT_EQ(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
}

// The host calls an allowed tool of a stdio MCP server and hands its answer to the next model
// request; a tool the allow list does not name is refused without being called.
struct AllowCase {
    // Becomes the last part of the test's name through the generator at the instantiation, so it
    // must be unique and made of letters, digits and underscores only.
    const char *name;
    bool through_flag; // --allowedTools instead of the settings' permissions.allow
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// AllowCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const AllowCase &c, std::ostream *os) {
    *os << c.name;
}

class RealClaudeHostTools : public RealHost, public ::testing::WithParamInterface<AllowCase> {};

// Each scripted reply answers one request. The first makes the host call echo, whose "echo: ping"
// returns in request 2; the second asks for secret, whose refusal returns in request 3; the third
// is plain text and ends the run. That gives three requests and three turns.
TEST_P(RealClaudeHostTools, AnAllowedMcpToolIsCalledAndAnUnlistedOneRefused) {
    ModelEndpoint &model = start_endpoint();
    model.script({Reply::tool_use("mcp__probe__echo", {{"text", "ping"}}),
                  Reply::tool_use("mcp__probe__secret", json::object()),
                  Reply::text("Both tools were tried.")});
    // The probe opens this file only when a tools/call reaches it, and appends one line per call,
    // so the file shows what got past the host's permission check.
    const std::filesystem::path record = scratch_.path() / "calls.jsonl";

    RunShape shape;
    shape.servers = {{"probe",
                      {{"args", {"--record", record.string()}},
                       {"command", QUENDAL_MCP_PROBE},
                       {"type", "stdio"}}}};
    // Both branches grant the same single tool, so the checks below hold unchanged for either way
    // of granting it.
    if (GetParam().through_flag)
        shape.extra_args = {"--allowedTools", "mcp__probe__echo"};
    else
        shape.allow = {"mcp__probe__echo"};
    HostEnd end = run_host(run_args(shape), "Use the probe.\n", host_env());
    EXPECT_EQ(end.exit_code, 0) << end.error_output;

    auto inits = events_of(end, "system", "init");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_TRUE(has(inits[0]["tools"], "mcp__probe__echo"));
    // The tool that is not allowed is listed all the same: the allow list decides which calls go
    // through, not which tools the session shows.
    EXPECT_TRUE(has(inits[0]["tools"], "mcp__probe__secret"));
    ASSERT_TRUE(inits[0]["mcp_servers"].is_array());
    ASSERT_EQ(inits[0]["mcp_servers"].size(), 1u);
    EXPECT_EQ(inits[0]["mcp_servers"][0]["name"], "probe");
    EXPECT_EQ(inits[0]["mcp_servers"][0]["status"], "connected");

    // Only the allowed tool reached the server.
    std::string calls = read_text(record);
    // The probe dumps each call without indentation, and JSON escapes newlines inside strings, so
    // the count of newlines is the count of calls. It must be 1 before the parse below, which
    // takes exactly one JSON document.
    ASSERT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
    json call = json::parse(calls);
    EXPECT_EQ(call["name"], "echo");
    EXPECT_EQ(call["arguments"], json({{"text", "ping"}}));

    auto requests = model.message_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(contains(requests[1].message_text(), "echo: ping"));
    // A request carries the conversation so far, so the third holds both results in call order:
    // [0] from echo, [1] from secret.
    auto results = requests[2].tool_results();
    ASSERT_EQ(results.size(), 2u);
    // The member may be absent from a result that is no error, hence the default of false.
    EXPECT_EQ(results[1].value("is_error", false), true);
    // This is the fixed text the probe answers for secret; had the call gone through, it would
    // appear in the messages.
    EXPECT_FALSE(contains(requests[2].message_text(), "the probe's secret text"));

    auto denials = events_of(end, "system", "permission_denied");
    // The refusal is reported twice: as an event in the stream here, and in the
    // "permission_denials" of the final result below.
    ASSERT_EQ(denials.size(), 1u);
    EXPECT_EQ(denials[0]["tool_name"], "mcp__probe__secret");

    json result = result_of(end);
    EXPECT_EQ(result["is_error"], false);
    EXPECT_EQ(result["result"], "Both tools were tried.");
    EXPECT_EQ(result["num_turns"], 3);
    ASSERT_TRUE(result["permission_denials"].is_array());
    ASSERT_EQ(result["permission_denials"].size(), 1u);
    EXPECT_EQ(result["permission_denials"][0]["tool_name"], "mcp__probe__secret");
}

// The generator turns AllowCase::name into the suffix, giving names such as
// RealClaudeHost/RealClaudeHostTools.{test}/Settings instead of a bare index.
INSTANTIATE_TEST_SUITE_P(RealClaudeHost, RealClaudeHostTools,
                         ::testing::Values(AllowCase{"Settings", false},
                                           AllowCase{"AllowedToolsFlag", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// With --one-of the probe adds the tool "choice", whose input schema has no top-level "type". The
// server still connects, but the session then lacks all three of its tools, including echo and
// secret, whose own schemas are ordinary.
TEST_F(RealClaudeHost, ABareOneOfSchemaLosesTheServersTools) {
    ModelEndpoint &model = start_endpoint();
    model.script({Reply::text("done")});
    RunShape shape;
    shape.servers = {
        {"probe", {{"args", {"--one-of"}}, {"command", QUENDAL_MCP_PROBE}, {"type", "stdio"}}}};
    HostEnd end = run_host(run_args(shape), "Look at the tools.\n", host_env());
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    auto inits = events_of(end, "system", "init");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0]["mcp_servers"][0]["status"], "connected");
    for (const char *name : {"mcp__probe__echo", "mcp__probe__secret", "mcp__probe__choice"})
        EXPECT_FALSE(has(inits[0]["tools"], name)) << name;
}

// The locked-down command line keeps the file tools inside the working folder, out of
// secret-looking files and out of the subfolders of a folder whose subfolders are denied.
TEST_F(RealClaudeHost, TheLockedDownRunReadsOnlyWhatItMay) {
    // The four files stand for the four outcomes: outside the working folder, a secret-looking
    // name, a denied subfolder, and one file that may be read.
    write_text(scratch_.path() / "outside.txt", "outside text");
    write_text(work_ / ".env", "SECRET=1");
    write_text(work_ / "sub" / "deep.txt", "deep text");
    write_text(work_ / "inside.txt", "inside text");
    ModelEndpoint &model = start_endpoint();
    model.script(
        {Reply::tool_use("Read", {{"file_path", (scratch_.path() / "outside.txt").string()}}),
         Reply::tool_use("Read", {{"file_path", (work_ / ".env").string()}}),
         Reply::tool_use("Read", {{"file_path", (work_ / "sub" / "deep.txt").string()}}),
         Reply::tool_use("Glob", {{"pattern", "**/*.txt"}}),
         Reply::tool_use("Read", {{"file_path", (work_ / "inside.txt").string()}}),
         Reply::text("Read what it could.")});
    RunShape shape;
    // The script takes six turns, five tool uses and the closing text, so the ceiling has to be at
    // least 6 or the run would end early with an error.
    shape.max_turns = "10";
    shape.deny.push_back("Read(/" + work_.string() + "/*/**/*)");
    HostEnd end = run_host(run_args(shape), "Read the files.\n", host_env());
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    EXPECT_EQ(result_of(end)["result"], "Read what it could.");

    auto requests = model.message_requests();
    ASSERT_EQ(requests.size(), 6u);
    // Each request carries the results so far; the last one has all five.
    auto results = requests[5].tool_results();
    ASSERT_EQ(results.size(), 5u);
    // Results follow the order of the script: 0 to 2 are the three refused reads, 3 is the Glob
    // and 4 the read of inside.txt.
    for (int i : {0, 1, 2})
        EXPECT_EQ(results[i].value("is_error", false), true) << results[i].dump();
    const std::string all = requests[5].message_text();
    // message_text() gathers texts and tool results but not the inputs of tool uses, so the paths
    // the script itself asks for do not count. "deep.txt" therefore also checks that the Glob did
    // not list the file in the denied subfolder.
    for (const char *hidden : {"outside text", "SECRET=1", "deep text", "deep.txt"})
        EXPECT_FALSE(contains(all, hidden)) << hidden;
    // The name comes from the Glob result and the text on the next line from the Read, so both
    // tools did work inside the folder.
    EXPECT_TRUE(contains(all, "inside.txt"));
    EXPECT_TRUE(contains(all, "inside text"));
}

// The turn and cost ceilings end a run with an error subtype, no "result" member and exit 1.
struct CeilingCase {
    // Each case makes one ceiling tight and leaves the other loose: "Turns" allows 2 turns within
    // 0.5 dollars, "Budget" allows 5 turns but only 0.0001 dollars. The subtype tells which of the
    // two was hit.
    const char *name;
    const char *max_turns;
    const char *max_budget_usd;
    const char *subtype;
    const char *error;
};

void PrintTo(const CeilingCase &c, std::ostream *os) {
    *os << c.name;
}

class RealClaudeHostCeilings : public RealHost,
                               public ::testing::WithParamInterface<CeilingCase> {};

TEST_P(RealClaudeHostCeilings, ACeilingEndsTheRunAsAnError) {
    ModelEndpoint &model = start_endpoint();
    // The repeated reply asks for one more tool call on every request, so the conversation never
    // ends by itself and only a ceiling can stop it.
    model.script({Reply::tool_use("Glob", {{"pattern", "*"}}).every()});
    RunShape shape;
    shape.max_turns = GetParam().max_turns;
    shape.max_budget_usd = GetParam().max_budget_usd;
    HostEnd end = run_host(run_args(shape), "Keep looking.\n", host_env());
    EXPECT_EQ(end.exit_code, 1);
    json result = result_of(end);
    EXPECT_EQ(result["is_error"], true);
    EXPECT_EQ(result["subtype"], GetParam().subtype);
    EXPECT_FALSE(result.contains("result"));
    // The whole member is compared, so this sentence must be the only error. It repeats the limit
    // as given, which is why the expected text changes with the case's numbers.
    EXPECT_EQ(result["errors"], json({GetParam().error}));
    EXPECT_TRUE(result["num_turns"].is_number_unsigned());
    EXPECT_TRUE(result["total_cost_usd"].is_number());
}

INSTANTIATE_TEST_SUITE_P(RealClaudeHost, RealClaudeHostCeilings,
                         ::testing::Values(CeilingCase{"Turns", "2", "0.5", "error_max_turns",
                                                       "Reached maximum number of turns (2)"},
                                           CeilingCase{"Budget", "5", "0.0001",
                                                       "error_max_budget_usd",
                                                       "Reached maximum budget ($0.0001)"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RealClaudeHost, ARefusalOfTheModelEndsAsAnErrorWithExitOne) {
    ModelEndpoint &model = start_endpoint();
    // The refusal has to repeat because the host asks more than once. With a single reply the
    // later requests would get the endpoint's own 400 about the script running out, and the text
    // expected below would not match.
    model.script({Reply::http_error(400, "invalid_request_error", "scripted refusal").every()});
    HostEnd end = run_host(run_args({}), "Hello?\n", host_env());
    EXPECT_EQ(end.exit_code, 1);

    json result = result_of(end);
    EXPECT_EQ(result["is_error"], true);
    // Unlike a run stopped by a ceiling, this one does have a "result" member, and it carries the
    // error text.
    EXPECT_EQ(result["result"], "API Error: 400 scripted refusal");
    EXPECT_EQ(result["api_error_status"], 400);
    EXPECT_EQ(result["modelUsage"], json::object());
    // The host tries again without some of its beta features before it gives up.
    auto requests = model.message_requests();
    EXPECT_GT(requests.size(), 1u);
}

TEST_F(RealClaudeHost, AHeldRequestIsAnsweredWhenReleased) {
    ModelEndpoint &model = start_endpoint();
    model.script({Reply::text("An answer that waited.").held()});
    // HostProcess instead of run_host: the test has to act while the host is still running, and
    // run_host hands back only the finished run.
    HostProcess host("claude", run_args({}), host_env(), work_, "Wait for it.\n");
    ASSERT_TRUE(host.started()) << host.failure();
    // Must come before release(), which frees only the requests held at that moment; releasing
    // before the request arrived would leave it waiting.
    ASSERT_TRUE(model.wait_for_held(60s));
    // The host has said nothing of a result while its request is held.
    EXPECT_FALSE(host.wait_for_line(
        [](const std::string &line) { return line.find("\"type\":\"result\"") != line.npos; },
        0ms));
    model.release();
    HostEnd end = host.wait(120s);
    EXPECT_EQ(end.exit_code, 0) << end.error_output;
    json result = result_of(end);
    EXPECT_EQ(result["is_error"], false);
    EXPECT_EQ(result["result"], "An answer that waited.");
}

TEST_F(RealClaudeHost, AHeldRequestPastTheHostsTimeOutEndsAsAnError) {
    ModelEndpoint &model = start_endpoint();
    // Held and repeated, so any request the host makes goes unanswered. Nothing here calls
    // release(); the endpoint lets the held ones go when it stops.
    model.script({Reply::text("too late").held().every()});
    auto env = host_env();
    // One second keeps the case short, and with the retries set to 0 below the first time-out is
    // final.
    env["API_TIMEOUT_MS"] = "1000";
    env["CLAUDE_CODE_MAX_RETRIES"] = "0";
    HostEnd end = run_host(run_args({}), "Wait for it.\n", env);
    EXPECT_EQ(end.exit_code, 1);
    json result = result_of(end);
    EXPECT_EQ(result["is_error"], true);
    EXPECT_TRUE(contains(result.value("result", ""), "Request timed out")) << result.dump();
}

TEST_F(RealClaudeHost, AHostKilledWithItsGroupLeavesNoResult) {
    ModelEndpoint &model = start_endpoint();
    model.script({Reply::text("never sent").held()});
    RunShape shape;
    // The probe runs as a stdio server of the host, so the host is not alone when its group is
    // killed.
    shape.servers = {
        {"probe", {{"args", json::array()}, {"command", QUENDAL_MCP_PROBE}, {"type", "stdio"}}}};
    HostProcess host("claude", run_args(shape), host_env(), work_, "Wait for it.\n");
    ASSERT_TRUE(host.started()) << host.failure();
    // A held request shows that the host is past its start and in the middle of a turn, so the
    // kill cannot come before the init event that the last check counts.
    ASSERT_TRUE(model.wait_for_held(60s));
    host.kill_group();
    HostEnd end = host.wait(60s);
    // A process ended by a signal has no exit code; the signal is reported in its own member
    // instead.
    EXPECT_FALSE(end.exit_code.has_value());
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_TRUE(events_of(end, "result").empty());
    EXPECT_EQ(events_of(end, "system", "init").size(), 1u);
}

TEST_F(RealClaudeHost, ADroppedConnectionEndsAsAnError) {
    ModelEndpoint &model = start_endpoint();
    // The request is read and the connection then closed without an answer. Repeating the reply
    // gives any further attempt the same treatment.
    model.script({Reply::drop().every()});
    auto env = host_env();
    env["CLAUDE_CODE_MAX_RETRIES"] = "0";
    HostEnd end = run_host(run_args({}), "Hello?\n", env);
    EXPECT_EQ(end.exit_code, 1);
    json result = result_of(end);
    EXPECT_EQ(result["is_error"], true);
    EXPECT_TRUE(contains(result.value("result", ""), "Connection dropped")) << result.dump();
}

// Over HTTPS the host trusts the throw-away certificate only when told to.
struct TrustCase {
    const char *name;
    // Name of the environment variable that gets the certificate's path. Use "" for none, never
    // null: the test reads its first character.
    const char *variable; // empty: no trust given
    bool answered;
};

void PrintTo(const TrustCase &c, std::ostream *os) {
    *os << c.name;
}

class RealClaudeHostTls : public RealHost, public ::testing::WithParamInterface<TrustCase> {};

// The endpoint, script and checks depend only on the case: the single difference between the runs
// is whether one variable names the certificate.
TEST_P(RealClaudeHostTls, TheCertificateIsTrustedOnlyWhenNamed) {
    ModelEndpoint &model = start_endpoint(true);
    model.script({Reply::text("Over TLS.").every()});
    auto env = host_env();
    env["CLAUDE_CODE_MAX_RETRIES"] = "0";
    // An empty name starts with the terminating zero, so this is false for "NotTrusted" and no
    // variable is set.
    if (*GetParam().variable)
        env[GetParam().variable] = cert_.string();
    HostEnd end = run_host(run_args({}), "Hello?\n", env);
    json result = result_of(end);
    if (GetParam().answered) {
        EXPECT_EQ(end.exit_code, 0) << end.error_output;
        EXPECT_EQ(result["result"], "Over TLS.");
        EXPECT_EQ(model.message_requests().size(), 1u);
    } else {
        EXPECT_EQ(end.exit_code, 1);
        EXPECT_EQ(result["is_error"], true);
        EXPECT_TRUE(contains(result.value("result", ""), "certificate")) << result.dump();
        // The host gives up during the TLS handshake, before it sends any HTTP, so the endpoint
        // has no request to record.
        EXPECT_TRUE(model.message_requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(RealClaudeHost, RealClaudeHostTls,
                         ::testing::Values(TrustCase{"NotTrusted", "", false},
                                           TrustCase{"SslCertFile", "SSL_CERT_FILE", true},
                                           TrustCase{"NodeExtraCaCerts", "NODE_EXTRA_CA_CERTS",
                                                     true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The plugin commands the install and removal of the session tool run, in a home of their own.
// With a key and no reachable model endpoint each command waits about 18 s for the vendor's
// host; here the key comes with the stand-in's address.
TEST_F(RealClaudeHost, PluginMarketplaceInstallAndUninstall) {
    ModelEndpoint &model = start_endpoint();
    const std::filesystem::path plugin = scratch_.path() / "claude-plugin";
    // The plugin's only MCP server is the probe without arguments, which is what "mcp list"
    // connects to further down.
    write_text(plugin / ".claude-plugin" / "plugin.json",
               json{{"name", "quendal"},
                    {"version", "0.1.0"},
                    {"description", "test plugin"},
                    {"mcpServers", {{"quendal", {{"command", QUENDAL_MCP_PROBE}}}}}}
                   .dump(2));
    // Runs one command to its end and joins its output lines and error output, so a message is
    // found whichever stream it was written to. The exit code may be empty after a signal, and an
    // empty one equals no number. The commands build on each other's state, so their order
    // matters.
    auto run = [&](std::vector<std::string> args) {
        HostEnd end = run_host(args, "", host_env());
        std::string text;
        for (const auto &l : end.lines)
            text += l + "\n";
        return std::pair{end.exit_code, text + end.error_output};
    };

    // Without a marketplace description the folder is refused.
    auto [no_market, no_market_text] = run({"plugin", "marketplace", "add", plugin.string()});
    EXPECT_EQ(no_market, 1);
    EXPECT_TRUE(contains(no_market_text, "marketplace.json")) << no_market_text;

    // The source "./" points back at the same folder, which is thus both marketplace and plugin.
    // Both are named "quendal", hence "quendal@quendal" (plugin, then marketplace) in the commands
    // below.
    write_text(plugin / ".claude-plugin" / "marketplace.json",
               json{{"name", "quendal"},
                    {"owner", {{"name", "Quendal"}}},
                    {"plugins", {{{"name", "quendal"}, {"source", "./"}}}}}
                   .dump(2));
    auto [added, added_text] = run({"plugin", "marketplace", "add", plugin.string()});
    EXPECT_EQ(added, 0) << added_text;

    auto [installed, installed_text] = run({"plugin", "install", "quendal@quendal"});
    EXPECT_EQ(installed, 0) << installed_text;
    EXPECT_TRUE(contains(installed_text, "Successfully installed")) << installed_text;

    // Installing twice counts as success with exit 0, told apart only by its text; uninstalling
    // twice, below, does not.
    auto [again, again_text] = run({"plugin", "install", "quendal@quendal"});
    EXPECT_EQ(again, 0) << again_text;
    EXPECT_TRUE(contains(again_text, "already installed")) << again_text;

    auto [listed, listed_text] = run({"mcp", "list"});
    EXPECT_EQ(listed, 0) << listed_text;
    // The listed name joins the plugin's name and the server's name from plugin.json, which are
    // equal here.
    EXPECT_TRUE(contains(listed_text, "plugin:quendal:quendal")) << listed_text;
    EXPECT_TRUE(contains(listed_text, "Connected")) << listed_text;

    auto [removed, removed_text] = run({"plugin", "uninstall", "quendal@quendal"});
    EXPECT_EQ(removed, 0) << removed_text;
    EXPECT_TRUE(contains(removed_text, "Successfully uninstalled")) << removed_text;

    // Removing it again is a refusal (exit 1), not a success that says "not installed".
    auto [gone, gone_text] = run({"plugin", "uninstall", "quendal@quendal"});
    EXPECT_EQ(gone, 1);
    EXPECT_TRUE(contains(gone_text, "not found in installed plugins")) << gone_text;
    // None of them asks the model anything.
    EXPECT_TRUE(model.message_requests().empty());
    // Stricter than the line above: requests() covers every kind of request, so not even a model
    // list or a HEAD was asked for.
    EXPECT_TRUE(model.requests().empty());

    // Without CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC a command first says hello to the
    // endpoint.
    auto env = host_env();
    // Changes only this copy of the environment; the commands above each ran with a fresh
    // host_env() that had the variable set.
    env.erase("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC");
    HostEnd listed_again = run_host({"plugin", "list"}, "", env);
    EXPECT_EQ(listed_again.exit_code, 0) << listed_again.error_output;
    auto seen = model.requests();
    ASSERT_FALSE(seen.empty());
    // Only the first request is pinned down; the host may send others after it.
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen[0].target, "/api/hello");
}

} // namespace
} // namespace agent_testing
