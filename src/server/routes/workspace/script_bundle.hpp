// Script project bundles: one script project's folder under `script-projects` (meta.json,
// script.json, assets.json, manifest.json and the project documents' .md files), the records
// that hold a whole project in memory and on the wire, the default documents and bundles, and
// the one way a project is loaded and saved.
//
// Loading is forgiving: apart from meta.json every file and member falls back to its default.
// Saving writes every file atomically, one after another; a file the loader would have
// treated as absent although it exists is first kept beside it (".damaged-<ms>"). All file
// functions block (run them on the blocking pool) and take no lock; callers that must not
// interleave saves hold DOCUMENT_EDIT_LOCK. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/json.hpp"
#include "server/routes/workspace/public_assets.hpp"
#include "server/routes/workspace/script_documents.hpp"

namespace velmor::server::routes::workspace {

namespace fs = std::filesystem;

struct WorkspaceScriptProjectMeta {
    std::string id;
    std::string name;
    std::optional<std::string> source_project_id;
    std::int64_t updated_at = 0;
};

struct WorkspaceScriptProjectBundle {
    WorkspaceScriptProjectMeta meta;
    std::vector<WorkspaceScriptDocument> project_documents;
    std::vector<boost::json::value> characters;
    // Present-but-null (a stored "continuityCheckResult": null) differs from absent.
    std::optional<boost::json::value> continuity_check_result;
    std::vector<WorkspaceScriptDocument> shared_documents;
    std::vector<WorkspaceScriptEpisode> episodes;
    WorkspaceAssetCollection assets;
};

struct WorkspaceEpisodeSummary {
    std::string id;
    std::int64_t index = 0;
    std::string title;
};

// ---- Paths (no file is touched; the id is one segment, used unchanged) ----------------------
fs::path script_project_dir(const fs::path& root, std::string_view id);
fs::path bundle_meta_path(const fs::path& root, std::string_view id);
fs::path bundle_script_path(const fs::path& root, std::string_view id);
fs::path bundle_assets_path(const fs::path& root, std::string_view id);
fs::path bundle_manifest_path(const fs::path& root, std::string_view id);
fs::path script_project_document_path(const fs::path& root, std::string_view id, std::string_view key);

// ---- Defaults ----------------------------------------------------------------------------
std::vector<WorkspaceScriptDocument> default_project_documents();
std::vector<WorkspaceScriptDocument> default_shared_documents();
std::vector<WorkspaceScriptDocument> default_episode_documents(std::int32_t n);
WorkspaceScriptEpisode default_episode();
WorkspaceScriptProjectBundle default_script_project_bundle(std::string id, std::string name);
WorkspaceScriptProjectBundle default_sample_script_project_bundle();

// Milliseconds since the Unix epoch, UTC.
std::int64_t now_millis();

// ---- Load and save -----------------------------------------------------------------------

// None when the id is not a single segment or meta.json does not read; never throws.
std::optional<WorkspaceScriptProjectBundle> load_script_project_bundle(const fs::path& root, std::string_view id);

// Writes the bundle into the folder of its trimmed meta id and stores that trimmed id. Throws
// IoError (invalid input: "script project id is required", or an id that is not one segment;
// invalid data: a meta that cannot be written) or the std::system_error of a failing write.
void save_script_project_bundle(const fs::path& root, const WorkspaceScriptProjectBundle& bundle);

std::vector<WorkspaceScriptDocument> hydrate_project_document_contents(const fs::path& root, std::string_view id,
                                                                       std::vector<WorkspaceScriptDocument> documents);
// Exactly the two default project documents, each merged with the first given one of its key.
std::vector<WorkspaceScriptDocument> normalize_project_documents(std::vector<WorkspaceScriptDocument> documents);
boost::json::object build_script_project_manifest(std::string_view project_id, const WorkspaceScriptProjectMeta& meta,
                                                  const WorkspaceScriptProjectBundle& bundle);
// None when any element lacks a string "id".
std::optional<std::vector<WorkspaceEpisodeSummary>> parse_episode_summaries(const boost::json::array& episodes);

}  // namespace velmor::server::routes::workspace

namespace velmor::json {
namespace ws_ = server::routes::workspace;

template <>
inline constexpr auto form<ws_::WorkspaceScriptProjectMeta> = json::record(
    json::field("id", &ws_::WorkspaceScriptProjectMeta::id),
    json::field("name", &ws_::WorkspaceScriptProjectMeta::name),
    json::field("sourceProjectId", &ws_::WorkspaceScriptProjectMeta::source_project_id).skip_if_none(),
    json::field("updatedAt", &ws_::WorkspaceScriptProjectMeta::updated_at).or_value(std::int64_t{0}));

template <>
inline constexpr auto form<ws_::WorkspaceScriptProjectBundle> = json::record(
    json::field("meta", &ws_::WorkspaceScriptProjectBundle::meta),
    json::field("projectDocuments", &ws_::WorkspaceScriptProjectBundle::project_documents).or_default(),
    json::field("characters", &ws_::WorkspaceScriptProjectBundle::characters).or_default(),
    json::field("continuityCheckResult", &ws_::WorkspaceScriptProjectBundle::continuity_check_result).skip_if_none(),
    json::field("sharedDocuments", &ws_::WorkspaceScriptProjectBundle::shared_documents).or_default(),
    json::field("episodes", &ws_::WorkspaceScriptProjectBundle::episodes).or_default(),
    json::field("assets", &ws_::WorkspaceScriptProjectBundle::assets).or_default());

template <>
inline constexpr auto form<ws_::WorkspaceEpisodeSummary> = json::record(
    json::field("id", &ws_::WorkspaceEpisodeSummary::id),
    json::field("index", &ws_::WorkspaceEpisodeSummary::index),
    json::field("title", &ws_::WorkspaceEpisodeSummary::title));

}  // namespace velmor::json
