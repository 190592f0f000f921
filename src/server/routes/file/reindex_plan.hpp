// The rename plan of the rename-plan reindex: one RenameItem per file and output folder, the
// marking of items whose current name another item targets (chains and cycles of shot numbers),
// and the order in which the plan runs. Planning reads metadata only, never file content.
// Functions are safe from any thread; build_rename_plan_v2 blocks (metadata reads).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::server::routes::file {

// An operation that passed validation: its subfolder is normalised ("/" between parts) and
// absent when empty.
struct ValidOperation {
    std::string old_filename;
    std::optional<std::string> subfolder;
    std::int32_t new_index = 0;
    std::optional<std::string> new_counter;
};

struct RenameItem {
    std::filesystem::path source_path;
    std::filesystem::path target_path;
    std::string old_filename;
    std::string new_filename;
    std::string subfolder;
    std::int32_t new_index = 0;
    bool needs_temp = false;

    // Lowered "subfolder|name" keys; they name no output folder.
    std::string source_key() const;
    std::string target_key() const;
};

// Names that the cleanup pass tidied (trailing underscores removed): old name -> clean name.
using CleanupMap = std::map<std::string, std::string>;

std::vector<RenameItem> build_rename_plan_v2(const std::vector<ValidOperation>& operations,
                                             const std::filesystem::path& app_output_dir,
                                             const std::filesystem::path& comfy_output_dir,
                                             const CleanupMap& cleanup_map);

// Marks items whose source key is the target key of some item (and not their own).
std::vector<RenameItem> resolve_circular_dependencies(std::vector<RenameItem> plan);

// Stable: marked items first, then by "subfolder|old_filename", byte by byte.
void sort_rename_plan(std::vector<RenameItem>& plan);

}  // namespace velmor::server::routes::file
