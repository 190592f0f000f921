// Save-path checks: every route that writes to a place the user picked on the local disk runs
// validate_file_save_path first. The checks keep such writes to a named file in an existing
// folder outside the system folders, and keep an existing file from being replaced unless the
// caller allows it. They only read metadata and resolve folders; safe from any thread.
#pragma once

#include <filesystem>

namespace velmor::server::utils::path_security {

// Returns `path` unchanged (not canonicalised) or throws AppError::bad_request with the
// refusal's message. A link, folder or device at the target is never accepted; an existing
// regular file only with `allow_overwrite`.
std::filesystem::path validate_file_save_path(const std::filesystem::path& path, bool allow_overwrite);

// True when the canonical folder is, or lies below, one of the system folders (themselves
// canonicalised; missing ones skipped), compared by whole components.
bool is_blocked_save_parent(const std::filesystem::path& canonical);

}  // namespace velmor::server::utils::path_security
