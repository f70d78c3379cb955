// quendal-session: the MCP server that Claude Code starts for a session, on standard input and
// output; it carries the session's tool calls to the running desktop program.
#include <csignal>

#include "session/src/mcp.h"

int main() {
    // A closed output makes writes fail instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    mcp::run_stdio();
    return 0;
}
