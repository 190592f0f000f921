// Project media references: which files of the output folder a media project's JSON files
// name (in any of their spellings: view URLs, loopback URLs, output-relative paths, absolute
// paths, file URLs, file name fields with subfolders), and the clean-up of a deleted project's
// own output folder while other projects still reference it.
//
// The reference readers block (run them on the blocking pool); the clean-up and the project
// rewrite are coroutines.
// Nothing here takes a lock of its own. Safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

using MediaMapping = std::map<fs::path, fs::path, PathLess>;
// Sees each safe reference of a walk; a path returned replaces the reference.
using MediaVisitor = std::function<std::optional<fs::path>(const fs::path&)>;

std::optional<fs::path> url_path(std::string_view reference, const fs::path& output_dir);
// Walks `value` (found under `key`) and hands every reference to `visit`, rewriting those it
// maps; true when the value changed. Throws AppError 400 for an unsafe reference, or 400
// "无效的媒体文件名" for a mapped URL without a file name.
bool visit_fields(boost::json::value& value, std::string_view key, const fs::path& output_dir,
                  const MediaVisitor& visit);
// Adds the references found in `value` (walked under `key`); throws AppError 400 for an unsafe
// reference.
void collect_references(const boost::json::value& value, std::string_view key, const fs::path& output_dir,
                        ReferenceSet& out);
// The media JSON files of the project (symbolic links skipped); throws AppError on walk errors.
std::vector<fs::path> project_media_json(const fs::path& project_dir);
// The references of every media JSON file of the project; throws AppError.
ReferenceSet project_references(const fs::path& project_dir, const fs::path& output_dir);
// What an export copies: the project's own output folder when it owns one, then each referenced
// file the folder does not already cover. Throws AppError (400 for a missing file).
std::vector<fs::path> project_output_entries(const fs::path& output_dir, const fs::path& project_dir,
                                             std::string_view id);
// Rewrites the references that `mapping` names; true when the value changed. Throws AppError.
bool rewrite_media_json(boost::json::value& value, const fs::path& output_dir, const MediaMapping& mapping);
// rewrite_media_json over every media JSON file of the project, saving the changed ones.
// Throws AppError; files already rewritten stay rewritten.
boost::asio::awaitable<void> rewrite_project_media(const fs::path& project_dir, const fs::path& output_dir,
                                                   const MediaMapping& mapping);

bool output_dir_used_by_other_media_projects(const fs::path& projects_dir, const fs::path& output_dir,
                                             std::string_view id, bool own_is_symlink);
// Never fails; logs what it keeps.
boost::asio::awaitable<void> remove_media_project_output_dir(const fs::path& output_dir, const fs::path& projects_dir,
                                                             const std::string& id);

}  // namespace velmor::server::routes::project::media_files
