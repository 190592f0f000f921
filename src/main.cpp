// velmor-studio: the desktop application, or the stdio MCP bridge with `--mcp-stdio`.
#include "app/startup.hpp"

int main(int argc, char** argv) { return velmor::app::main(argc, argv); }
