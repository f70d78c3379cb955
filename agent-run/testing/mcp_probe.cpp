// agent-mcp-probe: a small MCP server on standard input and output for tests of the real agent
// host. It offers the tools "echo" (answers "echo: " and its "text") and "secret" (answers a
// fixed text), and with --one-of also "choice", whose input schema is a bare top-level "oneOf".
// With --bus also "bus": it runs `secret-tool lookup service {service} username {username}` and
// a gdbus call to the session bus with the server's own environment, and answers what each
// printed and how it ended, with the server's XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS.
// With --record FILE it appends each tools/call it receives to FILE as one JSON line; with
// --pid FILE it writes its process id and its parent's to FILE when it starts.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// Runs a program with this process's environment; its exit status (-1 when it did not run) and
// what it wrote to its output and error output.
json run_program(std::vector<std::string> argv) {
    int out[2];
    if (pipe(out) != 0)
        return {{"exit", -1}, {"out", "no pipe"}};
    const pid_t pid = fork();
    if (pid < 0)
        return {{"exit", -1}, {"out", "fork failed"}};
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {{"exit", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)},
            {"out", text}};
}

json try_bus(const json &args) {
    auto text = [&](const char *key) {
        return args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                           : std::string();
    };
    auto var = [](const char *name) -> json {
        const char *v = std::getenv(name);
        return v ? json(v) : json(nullptr);
    };
    return {{"secret_tool", run_program({"secret-tool", "lookup", "service", text("service"),
                                         "username", text("username")})},
            {"gdbus", run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                   "--object-path", "/org/freedesktop/DBus", "--method",
                                   "org.freedesktop.DBus.ListNames"})},
            {"XDG_RUNTIME_DIR", var("XDG_RUNTIME_DIR")},
            {"DBUS_SESSION_BUS_ADDRESS", var("DBUS_SESSION_BUS_ADDRESS")}};
}

json tool_list(bool one_of, bool bus) {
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
    if (bus)
        tools.push_back(
            {{"name", "bus"},
             {"description", "Tries the session bus and the keyring."},
             {"inputSchema",
              {{"type", "object"},
               {"properties",
                {{"service", {{"type", "string"}}}, {"username", {{"type", "string"}}}}}}}});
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
    else if (name == "bus")
        text = try_bus(args).dump();
    else
        return {{"content", {{{"type", "text"}, {"text", "no tool " + name}}}}, {"isError", true}};
    return {{"content", {{{"type", "text"}, {"text", text}}}}};
}

} // namespace

int main(int argc, char **argv) {
    bool one_of = false;
    bool bus = false;
    std::string record;
    std::string pid_file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--one-of") == 0)
            one_of = true;
        else if (std::strcmp(argv[i], "--bus") == 0)
            bus = true;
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
            reply["result"] = {{"tools", tool_list(one_of, bus)}};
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
