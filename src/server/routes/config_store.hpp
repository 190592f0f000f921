// The desktop configuration on disk: loading config.json (with workspace normalisation and the
// ComfyUI repair), saving it, and the file-system jobs done for the configuration: filling in
// the ComfyUI folder and start script, and copying the old projects or output folder's contents
// after the workspace moved.
//
// Every function here blocks on the file system (call it through the blocking pool). None takes
// a lock: the caller owns the Config it passes, and a migration may overlap writers of the
// folders it copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "server/config.hpp"

namespace velmor::server::routes::config {

namespace fs = std::filesystem;

// Fills a blank URL with the loopback default, takes the ComfyUI folder from the configuration
// or from COMFYUI_DIR / COMFYUI_PATH, and picks a start script in it when the configured one is
// missing. Returns whether any field changed. Never fails.
bool repair_comfy_config(state::Config& config);

// 0 for names containing "velmor", 1 for "run", "start" or "launch", else 2 (ASCII case ignored).
int calculate_script_priority(std::string_view file_name);

// The best .bat/.cmd/.ps1/.sh entry of `dir` by priority, then name; none when the folder cannot
// be listed or holds no such entry.
std::optional<fs::path> find_fallback_script(const fs::path& dir);

// Copies the entries of `old_dir` that `new_dir` lacks into it, one level deep: an entry that
// already exists in `new_dir` is skipped whole. Never deletes or overwrites at the top level;
// links are copied as links. Throws std::system_error with the first I/O error; what was copied
// stays. Folders that lie inside one another are refused.
void migrate_storage_dir_contents(const fs::path& old_dir, const fs::path& new_dir,
                                  std::string_view label);

// Copies the tree under `source` into `destination`, replacing files of the same name; links
// are copied as links. Throws std::system_error with the first I/O error. A destination that is
// the source or lies inside it (or the reverse) is refused.
void copy_dir_recursive(const fs::path& source, const fs::path& destination);

}  // namespace velmor::server::routes::config
