/*
 * Ignores its arguments, reports on stderr that the bridge is unavailable, and returns 2.
 */
#include "app/mcp_stdio.hpp"

#include <cstdio>

namespace velmor::app::mcp_stdio {

int run_cli(int, char**) {
    std::fputs("[Velmor] The stdio MCP bridge is not available in this build.\n", stderr);
    return 2;
}

}  // namespace velmor::app::mcp_stdio
