/*
 * Runs a JSON-RPC server that takes one message per line. Each line passes the size, UTF-8,
 * nesting and parse checks in handle_line(), then State::dispatch() answers it, and a tool call
 * goes on through argument checking and folder lookup to the desktop program. All of this is one
 * thread, so the next line waits until the current call returns. handle_initialize() calls
 * handle_line() again while it awaits the roots, so State must be consistent before that loop
 * starts.
 */
#include "session/src/mcp.h"

#include <cerrno>

#include <unistd.h>

#include "session/src/folder.h"
#include "session/src/tools.h"

namespace mcp {

using json = nlohmann::json;

namespace {

// Counted in bytes. The error text in handle_line() spells this limit as "1 MB", so change both
// together.
constexpr std::size_t line_limit = 1048576;
constexpr std::size_t nesting_limit = 128;

// Ids are equal only with the same JSON type: an integer never equals a float.
bool same_id(const json &a, const json &b) {
    // The library's own comparison finds 1 and 1.0 equal, hence this test. Signed and unsigned
    // integers both count as integers, so a parsed 1 still matches the json(1) that was stored.
    if (a.is_number_integer() != b.is_number_integer() ||
        a.is_number_float() != b.is_number_float())
        return false;
    return a == b;
}

json tool_result(const std::string &text, bool is_error) {
    return {{"content", json::array({{{"text", text}, {"type", "text"}}})}, {"isError", is_error}};
}

} // namespace

void Output::write(const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes: if 60 of 100 go out, the next one starts at
        // offset 60.
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void write_message(Output &output, const json &message) {
    // Compact output escapes newlines inside strings, so a message stays on one line. The replace
    // handler puts U+FFFD for invalid UTF-8, where the default handler would throw.
    output.write(message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void send_result(Output &output, const json &id, json result) {
    write_message(output, {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void send_error(Output &output, const json &id, int code, const std::string &message) {
    write_message(
        output,
        {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

// The failure travels as a normal result with isError set, unlike send_error(), which answers with
// a JSON-RPC error.
void send_tool_error(Output &output, const json &id, const std::string &text) {
    send_result(output, id, tool_result(text, true));
}

// An error answer or a malformed result gives an empty list. dispatch() stores that too, so the
// roots count as answered and folder::resolve() uses the working directory.
std::vector<std::string> extract_roots(const json &answer) {
    std::vector<std::string> uris;
    const auto result = answer.find("result");
    if (result == answer.end() || !result->is_object())
        return uris;
    const auto roots = result->find("roots");
    if (roots == result->end() || !roots->is_array())
        return uris;
    for (const json &entry : *roots) {
        if (!entry.is_object())
            continue;
        const auto uri = entry.find("uri");
        if (uri != entry.end() && uri->is_string())
            uris.push_back(uri->get<std::string>());
    }
    return uris;
}

bool handle_line(State &state, Output &output, lines::Reader &input) {
    const auto read = lines::read_line_bounded(input, line_limit);
    if (!read)
        return false;
    switch (read->kind) {
    case lines::LineRead::Kind::End:
        return false;
    // A refused line returns true, so the loop goes on to the next message. The id is null because
    // the line was never parsed.
    case lines::LineRead::Kind::TooLong:
        send_error(output, nullptr, -32700, "message is longer than 1 MB");
        return true;
    case lines::LineRead::Kind::NotUtf8:
        send_error(output, nullptr, -32700, "message is not valid UTF-8");
        return true;
    case lines::LineRead::Kind::Line:
        break;
    }
    if (lines::trim(read->text).empty())
        return true;
    // Text nested too deep is given the same discarded value that a failed parse returns, so 129
    // open brackets are answered with "Parse error".
    const json message = lines::nesting_within(read->text, nesting_limit)
                             ? json::parse(read->text, nullptr, false)
                             : json(json::value_t::discarded);
    if (message.is_discarded()) {
        send_error(output, nullptr, -32700, "Parse error");
        return true;
    }
    state.dispatch(message, output, input);
    return true;
}

void State::dispatch(const json &message, Output &output, lines::Reader &input) {
    if (!message.is_object()) {
        send_error(output, nullptr, -32600, "Invalid Request");
        return;
    }
    const auto id = message.find("id");
    const auto method = message.find("method");
    const auto params = message.find("params");
    const json *params_value = params == message.end() ? nullptr : &*params;
    // The method is looked at first, so a message holding both "method" and "result" is handled as
    // a request.
    if (method != message.end() && method->is_string()) {
        if (id == message.end() || id->is_null())
            return; // a notification
        const auto &name = method->get_ref<const std::string &>();
        if (name == "ping")
            send_result(output, *id, json::object());
        else if (name == "initialize")
            handle_initialize(*id, params_value, output, input);
        else if (name == "tools/list")
            send_result(output, *id, {{"tools", tools::list()}});
        else if (name == "tools/call")
            handle_tools_call(*id, params_value, output);
        else
            send_error(output, *id, -32601, "Method not found: " + name);
        return;
    }
    if (message.contains("result") || message.contains("error")) {
        if (id != message.end() && pending_roots_id && same_id(*id, *pending_roots_id)) {
            roots = extract_roots(message);
            // Clearing the id ends the wait in handle_initialize() and makes a second answer with
            // the same id one that is dropped.
            pending_roots_id.reset();
        }
        return; // any other answer is dropped
    }
    send_error(output, id == message.end() ? json(nullptr) : *id, -32600, "Invalid Request");
}

void State::handle_initialize(const json &id, const json *params, Output &output,
                              lines::Reader &input) {
    // Reset first, because a client may send initialize again with other capabilities.
    client_has_roots = false;
    if (params && params->is_object()) {
        const auto capabilities = params->find("capabilities");
        if (capabilities != params->end() && capabilities->is_object()) {
            const auto declared = capabilities->find("roots");
            client_has_roots = declared != capabilities->end() && declared->is_object();
        }
    }
    // The reply goes out before the roots request, so the client has its answer before this code
    // starts to wait.
    send_result(output, id,
                {{"capabilities", {{"tools", json::object()}}},
                 {"protocolVersion", "2025-06-18"},
                 {"serverInfo", {{"name", "quendal-session"}, {"version", "0.1.0"}}}});
    if (!client_has_roots || roots_requested || roots)
        return;
    // Set before the loop: another initialize handled inside it gets its reply but does not send a
    // second roots request or start another wait.
    roots_requested = true;
    pending_roots_id = json(1);
    write_message(
        output,
        {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "roots/list"}, {"params", json::object()}});
    // Other requests are answered while waiting. A tools/call that arrives before the roots do
    // finds `roots` unset and works in the current directory.
    while (pending_roots_id)
        if (!handle_line(*this, output, input))
            pending_roots_id.reset();
}

void State::handle_tools_call(const json &id, const json *params, Output &output) {
    if (!params || !params->is_object() || !params->contains("name") ||
        !params->at("name").is_string()) {
        send_error(output, id, -32602, "Invalid params: a tool name is required");
        return;
    }
    const auto &name = params->at("name").get_ref<const std::string &>();
    if (!tools::is_tool(name)) {
        send_error(output, id, -32602, "Invalid params: unknown tool " + name);
        return;
    }
    const auto arguments = params->find("arguments");
    // Missing arguments count as an empty object, but an explicit null is passed on and refused.
    const auto checked =
        tools::checked_arguments(name, arguments == params->end() ? json::object() : *arguments);
    if (!checked) {
        send_error(output, id, -32602, checked.error());
        return;
    }
    // Resolved for each call, so a folder removed since the last call is noticed.
    const auto folder = folder::resolve(roots);
    if (!folder) {
        send_tool_error(output, id, "quendal cannot tell which folder this session works in");
        return;
    }
    const auto reply = app::unix::call(*folder, name, *checked, limits);
    if (!reply)
        send_tool_error(output, id, reply.error());
    else
        send_result(output, id, tool_result(*reply, false));
}

void run_stdio() {
    lines::Reader input(STDIN_FILENO);
    Output output(STDOUT_FILENO);
    State state;
    while (handle_line(state, output, input)) {
    }
}

} // namespace mcp
