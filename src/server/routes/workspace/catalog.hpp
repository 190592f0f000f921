// The workspace catalogue: every script project in full with its asset library, every media
// binding and the public asset collection (GET /velmor/workspace/catalog), or a light listing
// of projects, episode summaries and asset counts read from the projects' manifests
// (GET /velmor/workspace/catalog/summary). Both lay out the scaffold first and turn problems
// with single projects into warnings. Read-only and lock-free; safe to run concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/router.hpp"
#include "json/json.hpp"
#include "server/routes/workspace/media_bindings.hpp"
#include "server/routes/workspace/public_assets.hpp"
#include "server/routes/workspace/script_bundle.hpp"

namespace velmor::server::routes::workspace {

// One script project as the full catalogue sends it: its documents and episodes travel inside it,
// while its asset library is listed apart in `asset_libraries` of the reply.
struct WorkspaceCatalogScriptProject {
    std::string id;
    std::string name;
    // None leaves `sourceProjectId` out of the JSON; an empty string is still a value and is
    // written, so a client can tell the two apart.
    std::optional<std::string> source_project_id;
    std::string asset_project_id;
    std::vector<WorkspaceScriptDocument> project_documents;
    // Raw JSON values: no C++ type describes a character here, so code reading an element must
    // first check that it has the expected shape.
    std::vector<boost::json::value> characters;
    // Two kinds of nothing are possible: an optional without a value drops the key, while one that
    // holds a JSON null counts as present.
    std::optional<boost::json::value> continuity_check_result;
    std::vector<WorkspaceScriptDocument> shared_documents;
    std::vector<WorkspaceScriptEpisode> episodes;
};

// Repeats the project's id and name because the reply lists libraries beside the script projects,
// not inside them, and each entry must tell whose it is.
struct WorkspaceCatalogAssetLibrary {
    std::string project_id;
    std::string project_name;
    WorkspaceAssetCollection assets;
    std::int64_t updated_at = 0;
};

// `success` starts as true and a problem with a single project only adds to `warnings`, so a
// client has to look there to learn whether the listing is complete.
struct WorkspaceCatalogResponse {
    bool success = true;
    std::vector<WorkspaceCatalogScriptProject> script_projects;
    std::vector<WorkspaceCatalogAssetLibrary> asset_libraries;
    std::vector<WorkspaceMediaBinding> media_bindings;
    WorkspaceAssetCollection public_assets;
    std::vector<std::string> warnings;
};

// Counts sent in place of the assets themselves. Zeros are written too: two characters and one
// prop give `{"character":2,"scene":0,"prop":1,"audio":0}`.
struct WorkspaceAssetCounts {
    std::uint64_t character = 0;
    std::uint64_t scene = 0;
    std::uint64_t prop = 0;
    std::uint64_t audio = 0;
};

struct WorkspaceCatalogScriptProjectSummary {
    std::string id;
    std::string name;
    std::optional<std::string> source_project_id;
    std::int64_t updated_at = 0;
    // A field of its own, not computed from `episode_summaries` when the reply is written, so code
    // that fills the struct has to set both.
    std::uint64_t episode_count = 0;
    std::vector<WorkspaceEpisodeSummary> episode_summaries;
    WorkspaceAssetCounts asset_counts;
};

// Media bindings are sent in full here, as in the full catalogue; only the public assets shrink to
// counts.
struct WorkspaceCatalogSummaryResponse {
    bool success = true;
    std::vector<WorkspaceCatalogScriptProjectSummary> script_projects;
    std::vector<WorkspaceMediaBinding> media_bindings;
    WorkspaceAssetCounts public_asset_counts;
    std::vector<std::string> warnings;
};

// The replies for a root (scaffold included); block, and throw the I/O error of a failed
// scaffold, binding load or listing.
WorkspaceCatalogResponse build_workspace_catalog(const std::filesystem::path& root);
WorkspaceCatalogSummaryResponse build_workspace_catalog_summary(const std::filesystem::path& root);

// Both handlers take the request by reference and are coroutines, so the request has to outlive
// every suspension until the reply is returned.
asio::awaitable<http::Response> get_workspace_catalog(http::Request& req);
asio::awaitable<http::Response> get_workspace_catalog_summary(http::Request& req);

}  // namespace velmor::server::routes::workspace

namespace velmor::json {
namespace ws_ = server::routes::workspace;

// The forms below fix the JSON keys apart from the C++ names: renaming a member leaves the reply
// unchanged, but a new member stays out of it until a field is added here. `inline` lets several
// source files include this header and share one definition.
template <>
inline constexpr auto form<ws_::WorkspaceCatalogScriptProject> = json::record(
    json::field("id", &ws_::WorkspaceCatalogScriptProject::id),
    json::field("name", &ws_::WorkspaceCatalogScriptProject::name),
    json::field("sourceProjectId", &ws_::WorkspaceCatalogScriptProject::source_project_id).skip_if_none(),
    json::field("assetProjectId", &ws_::WorkspaceCatalogScriptProject::asset_project_id),
    json::field("projectDocuments", &ws_::WorkspaceCatalogScriptProject::project_documents),
    json::field("characters", &ws_::WorkspaceCatalogScriptProject::characters),
    json::field("continuityCheckResult", &ws_::WorkspaceCatalogScriptProject::continuity_check_result).skip_if_none(),
    json::field("sharedDocuments", &ws_::WorkspaceCatalogScriptProject::shared_documents),
    json::field("episodes", &ws_::WorkspaceCatalogScriptProject::episodes));

template <>
inline constexpr auto form<ws_::WorkspaceCatalogAssetLibrary> = json::record(
    json::field("projectId", &ws_::WorkspaceCatalogAssetLibrary::project_id),
    json::field("projectName", &ws_::WorkspaceCatalogAssetLibrary::project_name),
    json::field("assets", &ws_::WorkspaceCatalogAssetLibrary::assets),
    json::field("updatedAt", &ws_::WorkspaceCatalogAssetLibrary::updated_at));

// The nested lists are written through the forms of their element types, so a changed key in one
// of those forms changes this reply too.
template <>
inline constexpr auto form<ws_::WorkspaceCatalogResponse> = json::record(
    json::field("success", &ws_::WorkspaceCatalogResponse::success),
    json::field("scriptProjects", &ws_::WorkspaceCatalogResponse::script_projects),
    json::field("assetLibraries", &ws_::WorkspaceCatalogResponse::asset_libraries),
    json::field("mediaBindings", &ws_::WorkspaceCatalogResponse::media_bindings),
    json::field("publicAssets", &ws_::WorkspaceCatalogResponse::public_assets),
    json::field("warnings", &ws_::WorkspaceCatalogResponse::warnings));

template <>
inline constexpr auto form<ws_::WorkspaceAssetCounts> = json::record(
    json::field("character", &ws_::WorkspaceAssetCounts::character),
    json::field("scene", &ws_::WorkspaceAssetCounts::scene),
    json::field("prop", &ws_::WorkspaceAssetCounts::prop),
    json::field("audio", &ws_::WorkspaceAssetCounts::audio));

// Only `sourceProjectId` may be missing from a summary; the other keys are written even when they
// hold 0 or an empty list.
template <>
inline constexpr auto form<ws_::WorkspaceCatalogScriptProjectSummary> = json::record(
    json::field("id", &ws_::WorkspaceCatalogScriptProjectSummary::id),
    json::field("name", &ws_::WorkspaceCatalogScriptProjectSummary::name),
    json::field("sourceProjectId", &ws_::WorkspaceCatalogScriptProjectSummary::source_project_id).skip_if_none(),
    json::field("updatedAt", &ws_::WorkspaceCatalogScriptProjectSummary::updated_at),
    json::field("episodeCount", &ws_::WorkspaceCatalogScriptProjectSummary::episode_count),
    json::field("episodeSummaries", &ws_::WorkspaceCatalogScriptProjectSummary::episode_summaries),
    json::field("assetCounts", &ws_::WorkspaceCatalogScriptProjectSummary::asset_counts));

template <>
inline constexpr auto form<ws_::WorkspaceCatalogSummaryResponse> = json::record(
    json::field("success", &ws_::WorkspaceCatalogSummaryResponse::success),
    json::field("scriptProjects", &ws_::WorkspaceCatalogSummaryResponse::script_projects),
    json::field("mediaBindings", &ws_::WorkspaceCatalogSummaryResponse::media_bindings),
    json::field("publicAssetCounts", &ws_::WorkspaceCatalogSummaryResponse::public_asset_counts),
    json::field("warnings", &ws_::WorkspaceCatalogSummaryResponse::warnings));

}  // namespace velmor::json
