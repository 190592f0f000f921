// A media project's single storyboard on disk: storyboard.json and its mirror episodes/1.json,
// which of them wins, the migration from the older numbered episode files, and the loader
// every reader of a project's storyboard goes through.
//
// The plain file helpers block (run them on the blocking pool). The loader is a coroutine: it
// takes the configuration's read lock only while folders are computed, and the project's
// metadata lock around its read and write-back unless the caller already holds it. Safe from
// any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/models.hpp"
#include "server/state.hpp"

namespace velmor::server::routes::project {

namespace fs = std::filesystem;

inline constexpr std::string_view DEFAULT_STORYBOARD_TITLE = "分镜脚本";

struct ProjectFolders {
    fs::path projects_dir;
    fs::path project_dir;
    fs::path episodes_dir;
    fs::path storyboard_file() const { return project_dir / "storyboard.json"; }
    fs::path mirror_file() const { return episodes_dir / "1.json"; }
};

// Refuses an id that is not a plain child folder name (400 "项目 ID 不合法") before any path is
// built; computes the folders under the configuration's read lock. Does not check existence.
boost::asio::awaitable<ProjectFolders> project_folders(const AppState& state, std::string_view id);
// project_folders, then 404 "项目不存在: {id}" when the project folder is missing.
boost::asio::awaitable<ProjectFolders> resolve_existing_project(const AppState& state, std::string_view id);
bool folder_exists(const fs::path& path);

// Nothing when no candidate exists; the Episode of the newest one (ties: the later candidate).
// When the newest does not read and an older one does, the older one is loaded and the damage
// logged; when none reads, AppError 404 "无法读取 storyboard 数据: {path}" naming the newest.
std::optional<models::Episode> load_newest_storyboard_file(const std::vector<fs::path>& candidates);
// Writes the episode to `storyboard`, then to `mirror`; a file already holding exactly that text
// is left alone, and a damaged file is kept beside itself before it is replaced. A file holding
// `known_good` (a text known to read as an episode) is taken as sound without a parse. Throws
// AppError (500) for the first failing write.
void mirror_storyboard_files(const fs::path& storyboard, const fs::path& mirror, const models::Episode& episode,
                             std::string_view known_good = {});
models::Episode normalize_single_storyboard_episode(models::Episode episode);
// The lowest-numbered readable numbered episode file of the folder; throws AppError (500) when
// the folder exists but cannot be listed.
std::optional<models::Episode> load_first_numbered_episode(const fs::path& episodes_dir);

// The project's storyboard, normalised, written back to both files when they differ from it,
// with the pending Dreamina tasks merged in (not written). Takes the project's metadata lock.
boost::asio::awaitable<models::Episode> load_or_migrate_storyboard(const AppState& state, std::string_view id);
// What a load leaves behind: the episode (sidecar merged in) and the text both files now hold.
struct LoadedStoryboard {
    models::Episode episode;
    std::string text;
};
// The same for a caller that holds the project's metadata lock already, with the files' text.
// Without `write_back` the files are left as they are (for a caller about to replace both) and
// `text` is the text read, empty when none was.
boost::asio::awaitable<LoadedStoryboard> load_storyboard_with_text_locked(const AppState& state, std::string_view id,
                                                                          bool write_back = true);
// The same for a caller that holds the project's metadata lock already.
boost::asio::awaitable<models::Episode> load_or_migrate_storyboard_locked(const AppState& state,
                                                                          std::string_view id);

// Keeps the bytes of a file that exists but is damaged as "<name>.corrupt-<unix seconds>"
// beside it, and logs it. Blocking; never fails.
void preserve_damaged_file(const fs::path& path);

}  // namespace velmor::server::routes::project
