// Media bindings: which script project (and optionally which episode and source document) a
// media project is tied to. One pretty JSON file per media project in `media-bindings` under
// the workspace root, named after the media project id.
//
// The operations block (run them on the blocking pool), take no lock and are safe to call from
// any thread; two saves of one media project replace the file in turn, the later rename wins.
// The catalogue, script project deletion, the agent's script tools and media project deletion
// use them beside the two routes below.
#pragma once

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

struct WorkspaceMediaBinding {
    std::string media_project_id;
    std::string script_project_id;
    std::optional<std::string> episode_id;
    std::string source_document;
    std::int64_t updated_at = 0;
};

// `media-bindings/<id>.json` under the root; the id is used unchanged.
fs::path media_binding_path(const fs::path& root, std::string_view media_project_id);

// Every readable binding, sorted by mediaProjectId (bytes, stable). Files that do not read as
// a binding are skipped. Throws std::system_error when the folder exists but cannot be listed.
std::vector<WorkspaceMediaBinding> load_media_bindings(const fs::path& root);

// Writes the binding to the file of its trimmed mediaProjectId, stamped with the current time.
// Throws IoError (invalid input, "media project id is required") for a blank id, and the I/O
// error of a failing step.
void upsert_media_binding(const fs::path& root, const WorkspaceMediaBinding& binding);

// Removes the binding file of the (trimmed) id; whether a file was removed. An id holding a
// slash, a backslash or a control character names no binding. Throws on a failed removal.
bool delete_media_binding(const fs::path& root, std::string_view media_project_id);

// POST and DELETE /velmor/workspace/media_binding/{media_project_id}.
asio::awaitable<http::Response> save_media_binding(http::Request& req);
asio::awaitable<http::Response> delete_media_binding_route(http::Request& req);

}  // namespace velmor::server::routes::workspace

namespace velmor::json {
template <>
inline constexpr auto form<server::routes::workspace::WorkspaceMediaBinding> = json::record(
    json::field("mediaProjectId", &server::routes::workspace::WorkspaceMediaBinding::media_project_id),
    json::field("scriptProjectId", &server::routes::workspace::WorkspaceMediaBinding::script_project_id),
    json::field("episodeId", &server::routes::workspace::WorkspaceMediaBinding::episode_id).skip_if_none(),
    json::field("sourceDocument", &server::routes::workspace::WorkspaceMediaBinding::source_document),
    json::field("updatedAt", &server::routes::workspace::WorkspaceMediaBinding::updated_at).or_value(std::int64_t{0}));
}  // namespace velmor::json
