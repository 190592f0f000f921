// What the media project routes read of the workspace: a media project's binding record
// (media-bindings/{id}.json under the workspace root) and a script project's bundle
// (script-projects/{id}/meta.json, script.json and assets.json), reduced to the members those
// routes use.
//
// The loaders block (run them on the blocking pool); the records are plain values. Safe from
// any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/models.hpp"
#include "server/routes/workspace/media_bindings.hpp"
#include "server/routes/workspace/public_assets.hpp"

namespace velmor::server::routes::workspace {

namespace fs = std::filesystem;

struct WorkspaceScriptDocument {
    std::string key;
    std::string content;
};

struct WorkspaceScriptProjectBundle {
    std::vector<WorkspaceScriptDocument> shared_documents;
    WorkspaceAssetCollection assets;
};

// None when the id is not a single path segment or the project's meta.json does not read.
std::optional<WorkspaceScriptProjectBundle> load_script_project_bundle(const fs::path& workspace_root,
                                                                       std::string_view script_project_id);

}  // namespace velmor::server::routes::workspace

namespace velmor {
template <>
inline constexpr auto json::form<server::routes::workspace::WorkspaceScriptDocument> = [] {
    using T = server::routes::workspace::WorkspaceScriptDocument;
    return json::record(json::field("key", &T::key), json::field("content", &T::content).or_default());
}();
}  // namespace velmor
