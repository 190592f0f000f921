// Small pieces the asset, binding, agent-file and plan-run handlers share: the workspace root
// of the current request, the texts of the common refusals and the current time in the forms
// the workspace files use. Header-only; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/blocking.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "server/routes/workspace/mod.hpp"
#include "server/routes/workspace/scaffold.hpp"
#include "server/state.hpp"

namespace velmor::server::routes::workspace::support {

inline constexpr const char* NO_WORKSPACE_DIR = "工作目录未配置，请先在设置中选择统一工作目录。";
inline constexpr const char* NO_UNIFIED_WORKSPACE = "尚未配置统一工作区，请先选择工作区目录。";

// The workspace root for this request; the configuration lock is held only while computing it.
inline asio::awaitable<std::optional<std::filesystem::path>> request_workspace_root(http::Request& req) {
    return workspace_root_from_state(req.state<AppState>());
}

// Lays out the workspace (folders, and the sample project on first use) before an agent-file or
// plan-run route touches it.
inline asio::awaitable<void> ensure_scaffold(const std::filesystem::path& root) {
    auto job = [root] { ensure_workspace_scaffold(root); };
    co_await http::blocking(std::move(job));
}

inline http::Response success(bool value = true) { return http::json_response(SuccessResponse{value}); }

inline std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace velmor::server::routes::workspace::support
