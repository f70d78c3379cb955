// agent-mcp-probe: a small MCP server on standard input and output for tests of the real agent
// host. It offers the tools "echo" (answers "echo: " and its "text") and "secret" (answers a
// fixed text), and with --one-of also "choice", whose input schema is a bare top-level "oneOf".
// With --record FILE it appends each tools/call it receives to FILE as one JSON line; with
// --pid FILE it writes its process id and its parent's to FILE when it starts.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

json tool_list(bool one_of) {
    json tools = json::array();
    tools.push_back({{"name", "echo"},
                     {"description", "Answers the text it is given."},
                     {"inputSchema",
                      {{"type", "object"},
                       {"properties", {{"text", {{"type", "string"}}}}},
                       {"required", {"text"}}}}});
    tools.push_back({{"name", "secret"},
                     {"description", "Answers a fixed text."},
                     {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}});
    if (one_of)
        tools.push_back(
            {{"name", "choice"},
             {"description", "Takes one of two shapes."},
             {"inputSchema",
              {{"oneOf",
                {{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}},
                 {{"type", "object"}, {"properties", {{"b", {{"type", "string"}}}}}}}}}}});
    return tools;
}

json call(const json &params) {
    const std::string name = params.value("name", "");
    const json args = params.contains("arguments") ? params["arguments"] : json::object();
    std::string text;
    if (name == "echo")
        text = "echo: " + (args.contains("text") && args["text"].is_string()
                               ? args["text"].get<std::string>()
                               : std::string());
    else if (name == "secret")
        text = "the probe's secret text";
    else if (name == "choice")
        text = "choice taken";
    else
        return {{"content", {{{"type", "text"}, {"text", "no tool " + name}}}}, {"isError", true}};
    return {{"content", {{{"type", "text"}, {"text", text}}}}};
}

} // namespace

int main(int argc, char **argv) {
    bool one_of = false;
    std::string record;
    std::string pid_file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--one-of") == 0)
            one_of = true;
        else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc)
            record = argv[++i];
        else if (std::strcmp(argv[i], "--pid") == 0 && i + 1 < argc)
            pid_file = argv[++i];
        else {
            std::cerr << "agent-mcp-probe: unknown argument " << argv[i] << "\n";
            return 2;
        }
    }
    if (!pid_file.empty()) {
        const std::string part = pid_file + ".part";
        std::ofstream(part) << ::getpid() << " " << ::getppid() << "\n";
        std::rename(part.c_str(), pid_file.c_str());
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        json message = json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("id"))
            continue; // notifications, and lines that are not JSON-RPC
        const std::string method = message.value("method", "");
        const json params = message.contains("params") ? message["params"] : json::object();
        json reply{{"jsonrpc", "2.0"}, {"id", message["id"]}};
        if (method == "initialize") {
            reply["result"] = {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                               {"capabilities", {{"tools", json::object()}}},
                               {"serverInfo", {{"name", "agent-mcp-probe"}, {"version", "1"}}}};
        } else if (method == "tools/list") {
            reply["result"] = {{"tools", tool_list(one_of)}};
        } else if (method == "tools/call") {
            if (!record.empty()) {
                std::ofstream out(record, std::ios::app);
                out << params.dump() << "\n";
            }
            reply["result"] = call(params);
        } else if (method == "ping") {
            reply["result"] = json::object();
        } else {
            reply["error"] = {{"code", -32601}, {"message", "method not found: " + method}};
        }
        std::cout << reply.dump() << std::endl;
    }
    return 0;
}
