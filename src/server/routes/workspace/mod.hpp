// The workspace route group: every route under /velmor/workspace/ (script projects and their
// document edits, the catalogue, public assets, media bindings, agent files and plan runs), and
// what those routes share: the workspace root of a request, folder-safe ids made from display
// names, the plain success reply and the test that a script project id names one folder.
// The group holds no state; its handlers run concurrently and every helper here is thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "json/json.hpp"
#include "server/state.hpp"

namespace velmor::server::routes::workspace {

namespace fs = std::filesystem;

// The reply of routes that only confirm an action.
struct SuccessResponse {
    bool success = true;
};

inline constexpr const char* SCRIPT_PROJECTS_DIR = "script-projects";

http::Router workspace_routes();

// The configured workspace folder, read anew for every request; none when no workspace is set.
// The configuration lock is held only while the root is computed.
asio::awaitable<std::optional<fs::path>> workspace_root_from_state(const AppState& state);

// A folder-safe id from a display name: ASCII other than letters, digits, space, '-' and '_'
// becomes '_', white space is trimmed, inner spaces become '_'. May be empty.
std::string sanitize_workspace_id(std::string_view text);

// True when `id` can name exactly one folder: not empty, not "." or "..", no slash, no
// backslash and no control character (NUL included).
bool is_single_path_segment(std::string_view id);

}  // namespace velmor::server::routes::workspace

namespace velmor::json {
template <>
inline constexpr auto form<server::routes::workspace::SuccessResponse> =
    json::record(json::field("success", &server::routes::workspace::SuccessResponse::success));
}  // namespace velmor::json
