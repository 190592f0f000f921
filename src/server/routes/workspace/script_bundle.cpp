#include "server/routes/workspace/script_bundle.hpp"

#include <boost/json.hpp>

#include "server/utils/storage.hpp"

namespace velmor::server::routes::workspace {

namespace storage = utils::storage;

namespace {

bool is_single_segment(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\\') == std::string_view::npos;
}

std::vector<WorkspaceScriptDocument> default_shared_documents() {
    std::vector<WorkspaceScriptDocument> out;
    for (auto key : {"synopsis", "worldview", "characters", "visuals", "scenes"}) out.push_back({key, ""});
    return out;
}

}  // namespace

std::optional<WorkspaceScriptProjectBundle> load_script_project_bundle(const fs::path& workspace_root,
                                                                       std::string_view script_project_id) {
    if (!is_single_segment(script_project_id)) return std::nullopt;
    auto dir = workspace_root / "script-projects" / std::string(script_project_id);
    auto meta = storage::load_json<boost::json::value>(dir / "meta.json");
    if (!meta || !meta->is_object()) return std::nullopt;
    WorkspaceScriptProjectBundle bundle;
    bundle.shared_documents = default_shared_documents();
    if (auto script = storage::load_json<boost::json::value>(dir / "script.json"); script && script->is_object()) {
        if (auto it = script->as_object().find("sharedDocuments");
            it != script->as_object().end() && it->value().is_array()) {
            try {
                bundle.shared_documents = json::from_value<std::vector<WorkspaceScriptDocument>>(it->value());
            } catch (const json::Error&) {
            }
        }
    }
    if (auto assets = storage::load_json<WorkspaceAssetCollection>(dir / "assets.json")) {
        bundle.assets = std::move(*assets);
    }
    return bundle;
}

}  // namespace velmor::server::routes::workspace
