// The `--mcp-stdio` mode: the stdio MCP bridge between an MCP client on standard input and
// output and the running backend. Runs on the calling thread and returns when the bridge ends.
#pragma once

namespace velmor::app::mcp_stdio {

// Reads the remaining command-line arguments itself; returns the process exit status.
int run_cli(int argc, char** argv);

}  // namespace velmor::app::mcp_stdio
