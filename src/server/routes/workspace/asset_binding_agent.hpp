// The workspace routes of the public asset collection, media bindings, agent workspace files and
// agent plan runs, as one table that the workspace route group merges. Building the table is
// single-threaded; the handlers are safe to run concurrently.
#pragma once

#include "http/router.hpp"

namespace velmor::server::routes::workspace {

http::Router asset_binding_agent_routes();

}  // namespace velmor::server::routes::workspace
