// Storage: whole-file replacement of project, workspace and configuration files, the workspace
// folder layout derived from the desktop configuration, and the next free number of numbered
// output files.
//
// Every writer replaces a file through a hidden temporary file and a rename, so a reader sees
// either the old file or the complete new one. The writers take no lock: callers that need an
// order among saves of one file serialise them. All functions are safe to call from any thread;
// the file functions block and belong on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/config.hpp"

namespace velmor::server::utils::storage {

namespace fs = std::filesystem;

// Makes temporary names unique within the process; one fetch-and-add per save.
inline std::atomic<std::uint64_t> ATOMIC_SAVE_COUNTER{0};

// Replaces `path` with `text`. Creates missing parent folders. Throws std::system_error with the
// failing step's error code; the target then keeps its previous content and no temporary file
// is left behind.
void save_text_atomic(const fs::path& path, std::string_view text);

// The whole file as bytes. Throws std::system_error with the read's error (ENOENT when missing,
// EISDIR for a folder).
std::string read_text_file(const fs::path& path);

// ---- Workspace folders ----------------------------------------------------------------------

// get_unified_workspace_root: the trimmed `workspace_dir`, else the root inferred from the
// legacy `project_dir` / `output_dir`.
std::optional<fs::path> get_unified_workspace_root(const state::Config& config);
std::optional<fs::path> infer_workspace_root_from_legacy(const state::Config& config);
// `base` is the fallback folder (the data directory) used when no workspace is configured.
fs::path get_projects_dir(const state::Config& config, const fs::path& base);
fs::path get_app_output_dir(const state::Config& config, const fs::path& base);
std::optional<fs::path> get_comfy_output_dir(const state::Config& config);
// `folder_name` must be a single path component; callers check that.
fs::path get_project_dir(const state::Config& config, const fs::path& base,
                         std::string_view folder_name);
fs::path get_episodes_dir(const state::Config& config, const fs::path& base,
                          std::string_view folder_name);
// Brings `workspace_dir`, `project_dir` and `output_dir` to the unified form (all three hold the
// root, or all three are empty). Returns whether any field changed.
bool normalize_workspace_config(state::Config& config);

// The number after the highest "<prefix><number>..." entry of `folder`, zero-padded to five
// digits; "00001" when the folder is missing or holds no such entry. Prefixes match ignoring
// ASCII case.
std::string get_next_counter(const fs::path& folder, std::string_view prefix);

// ---- Text and path helpers shared by the storage and configuration modules ------------------

// `text` without Unicode White_Space at both ends. Invalid UTF-8 is never trimmed.
std::string_view trim_white_space(std::string_view text);
// The workspace-setting form of trimming: white space, then every '"' at both ends.
std::string_view trim_setting(std::string_view text);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
bool is_valid_utf8(std::string_view text);

// A path split into components the way path comparisons here treat it: repeated separators,
// trailing separators and inner "." components carry no meaning; ".." is kept.
struct PathComponents {
    bool absolute = false;
    std::vector<std::string> parts;
    bool operator==(const PathComponents&) const = default;
};
PathComponents path_components(const fs::path& path);
bool same_path(const fs::path& a, const fs::path& b);
// The last component when it is a name (not "..", "." or the root).
std::optional<std::string> final_name(const fs::path& path);
// The path without its last component; none for "/" and for the empty path, and none for a
// single relative name.
std::optional<fs::path> parent_of(const fs::path& path);

}  // namespace velmor::server::utils::storage
