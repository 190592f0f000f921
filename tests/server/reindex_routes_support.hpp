// The reindex routes served in memory over a workspace in a temporary folder, for the reindex
// route tests and the crash test's child process.
#pragma once

#include <filesystem>
#include <string>

#include "http/router.hpp"
#include "http/response.hpp"
#include "server/mod.hpp"
#include "server/routes/file/reindex.hpp"
#include "server/state.hpp"
#include "support/test_server.hpp"

namespace reindex_test {

inline velmor::server::Config workspace_config(const std::filesystem::path& root, const std::string& comfy = "") {
    velmor::server::Config c;
    c.workspace_dir = c.project_dir = c.output_dir = (root / "ws").string();
    c.comfyui_dir = comfy;
    return c;
}

struct ReindexRoutes {
    velmor::server::AppState state;
    velmor::http::App app;

    explicit ReindexRoutes(const std::filesystem::path& root, const std::string& comfy = "")
        : state(workspace_config(root, comfy), root / "data"),
          app(velmor::http::App(velmor::server::routes::file::reindex_routes().with_state(state))
                  .on_exception(velmor::server::translate_app_error)) {}

    velmor::http::Response post(const std::string& path, const std::string& body,
                                const char* content_type = "application/json") {
        velmor::http::Headers h;
        h.set("Content-Type", content_type);
        return velmor::testing::call(app, "POST", path, h, body);
    }
};

}  // namespace reindex_test
