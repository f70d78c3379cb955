// The real quendal-session, started with pipes: framing, the JSON-RPC answers and the roots
// wait, with the desktop program's socket served by the test.
#include <gtest/gtest.h>

#include "agent-run/testing/claude_host.h"
#include "session/src/tools.h"
#include "session/tests/served_socket.h"

#ifndef QUENDAL_SESSION_PROGRAM
#error "QUENDAL_SESSION_PROGRAM must name the built quendal-session"
#endif

namespace {

using namespace session_testing;
using agent_testing::HostEnd;
using agent_testing::HostProcess;
using nlohmann::json;

// Starts the built quendal-session as a child process, feeds it a prepared input and compares its
// output lines with the expected JSON-RPC messages. run waits for the program to finish and
// expects exit code 0, so in each test the end of input must end it normally. Tests that need a
// tool call to succeed call serve first, which puts a socket in the data folder that run names in
// QUENDAL_APP_DIR; the recorded requests then show the folder, token and arguments sent. lines,
// served and error build the input and the expected output.
class SessionPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        work_ = scratch_.path() / "work";
        project_ = scratch_.path() / "project";
        fs::create_directories(work_);
        fs::create_directories(project_);
    }

    // Serves the data folder, answering each request with the tool's name.
    ServedSocket &serve() {
        server_ = std::make_unique<ServedSocket>(
            scratch_.path() / "data", [](const std::string &line) -> std::optional<std::string> {
                return json{{"ok", "served " + parsed(line)["tool"].get<std::string>()}}.dump() +
                       "\n";
            });
        EXPECT_EQ(server_->failure(), "");
        return *server_;
    }

    // Runs the program to the end of `input` and returns how it ended.
    HostEnd run(const std::string &input) {
        const std::map<std::string, std::string> env{
            {"QUENDAL_APP_DIR", (scratch_.path() / "data").string()}};
        // The program runs in work_, which therefore is the folder its calls carry when no root is
        // known.
        HostProcess program(QUENDAL_SESSION_PROGRAM, {}, env, work_, input);
        EXPECT_TRUE(program.started()) << program.failure();
        HostEnd end = program.wait(std::chrono::seconds(120));
        EXPECT_EQ(end.exit_code, 0) << end.error_output;
        return end;
    }

    static std::string lines(std::initializer_list<std::string> each) {
        std::string out;
        for (const auto &l : each)
            out += l + "\n";
        return out;
    }

    // id goes in as raw JSON, so a string id would need its own quotes.
    static std::string served(const std::string &id, const std::string &tool) {
        return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":"served )" +
               tool + R"(","type":"text"}],"isError":false}})";
    }

    // Parsing id lets one helper cover each kind: the text null becomes a JSON null, 5 a number
    // and "x" in its quotes a string.
    static std::string error(const std::string &id, int code, const std::string &message) {
        return json{{"error", {{"code", code}, {"message", message}}},
                    {"id", json::parse(id)},
                    {"jsonrpc", "2.0"}}
            .dump();
    }

    Scratch scratch_;
    fs::path work_;
    fs::path project_;
    std::unique_ptr<ServedSocket> server_;
};

// The protocol version does not follow the client: the input that asks for 2024-11-05 gets this
// same answer.
const std::string initialize_result =
    R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
    R"("2025-06-18","serverInfo":{"name":"quendal-session","version":"0.1.0"}}})";
// The program's own request takes id 1, so only a client message answering id 1 counts as its
// reply.
const std::string roots_request = R"({"id":1,"jsonrpc":"2.0","method":"roots/list","params":{}})";

TEST_F(SessionPipe, MessagesAreAnsweredOrLeftAloneAsTheyDeserve) {
    // The first seven messages get no answer: blanks, messages whose id is missing or null, and a
    // reply to a request that was never made. The other sixteen get one each. In the one with
    // \xC3\x28 the first byte opens a two-byte UTF-8 sequence that the second does not continue.
    const std::string input = lines({
        "",
        "   \t ",
        R"({"jsonrpc":"2.0","method":"ping"})",
        R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})",
        R"({"jsonrpc":"2.0","id":1,"result":{"roots":[]}})",
        R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
        "[1,2]",
        "5",
        R"({"id":5})",
        R"({"jsonrpc":"2.0","id":"x","method":"server/discover"})",
        R"({"jsonrpc":"2.0","id":{"b":1,"a":[2]},"method":"ping"})",
        R"({"jsonrpc":"2.0","id":[3,"c"],"method":"ping"})",
        "{\"id\":8,",
        "{\"id\":9,\"method\":\"ping\",\"x\":\"\xC3\x28\"}",
        R"({"jsonrpc":"2.0","id":10,"method":"tools/call"})",
        R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":5}})",
        R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"quendal_nope"}})",
        R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"quendal_agents","arguments":null}})",
        R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"quendal_wait","arguments":{"question":"q","seconds":30.0}}})",
        R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"quendal_ask","arguments":{"agent":"a","to":"b","text":"t"}}})",
        R"({"jsonrpc":"2.0","id":16,"method":"tools/list","params":{"cursor":"next"}})",
    });
    const HostEnd end = run(input);
    // When a message fails to parse or is not UTF-8 its id is not known, so the error carries null
    // and not 8 or 9. The number 30.0 is refused for seconds because it is not written as an
    // integer, and the cursor given to tools/list changes nothing.
    const std::vector<std::string> expected = {
        R"({"id":7,"jsonrpc":"2.0","result":{}})",
        error("null", -32600, "Invalid Request"),
        error("null", -32600, "Invalid Request"),
        error("5", -32600, "Invalid Request"),
        error("\"x\"", -32601, "Method not found: server/discover"),
        R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})",
        R"({"id":[3,"c"],"jsonrpc":"2.0","result":{}})",
        error("null", -32700, "Parse error"),
        error("null", -32700, "message is not valid UTF-8"),
        error("10", -32602, "Invalid params: a tool name is required"),
        error("11", -32602, "Invalid params: a tool name is required"),
        error("12", -32602, "Invalid params: unknown tool quendal_nope"),
        error("13", -32602, "quendal_agents: arguments must be a JSON object"),
        error("14", -32602, "quendal_wait: \"seconds\" must be a whole number from 1 to 60"),
        error("15", -32602, "quendal_ask: give a \"room\" or set \"new\" to true"),
        json{{"id", 16}, {"jsonrpc", "2.0"}, {"result", {{"tools", tools::list()}}}}.dump(),
    };
    EXPECT_EQ(end.lines, expected);
}

TEST_F(SessionPipe, ALineOfMoreThanOneMegabyteIsRefusedAndTheNextOneRead) {
    const std::size_t limit = 1048576;
    auto padded = [](int id, std::size_t size) {
        std::string line =
            R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
        // The spaces go in just after the opening brace, so the line stays valid JSON at exactly
        // the size asked for. size must not be below the unpadded length, as the subtraction is
        // unsigned; that length is 40 here, so padded(5, 40) adds none.
        line.insert(1, size - line.size(), ' ');
        return line;
    };
    // A carriage return counts towards the limit and the newline does not: message 3 with its \r
    // is 1048577 bytes and is refused, message 4 comes to 1048576 and is answered. Message 6 is
    // too long and has no newline, and the end of input still gets it refused.
    const std::string input = padded(1, limit) + "\n" + padded(2, limit + 1) + "\n" +
                              padded(3, limit) + "\r\n" + padded(4, limit - 1) + "\r\n" +
                              padded(5, 40) + "\n" + padded(6, limit + 1);
    const HostEnd end = run(input);
    const std::string too_long = error("null", -32700, "message is longer than 1 MB");
    EXPECT_EQ(end.lines,
              (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})", too_long,
                                        too_long, R"({"id":4,"jsonrpc":"2.0","result":{}})",
                                        R"({"id":5,"jsonrpc":"2.0","result":{}})", too_long}));
}

TEST_F(SessionPipe, TheRootsAreAskedForOnceAndCallsMeanwhileUseTheWorkingFolder) {
    auto &server = serve();
    const std::string call = R"(,"method":"tools/call","params":{"name":"quendal_agents"}})";
    // The replies with ids 1.0, "1" and 2 do not match the integer 1 and are passed over, so call
    // 21 still uses the working folder. The real reply names the project folder in its first root;
    // entries without a uri do no harm. The later initialize messages are answered but neither ask
    // again nor forget the roots.
    const std::string input = lines({
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"roots":{}},"protocolVersion":"2024-11-05"}})",
        R"({"jsonrpc":"2.0","id":20)" + call,
        R"({"jsonrpc":"2.0","id":1.0,"result":{"roots":[{"uri":"file:///"}]}})",
        R"({"jsonrpc":"2.0","id":"1","result":{"roots":[{"uri":"file:///"}]}})",
        R"({"jsonrpc":"2.0","id":2,"result":{"roots":[{"uri":"file:///"}]}})",
        R"({"jsonrpc":"2.0","id":21)" + call,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"roots":{}}}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"roots":[{"uri":"file://)" + project_.string() +
            R"("},{"name":"no uri"},"not an object",{"uri":"file:///"}]}})",
        R"({"jsonrpc":"2.0","id":22)" + call,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"roots":{}}}})",
        R"({"jsonrpc":"2.0","id":23)" + call,
    });
    const HostEnd end = run(input);
    EXPECT_EQ(end.lines,
              (std::vector<std::string>{
                  initialize_result, roots_request, served("20", "quendal_agents"),
                  served("21", "quendal_agents"), initialize_result, served("22", "quendal_agents"),
                  initialize_result, served("23", "quendal_agents")}));
    std::vector<std::string> folders;
    for (const auto &request : server.requests())
        folders.push_back(parsed(request)["folder"]);
    EXPECT_EQ(folders, (std::vector<std::string>{work_.string(), work_.string(), project_.string(),
                                                 project_.string()}));
}

TEST_F(SessionPipe, AnErrorAnswerToTheRootsRequestLeavesNoRoots) {
    auto &server = serve();
    const std::string input = lines({
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"roots":{}}}})",
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"quendal_rooms","arguments":{"agent":"a"}}})",
    });
    const HostEnd end = run(input);
    EXPECT_EQ(end.lines, (std::vector<std::string>{initialize_result, roots_request,
                                                   served("2", "quendal_rooms")}));
    ASSERT_EQ(server.requests().size(), 1u);
    // An error reply counts as a client without roots, so the call falls back to the working
    // folder.
    EXPECT_EQ(parsed(server.requests()[0])["folder"], work_.string());
    EXPECT_EQ(parsed(server.requests()[0])["args"], json({{"agent", "a"}}));
}

TEST_F(SessionPipe, WithoutTheRootsCapabilityNoRootsAreAskedFor) {
    auto &server = serve();
    // A roots capability of true is not an object and does not count.
    const std::string input = lines({
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"roots":true}}})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"quendal_wait","arguments":{"question":"q-1"}}})",
    });
    const HostEnd end = run(input);
    EXPECT_EQ(end.lines,
              (std::vector<std::string>{initialize_result, served("2", "quendal_wait")}));
    ASSERT_EQ(server.requests().size(), 1u);
    // seconds was not given and is 60 here, added by the program before sending.
    EXPECT_EQ(server.requests()[0],
              R"({"v":1,"token":")" + server.token() + R"(","folder":")" + work_.string() +
                  R"(","tool":"quendal_wait","args":{"question":"q-1","seconds":60}})");
}

TEST_F(SessionPipe, TheEndOfInputDuringTheRootsWaitEndsTheProgram) {
    // The input ends while the roots request has no reply, and the program must still exit with 0.
    const HostEnd end = run(lines({
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"roots":{}}}})",
    }));
    EXPECT_EQ(end.lines, (std::vector<std::string>{initialize_result, roots_request}));
}

TEST_F(SessionPipe, CallFailuresAreToolResultsWithTheirTexts) {
    // Call 3 comes before the roots reply, so it has a folder and fails at the missing server. The
    // reply's first file root names another host, which gives no folder; call 4 then fails on
    // that, before the desktop program is looked for.
    const std::string input = lines({
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"roots":{}}}})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"quendal_agents"}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"roots":[{"uri":"file://server/share"},{"uri":"file:///"}]}})",
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"quendal_agents"}})",
    });
    const HostEnd end = run(input); // nothing serves the data folder
    // Failures of the call itself are ordinary results with isError true, unlike refused
    // arguments, which are JSON-RPC errors. The extra braces around the text object make content
    // an array of one.
    const auto failure = [](int id, const std::string &text) {
        return json{
            {"id", id},
            {"jsonrpc", "2.0"},
            {"result", {{"content", {{{"text", text}, {"type", "text"}}}}, {"isError", true}}}}
            .dump();
    };
    EXPECT_EQ(end.lines,
              (std::vector<std::string>{
                  initialize_result, roots_request,
                  failure(3, "quendal is not running; start it and try again"),
                  failure(4, "quendal cannot tell which folder this session works in")}));
}

} // namespace
