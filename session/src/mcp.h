// The MCP server on standard input and output: the read loop, the handling of each JSON-RPC 2.0
// message, the one roots/list request the tool sends, and the writers of every message. Every
// object written has its members in ascending byte order of their keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/src/app.h"
#include "session/src/lines.h"

namespace mcp {

// Where messages are written: a file descriptor it does not own. Failed writes are ignored.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    void write(const std::string &bytes);

private:
    int fd_;
};

// What one process of the session tool keeps between messages.
struct State {
    std::optional<std::vector<std::string>> roots;  // the client's root uris, once answered
    std::optional<nlohmann::json> pending_roots_id; // the id of the roots request awaited
    bool client_has_roots = false;                  // the last initialize declared roots
    bool roots_requested = false;                   // the roots request has been sent
    app::unix::TimeLimits limits;                   // of each call to the desktop program

    // Handles one parsed message; answering initialize may read further lines from `input`.
    void dispatch(const nlohmann::json &message, Output &output, lines::Reader &input);
    // Answers initialize, then asks for the roots once and handles lines until they come.
    void handle_initialize(const nlohmann::json &id, const nlohmann::json *params, Output &output,
                           lines::Reader &input);
    // Checks a tools/call and carries it to the desktop program.
    void handle_tools_call(const nlohmann::json &id, const nlohmann::json *params, Output &output);
};

// Reads and handles one line of `input`; false at the end of the input or a read error.
bool handle_line(State &state, Output &output, lines::Reader &input);

// The read loop over standard input, answering on standard output, until the input ends.
void run_stdio();

// Writers of the result, error and tool-failure messages.
void send_result(Output &output, const nlohmann::json &id, nlohmann::json result);
void send_error(Output &output, const nlohmann::json &id, int code, const std::string &message);
void send_tool_error(Output &output, const nlohmann::json &id, const std::string &text);
// Writes the compact JSON text of `message`, then a newline.
void write_message(Output &output, const nlohmann::json &message);

// The `uri` texts of a roots/list answer's result.roots entries, in order.
std::vector<std::string> extract_roots(const nlohmann::json &answer);

} // namespace mcp
