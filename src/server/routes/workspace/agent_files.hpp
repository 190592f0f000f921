// Agent workspace files: the Markdown and plain-text notes that the in-app agent (or the user)
// keeps flat in `agent-files` under the workspace root. Only the file is stored; id, format,
// title, preview, size and time stamp are derived from its name, text and metadata on every
// read. The agent's document tools call the same operations as the three routes below.
//
// The operations block (run them on the blocking pool) and take no lock; they are safe to call
// from any thread. A save creates its file exclusively, so two saves never replace each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "json/json.hpp"

namespace velmor::server::routes::workspace {

namespace fs = std::filesystem;

enum class AgentWorkspaceFileFormat { Markdown, Text };

// "md" or "txt", after trimming and ASCII lower-casing; anything else (".md" included) is none.
std::optional<AgentWorkspaceFileFormat> agent_file_format_from_extension(std::string_view extension);
std::string_view agent_file_extension(AgentWorkspaceFileFormat format);

struct AgentWorkspaceFileSummary {
    std::string id;
    std::string file_name;
    AgentWorkspaceFileFormat format = AgentWorkspaceFileFormat::Markdown;
    std::string title;
    std::string preview;
    std::uint64_t size_bytes = 0;
    std::int64_t updated_at = 0;
};

struct AgentWorkspaceFileDetail {
    std::string id;
    std::string file_name;
    AgentWorkspaceFileFormat format = AgentWorkspaceFileFormat::Markdown;
    std::string title;
    std::string preview;
    std::uint64_t size_bytes = 0;
    std::int64_t updated_at = 0;
    std::string content;
};

struct SaveAgentWorkspaceFileRequest {
    std::string content;
    AgentWorkspaceFileFormat format = AgentWorkspaceFileFormat::Markdown;
    std::string title;
    std::optional<std::string> source_message_id;
    std::optional<std::string> project_id;
};

struct AgentWorkspaceFileListResponse {
    bool success = true;
    std::vector<AgentWorkspaceFileSummary> files;
};
struct AgentWorkspaceFileSaveResponse {
    bool success = true;
    AgentWorkspaceFileSummary file;
};
struct AgentWorkspaceFileDetailResponse {
    bool success = true;
    AgentWorkspaceFileDetail file;
};

inline constexpr const char* AGENT_FILES_DIR = "agent-files";

// A bare file name (trimmed for the test) with an "md" or "txt" extension, no "..", no
// separator and no control character. Callers build paths from the id as received.
bool validate_agent_file_id(std::string_view id);
// The file-name slug of a title: at most 48 characters, possibly empty.
std::string sanitize_agent_file_slug(std::string_view title);
// The first heading with text, else the first non-empty line; none for blank content.
std::optional<std::string> extract_agent_file_title(std::string_view content);
// Up to three content lines other than the title, joined and cut to 220 characters; the title
// when there are none.
std::string extract_agent_file_preview(std::string_view content, std::string_view title);
// The decimal number before the first "-" of a file name.
std::optional<std::int64_t> updated_at_from_agent_file_name(std::string_view file_name);
// Milliseconds since the epoch; a time before the epoch gives the current time instead.
std::int64_t system_time_to_millis(std::chrono::system_clock::time_point time);

// None when the path is not an agent workspace file (a bad name, or a symbolic link). Throws
// std::system_error (or IoError) when the file or its metadata cannot be read.
std::optional<AgentWorkspaceFileSummary> build_agent_workspace_file_summary_from_path(const fs::path& path);
// Newest first, then by file name. A file that cannot be read is logged and left out; only a
// folder that cannot be listed throws.
std::vector<AgentWorkspaceFileSummary> list_agent_workspace_files_from_root(const fs::path& root);
// None for an invalid id, a missing file or a symbolic link; throws when the file cannot be read.
std::optional<AgentWorkspaceFileDetail> load_agent_workspace_file_detail_from_root(const fs::path& root,
                                                                                  std::string_view id);
// Writes a new file named "<ms>-<slug>.<ext>" (with "-2", "-3", ... before the extension when
// that name is taken). Throws IoError (invalid input) for blank content.
AgentWorkspaceFileSummary save_agent_workspace_file_to_root(const fs::path& root,
                                                            const SaveAgentWorkspaceFileRequest& request);

// GET /velmor/workspace/agent_files, POST .../agent_files/save, GET .../agent_files/{id}.
asio::awaitable<http::Response> list_agent_workspace_files(http::Request& req);
asio::awaitable<http::Response> save_agent_workspace_file_route(http::Request& req);
asio::awaitable<http::Response> get_agent_workspace_file(http::Request& req);

}  // namespace velmor::server::routes::workspace

namespace velmor::json {
namespace ws_ = server::routes::workspace;
template <>
inline constexpr auto form<ws_::AgentWorkspaceFileFormat> = json::enumeration<ws_::AgentWorkspaceFileFormat>(
    {{ws_::AgentWorkspaceFileFormat::Markdown, "md"}, {ws_::AgentWorkspaceFileFormat::Text, "txt"}});
template <>
inline constexpr auto form<ws_::AgentWorkspaceFileSummary> = json::record(
    json::field("id", &ws_::AgentWorkspaceFileSummary::id),
    json::field("fileName", &ws_::AgentWorkspaceFileSummary::file_name),
    json::field("format", &ws_::AgentWorkspaceFileSummary::format),
    json::field("title", &ws_::AgentWorkspaceFileSummary::title),
    json::field("preview", &ws_::AgentWorkspaceFileSummary::preview),
    json::field("sizeBytes", &ws_::AgentWorkspaceFileSummary::size_bytes),
    json::field("updatedAt", &ws_::AgentWorkspaceFileSummary::updated_at));
template <>
inline constexpr auto form<ws_::AgentWorkspaceFileDetail> = json::record(
    json::field("id", &ws_::AgentWorkspaceFileDetail::id),
    json::field("fileName", &ws_::AgentWorkspaceFileDetail::file_name),
    json::field("format", &ws_::AgentWorkspaceFileDetail::format),
    json::field("title", &ws_::AgentWorkspaceFileDetail::title),
    json::field("preview", &ws_::AgentWorkspaceFileDetail::preview),
    json::field("sizeBytes", &ws_::AgentWorkspaceFileDetail::size_bytes),
    json::field("updatedAt", &ws_::AgentWorkspaceFileDetail::updated_at),
    json::field("content", &ws_::AgentWorkspaceFileDetail::content));
template <>
inline constexpr auto form<ws_::SaveAgentWorkspaceFileRequest> = json::record(
    json::field("content", &ws_::SaveAgentWorkspaceFileRequest::content),
    json::field("format", &ws_::SaveAgentWorkspaceFileRequest::format),
    json::field("title", &ws_::SaveAgentWorkspaceFileRequest::title).or_default(),
    json::field("sourceMessageId", &ws_::SaveAgentWorkspaceFileRequest::source_message_id),
    json::field("projectId", &ws_::SaveAgentWorkspaceFileRequest::project_id));
template <>
inline constexpr auto form<ws_::AgentWorkspaceFileListResponse> = json::record(
    json::field("success", &ws_::AgentWorkspaceFileListResponse::success),
    json::field("files", &ws_::AgentWorkspaceFileListResponse::files));
template <>
inline constexpr auto form<ws_::AgentWorkspaceFileSaveResponse> = json::record(
    json::field("success", &ws_::AgentWorkspaceFileSaveResponse::success),
    json::field("file", &ws_::AgentWorkspaceFileSaveResponse::file));
template <>
inline constexpr auto form<ws_::AgentWorkspaceFileDetailResponse> = json::record(
    json::field("success", &ws_::AgentWorkspaceFileDetailResponse::success),
    json::field("file", &ws_::AgentWorkspaceFileDetailResponse::file));
}  // namespace velmor::json
