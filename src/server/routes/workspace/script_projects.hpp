// Script project routes: create a project from a display name, open, save (the whole bundle,
// under DOCUMENT_EDIT_LOCK) and delete it together with the media bindings that point at it.
// Handlers are safe to run concurrently.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "json/json.hpp"
#include "server/routes/workspace/script_bundle.hpp"

namespace velmor::server::routes::workspace {

struct CreateScriptProjectRequest {
    std::string name;
};

struct WorkspaceScriptProjectResponse {
    bool success = true;
    WorkspaceScriptProjectBundle bundle;
};

struct WorkspaceDeleteScriptProjectResponse {
    bool success = true;
    std::vector<std::string> removed_media_project_ids;
};

// Creates a new project folder for `base_id` exclusively: base_id, else base_id-<ms>, then
// base_id-<ms>-2, -3, ... so two creates never share a folder. Returns the id taken.
std::string claim_script_project_id(const fs::path& root, const std::string& base_id);

asio::awaitable<http::Response> create_script_project(http::Request& req);
asio::awaitable<http::Response> get_script_project(http::Request& req);
asio::awaitable<http::Response> save_script_project(http::Request& req);
asio::awaitable<http::Response> delete_script_project(http::Request& req);

}  // namespace velmor::server::routes::workspace

namespace velmor::json {
namespace ws_ = server::routes::workspace;

template <>
inline constexpr auto form<ws_::CreateScriptProjectRequest> =
    json::record(json::field("name", &ws_::CreateScriptProjectRequest::name).or_default());

template <>
inline constexpr auto form<ws_::WorkspaceScriptProjectResponse> =
    json::record(json::field("success", &ws_::WorkspaceScriptProjectResponse::success),
                 json::field("bundle", &ws_::WorkspaceScriptProjectResponse::bundle));

template <>
inline constexpr auto form<ws_::WorkspaceDeleteScriptProjectResponse> = json::record(
    json::field("success", &ws_::WorkspaceDeleteScriptProjectResponse::success),
    json::field("removedMediaProjectIds", &ws_::WorkspaceDeleteScriptProjectResponse::removed_media_project_ids));

}  // namespace velmor::json
