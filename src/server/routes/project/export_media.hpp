// The media files that assets reference, collected for a project or workspace export: each
// reference (URL, file name, subfolder) is read back into a path relative to the output folder,
// a missing file becomes an export warning, and a reference that cannot be packed safely fails
// the export.
//
// Plain functions that only test files for existence (run them on the blocking pool). The path
// set and the warning list belong to the caller. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/models/asset.hpp"
#include "server/routes/project/media_files.hpp"
#include "server/routes/workspace/public_assets.hpp"

namespace velmor::server::routes::project {

namespace fs = std::filesystem;

// What one reference yields: a path to collect, nothing, or a skip with its warning text.
// References that fail the export are thrown as AppError (400) instead.
struct MediaReferenceOutcome {
    enum class Kind { Path, Nothing, Skip };
    Kind kind = Kind::Nothing;
    fs::path path;        // Kind::Path
    std::string warning;  // Kind::Skip

    static MediaReferenceOutcome nothing() { return {}; }
    static MediaReferenceOutcome of(fs::path p) { return {Kind::Path, std::move(p), {}}; }
    static MediaReferenceOutcome skip(std::string text) { return {Kind::Skip, {}, std::move(text)}; }
};

MediaReferenceOutcome resolve_referenced_output_relative_path(const std::optional<std::string>& url,
                                                              const std::optional<std::string>& filename,
                                                              const std::optional<std::string>& subfolder,
                                                              const fs::path& output_dir, std::string_view label);
// Never Kind::Nothing.
MediaReferenceOutcome resolve_output_relative_path_from_absolute(const fs::path& path, const fs::path& output_dir,
                                                                 std::string_view label);

// Throw AppError at the first reference that fails; paths and warnings gathered before it stay.
void collect_asset_media_paths_for_asset(std::string_view label_prefix, const models::Asset& asset,
                                         const fs::path& output_dir, media_files::ReferenceSet& paths,
                                         std::vector<std::string>& warnings);
void collect_asset_media_paths(std::string_view label_prefix, const workspace::WorkspaceAssetCollection& assets,
                               const fs::path& output_dir, media_files::ReferenceSet& paths,
                               std::vector<std::string>& warnings);

}  // namespace velmor::server::routes::project
