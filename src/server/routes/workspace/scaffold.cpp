/*
 * Creates the workspace's fixed folders and, when the projects folder was not there before, saves
 * the sample project into it.
 */
#include "server/routes/workspace/scaffold.hpp"

#include <system_error>

#include "server/routes/workspace/mod.hpp"
#include "server/routes/workspace/script_bundle.hpp"

namespace velmor::server::routes::workspace {

void ensure_workspace_scaffold(const fs::path& root) {
    std::error_code ec;
    // Must be read before the loop, which creates this very folder and would otherwise hide a
    // first use.
    const bool had_projects = fs::exists(fs::status(root / SCRIPT_PROJECTS_DIR, ec)) && !ec;
    for (const auto& dir : {root / SCRIPT_PROJECTS_DIR, root / "media-bindings", root / "agent-files",
                            root / "agent-files" / "plans"}) {
        fs::create_directories(dir);
    }
    if (!had_projects) save_script_project_bundle(root, default_sample_script_project_bundle());
}

}  // namespace velmor::server::routes::workspace
