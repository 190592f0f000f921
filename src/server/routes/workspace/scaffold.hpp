// The workspace scaffold: the folders the workspace routes keep their files in and, the first
// time `script-projects` is created, the sample script project. Idempotent and lock-free (two
// first calls may both write the sample; the later write wins). Blocks: run it on the blocking
// pool. Safe from any thread.
#pragma once

#include <filesystem>

namespace velmor::server::routes::workspace {

// Throws the std::system_error of the first folder or sample write that fails.
void ensure_workspace_scaffold(const std::filesystem::path& root);

}  // namespace velmor::server::routes::workspace
