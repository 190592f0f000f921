// Asset, binding, agent-file and plan-run routes, in the order the workspace table lists them.
#include "server/routes/workspace/asset_binding_agent.hpp"

#include "server/routes/workspace/media_bindings.hpp"
#include "server/routes/workspace/public_assets.hpp"

namespace velmor::server::routes::workspace {

http::Router asset_binding_agent_routes() {
    return http::Router()
        .post("/velmor/workspace/media_binding/{media_project_id}", save_media_binding)
        .del("/velmor/workspace/media_binding/{media_project_id}", delete_media_binding_route)
        .get("/velmor/workspace/public_assets", get_public_assets)
        .post("/velmor/workspace/public_assets", save_public_assets_route);
}

}  // namespace velmor::server::routes::workspace
