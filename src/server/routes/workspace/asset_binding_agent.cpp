// Agent-file, plan-run, media-binding and public-asset routes, in the order the workspace
// table lists them.
#include "server/routes/workspace/asset_binding_agent.hpp"

#include "server/routes/workspace/agent_files.hpp"
#include "server/routes/workspace/media_bindings.hpp"
#include "server/routes/workspace/plan_runs.hpp"
#include "server/routes/workspace/public_assets.hpp"

namespace velmor::server::routes::workspace {

// The handlers look up path parameters by name, so a placeholder must match its handler:
// get_agent_workspace_file asks for "id", and renaming it here alone would break that lookup. The
// fixed "agent_files/save" path is a POST and "agent_files/{id}" a GET, so the two do not compete;
// a GET for "save" would carry an id without an extension, which validate_agent_file_id refuses.
http::Router asset_binding_agent_routes() {
    return http::Router()
        .get("/velmor/workspace/agent_files", list_agent_workspace_files)
        .post("/velmor/workspace/agent_files/save", save_agent_workspace_file_route)
        .get("/velmor/workspace/agent_files/{id}", get_agent_workspace_file)
        .post("/velmor/workspace/agent_plan_runs", create_agent_plan_run_route)
        .get("/velmor/workspace/agent_plan_runs/{id}", get_agent_plan_run_route)
        .post("/velmor/workspace/agent_plan_runs/{id}/update", update_agent_plan_run_route)
        .post("/velmor/workspace/agent_plan_runs/{id}/cancel", cancel_agent_plan_run_route)
        .post("/velmor/workspace/media_binding/{media_project_id}", save_media_binding)
        .del("/velmor/workspace/media_binding/{media_project_id}", delete_media_binding_route)
        .get("/velmor/workspace/public_assets", get_public_assets)
        .post("/velmor/workspace/public_assets", save_public_assets_route);
}

}  // namespace velmor::server::routes::workspace
