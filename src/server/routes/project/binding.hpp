// A media project's binding to a script project of the workspace, the overlay of the bound
// script project's assets and documents onto the project data, and the canonicalisation of one
// asset list (names, ids, kinds).
//
// Resolution is a coroutine that reads files on the blocking pool and never fails; overlay and
// canonicalisation are pure. Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/models.hpp"
#include "server/routes/workspace/media_bindings.hpp"
#include "server/routes/workspace/script_bundle.hpp"
#include "server/state.hpp"

namespace velmor::server::routes::project {

enum class ProjectBindingStatus { Unbound, Bound, Invalid };

struct ProjectBindingInfo {
    ProjectBindingStatus status = ProjectBindingStatus::Unbound;
    std::optional<std::string> script_project_id;
    std::vector<std::string> warnings;
};

struct ProjectBindingResolution {
    ProjectBindingInfo info;
    std::optional<workspace::WorkspaceScriptProjectBundle> bundle;  // exactly when bound

    // Logs "[Velmor] " and the reason at warning level.
    static ProjectBindingResolution invalid(std::optional<std::string> script_project_id, std::string reason);
};

// `media_project_id` must be a plain child folder name.
boost::asio::awaitable<ProjectBindingResolution> resolve_media_project_binding(const AppState& state,
                                                                              std::string_view media_project_id);
void overlay_bound_project_data(models::ProjectData& data, const workspace::WorkspaceScriptProjectBundle& bundle);
// The number of assets whose name, id or type changed.
std::size_t canonicalize_asset_bucket(std::vector<models::Asset>& assets, std::string_view kind);

}  // namespace velmor::server::routes::project

namespace velmor {
template <>
inline constexpr auto json::form<server::routes::project::ProjectBindingStatus> =
    json::enumeration<server::routes::project::ProjectBindingStatus>(
        {{server::routes::project::ProjectBindingStatus::Unbound, "unbound"},
         {server::routes::project::ProjectBindingStatus::Bound, "bound"},
         {server::routes::project::ProjectBindingStatus::Invalid, "invalid"}});
template <>
inline constexpr auto json::form<server::routes::project::ProjectBindingInfo> = [] {
    using T = server::routes::project::ProjectBindingInfo;
    return json::record(json::field("status", &T::status),
                        json::field("scriptProjectId", &T::script_project_id).skip_if_none(),
                        json::field("warnings", &T::warnings).skip_if_empty())
        .defaults();
}();
}  // namespace velmor
