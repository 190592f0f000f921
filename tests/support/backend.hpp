// The backend started in-process for tests: a temporary data directory and workspace, the shared
// state, the log forwarder and the router for a run target, served on 127.0.0.1 with an
// ephemeral port on its own threads. Stops cleanly in the destructor.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/config.hpp"
#include "server/runtime_target.hpp"
#include "server/state.hpp"
#include "files.hpp"
#include "test_client.hpp"

namespace velmor::testing {

struct BackendOptions {
    server::ServerRuntimeTarget target = server::ServerRuntimeTarget::DesktopTauriAuth;
    // The configuration to start with; by default a workspace folder inside the temporary
    // folder. With `load_config_file`, config.json in the data directory is loaded instead.
    std::optional<server::Config> config;
    bool load_config_file = false;
    int threads = 2;
};

class TestBackend {
public:
    explicit TestBackend(BackendOptions options = {});
    ~TestBackend();
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    const std::filesystem::path& data_dir() const;
    const std::filesystem::path& workspace() const;
    server::AppState& state();
    unsigned short port() const;
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path

    // Convenience calls with the Host header a local page sends.
    HttpResult get(const std::string& path, const http::Headers& headers = {}) const;
    HttpResult post_json(const std::string& path, const std::string& body, const http::Headers& headers = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::testing
