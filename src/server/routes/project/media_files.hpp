// Project media references: which files of the output folder a media project's JSON files
// name (in any of their spellings: view URLs, loopback URLs, output-relative paths, absolute
// paths, file URLs, file name fields with subfolders), and the clean-up of a deleted project's
// own output folder while other projects still reference it.
//
// The reference readers block (run them on the blocking pool); the clean-up is a coroutine.
// Nothing here takes a lock of its own. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace velmor::server::routes::project::media_files {

namespace fs = std::filesystem;

// Paths ordered component by component in byte order.
struct PathLess {
    bool operator()(const fs::path& a, const fs::path& b) const;
};
using ReferenceSet = std::set<fs::path, PathLess>;

// A plain child folder name, possibly followed by trailing dots.
bool is_output_folder_name(std::string_view id);
// A name beginning with ".", or lab, public, assets, workspace, playground, subtitle-jobs.
bool is_shared_output_dir_name(std::string_view name);

std::optional<fs::path> url_path(std::string_view reference, const fs::path& output_dir);
// Adds the references found in `value` (walked under `key`); throws AppError 400 for an unsafe
// reference.
void collect_references(const boost::json::value& value, std::string_view key, const fs::path& output_dir,
                        ReferenceSet& out);
// The references of every media JSON file of the project; throws AppError.
ReferenceSet project_references(const fs::path& project_dir, const fs::path& output_dir);

bool output_dir_used_by_other_media_projects(const fs::path& projects_dir, const fs::path& output_dir,
                                             std::string_view id, bool own_is_symlink);
// Never fails; logs what it keeps.
boost::asio::awaitable<void> remove_media_project_output_dir(const fs::path& output_dir, const fs::path& projects_dir,
                                                             const std::string& id);

}  // namespace velmor::server::routes::project::media_files
