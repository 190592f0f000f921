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

namespace velmor::server::routes::workspace {

namespace fs = std::filesystem;

struct WorkspaceMediaBinding {
    std::string media_project_id;
    std::string script_project_id;
};

struct WorkspaceScriptDocument {
    std::string key;
    std::string content;
};

struct WorkspaceAssetCollection {
    std::vector<models::Asset> character;
    std::vector<models::Asset> scene;
    std::vector<models::Asset> prop;
    std::vector<models::Asset> audio;
};

struct WorkspaceScriptProjectBundle {
    std::vector<WorkspaceScriptDocument> shared_documents;
    WorkspaceAssetCollection assets;
};

fs::path media_binding_path(const fs::path& workspace_root, std::string_view media_project_id);
// None when the id is not a single path segment or the project's meta.json does not read.
std::optional<WorkspaceScriptProjectBundle> load_script_project_bundle(const fs::path& workspace_root,
                                                                       std::string_view script_project_id);

}  // namespace velmor::server::routes::workspace

namespace velmor {
template <>
inline constexpr auto json::form<server::routes::workspace::WorkspaceMediaBinding> = [] {
    using T = server::routes::workspace::WorkspaceMediaBinding;
    return json::record(json::field("mediaProjectId", &T::media_project_id),
                        json::field("scriptProjectId", &T::script_project_id));
}();
template <>
inline constexpr auto json::form<server::routes::workspace::WorkspaceScriptDocument> = [] {
    using T = server::routes::workspace::WorkspaceScriptDocument;
    return json::record(json::field("key", &T::key), json::field("content", &T::content).or_default());
}();
template <>
inline constexpr auto json::form<server::routes::workspace::WorkspaceAssetCollection> = [] {
    using T = server::routes::workspace::WorkspaceAssetCollection;
    return json::record(json::field("character", &T::character), json::field("scene", &T::scene),
                        json::field("prop", &T::prop), json::field("audio", &T::audio))
        .defaults();
}();
}  // namespace velmor
