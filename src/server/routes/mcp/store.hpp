// The MCP runtime file `mcp/runtime.json` in the data directory: how a local MCP client finds the
// running backend (its port, process id and version). Only the process that wrote the file
// removes it. Blocking file work; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "json/json.hpp"

namespace velmor::server::routes::mcp::store {

struct McpRuntimeFile {
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::string version;
};

std::filesystem::path runtime_file_path(const std::filesystem::path& data_dir);

// Creates `mcp` (mode 0700) and replaces `runtime.json` with a private (0600) file holding the
// port, this process's id and the application version. Throws std::system_error.
void write_runtime_file(const std::filesystem::path& data_dir, std::uint16_t port);

// Removes `runtime.json` when it names this process; every failure is ignored.
void remove_runtime_file(const std::filesystem::path& data_dir) noexcept;

}  // namespace velmor::server::routes::mcp::store

namespace velmor {
template <>
inline constexpr auto json::form<server::routes::mcp::store::McpRuntimeFile> = json::record(
    json::field("port", &server::routes::mcp::store::McpRuntimeFile::port),
    json::field("pid", &server::routes::mcp::store::McpRuntimeFile::pid),
    json::field("version", &server::routes::mcp::store::McpRuntimeFile::version));
}  // namespace velmor
