/*
 * Reads a project's single storyboard from two files holding the same JSON, a main one and a
 * mirror, and brings them back in line. A load resolves the folders, moves to the blocking pool,
 * takes the newest copy that parses, and otherwise falls back to the lowest numbered episode file
 * or an empty episode. The result is normalized, written to both files if asked, and only then
 * overlaid with the Dreamina sidecar. Functions ending in `_locked` take no lock themselves, so
 * their caller must hold the project's metadata lock.
 */
#include "server/routes/project/storyboard_files.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "http/request.hpp"
#include "server/logger.hpp"
#include "server/routes/project/bundle_common.hpp"
#include "server/routes/project/dreamina_pending_tasks.hpp"
#include "server/routes/project/metadata.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::project {

namespace storage = utils::storage;
using models::Episode;

namespace {

// Folds bad UTF-8 and every parse failure into an empty result, which callers treat as a damaged
// file.
std::optional<Episode> read_episode_text(const std::string& text) {
    if (!storage::is_valid_utf8(text)) return std::nullopt;
    try {
        return json::read<Episode>(text);
    } catch (...) {
        return std::nullopt;
    }
}

// A missing file and an unreadable one both give nullopt, so a caller that must tell them apart
// checks for existence first.
std::optional<std::string> read_existing(const fs::path& path) {
    try {
        return storage::read_text_file(path);
    } catch (...) {
        return std::nullopt;
    }
}

// Writes `text` unless the file already holds it. `current` is the file's text when the caller
// has just read it; `known_good` a text known to read as an episode, so that a file holding it
// needs no parse to tell it is not damaged.
void write_if_changed(const fs::path& path, const std::string& text, const std::string* current,
                      std::string_view known_good) {
    std::optional<std::string> read;
    const std::string* old = current;
    if (!old) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            read = read_existing(path);
            // The file exists but cannot be read, so a copy is attempted before the write below
            // replaces it.
            if (!read) preserve_damaged_file(path);
            else old = &*read;
        }
    }
    if (old) {
        // Equal text means no write, which also leaves the modification time alone;
        // load_newest_with_text ranks copies by that time.
        if (*old == text) return;
        // An empty `known_good` means none was given, so the old text must then parse to count as
        // sound. Old text that fails is copied aside before being replaced.
        if (!(!known_good.empty() && *old == known_good) && !read_episode_text(*old)) preserve_damaged_file(path);
    }
    try {
        storage::save_text_atomic(path, text);
    } catch (const std::system_error& e) {
        throw AppError::from_io(e);
    }
}

// `text` is exactly what `episode` was parsed from, and `position` is the file's index in the
// candidate list, which load_blocking uses to tell the two files apart.
struct NewestFile {
    Episode episode;
    std::size_t position;
    std::string text;
};

// Gives nullopt only when no candidate exists. If some exist but none parses it throws, so
// load_blocking does not go on to its fallback and write an older or empty episode over damaged
// files.
std::optional<NewestFile> load_newest_with_text(const std::vector<fs::path>& candidates) {
    struct Found {
        std::size_t position;
        fs::file_time_type mtime;
    };
    std::vector<Found> found;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::error_code ec;
        auto st = fs::status(candidates[i], ec);
        if (ec || !fs::exists(st)) continue;
        auto t = fs::last_write_time(candidates[i], ec);
        // A file whose time cannot be read is dated 1970, so it ranks behind files with ordinary
        // dates but can still be loaded.
        if (ec) t = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        found.push_back({i, t});
    }
    if (found.empty()) return std::nullopt;
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.mtime != b.mtime) return a.mtime > b.mtime;
        // On equal times the later candidate wins: with the storyboard at 0 and the mirror at 1,
        // both saved at the same tick, the mirror is tried first.
        return a.position > b.position;
    });
    for (const auto& f : found) {
        const auto& path = candidates[f.position];
        auto text = read_existing(path);
        if (auto episode = text ? read_episode_text(*text) : std::nullopt) {
            // Being past the front entry means every newer copy failed to read or parse; the
            // warning names the newest of them.
            if (&f != &found.front()) {
                SPDLOG_WARN("{}", logger::with_fields("[Velmor] Newer storyboard file is damaged; loaded the older copy",
                                                      {{"damaged", candidates[found.front().position].string()},
                                                       {"loaded", path.string()}}));
            }
            return NewestFile{std::move(*episode), f.position, std::move(*text)};
        }
    }
    throw AppError::not_found("无法读取 storyboard 数据: " + candidates[found.front().position].string());
}

struct FolderPaths {
    fs::path projects;
    fs::path episodes;
};

boost::asio::awaitable<FolderPaths> folders_of(const AppState& state, std::string_view id) {
    auto cfg = co_await state.config->read();
    FolderPaths out{storage::get_projects_dir(*cfg, state.data_dir()),
                    storage::get_episodes_dir(*cfg, state.data_dir(), id)};
    co_return out;
}

LoadedStoryboard load_blocking(const AppState& state, const ProjectFolders& f, bool write_back) {
    // Checked again here because the folder may have gone since the caller resolved it; without
    // this, a vanished project would load as an empty storyboard.
    if (!folder_exists(f.project_dir)) {
        throw AppError::not_found("项目不存在: " + f.project_dir.filename().string());
    }
    // The order matters: positions 0 and 1 are matched to the storyboard and mirror further down.
    std::vector<fs::path> candidates{f.storyboard_file(), f.mirror_file()};
    auto newest = load_newest_with_text(candidates);
    std::optional<Episode> loaded;
    if (newest) loaded = std::move(newest->episode);
    else {
        loaded = load_first_numbered_episode(f.episodes_dir);
        // With no storyboard file and no readable numbered episode, a default episode is used,
        // which normalizing then gives its index and title.
        if (!loaded) loaded.emplace();
    }
    LoadedStoryboard out{normalize_single_storyboard_episode(std::move(*loaded)), {}};
    if (!write_back) {
        // The caller replaces both files at once: the text read stands for what they hold.
        if (newest) out.text = std::move(newest->text);
        // The sidecar changes only the returned episode, so `text` remains the file's own content,
        // or empty if neither file existed.
        if (auto sidecar = dreamina_pending_tasks::load_dreamina_pending_tasks_sidecar(state, f.project_dir)) {
            dreamina_pending_tasks::apply_dreamina_pending_tasks_sidecar(out.episode, *sidecar);
        }
        return out;
    }
    std::error_code ec;
    fs::create_directories(f.episodes_dir, ec);
    if (ec) throw AppError::from_io(ec);
    // Serialized before the sidecar is applied, so neither the files nor `text` carry what the
    // sidecar adds.
    out.text = json::write_pretty(out.episode);
    // The file just read needs no second read to be compared.
    const std::string* storyboard_now = newest && newest->position == 0 ? &newest->text : nullptr;
    const std::string* mirror_now = newest && newest->position == 1 ? &newest->text : nullptr;
    // This text has already parsed, so if the other file holds the same bytes it needs no damage
    // check of its own.
    std::string_view good = newest ? std::string_view(newest->text) : std::string_view();
    write_if_changed(f.storyboard_file(), out.text, storyboard_now, good);
    write_if_changed(f.mirror_file(), out.text, mirror_now, good);
    if (auto sidecar = dreamina_pending_tasks::load_dreamina_pending_tasks_sidecar(state, f.project_dir)) {
        dreamina_pending_tasks::apply_dreamina_pending_tasks_sidecar(out.episode, *sidecar);
    }
    return out;
}

}  // namespace

bool folder_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    return !ec && fs::exists(st);
}

// The copy sits beside the original with the Unix time in seconds appended, as in
// `name.json.corrupt-1700000000`. A failed copy is logged rather than thrown, so the caller's
// write still goes ahead.
void preserve_damaged_file(const fs::path& path) {
    using namespace std::chrono;
    auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    auto copy = path;
    copy += ".corrupt-" + std::to_string(secs);
    std::error_code ec;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        SPDLOG_WARN("{}", logger::with_fields("[Velmor] Failed to keep damaged file before replacing it",
                                              {{"path", path.string()}, {"error", ec.message()}}));
    } else {
        SPDLOG_WARN("{}", logger::with_fields("[Velmor] Kept damaged file before replacing it",
                                              {{"path", path.string()}, {"copy", copy.string()}}));
    }
}

boost::asio::awaitable<ProjectFolders> project_folders(const AppState& state, std::string_view id) {
    // The id is joined to the projects folder as one path component, so it must pass this check
    // before any path is built.
    if (!is_plain_child_folder_name(id)) throw AppError::bad_request("项目 ID 不合法");
    auto f = co_await folders_of(state, id);
    ProjectFolders out{f.projects, f.projects / std::string(id), f.episodes};
    co_return out;
}

boost::asio::awaitable<ProjectFolders> resolve_existing_project(const AppState& state, std::string_view id) {
    auto f = co_await project_folders(state, id);
    auto dir = f.project_dir;
    auto job = [dir] { return folder_exists(dir); };
    bool exists = co_await http::blocking(std::move(job));
    if (!exists) throw AppError::not_found("项目不存在: " + std::string(id));
    co_return f;
}

std::optional<Episode> load_newest_storyboard_file(const std::vector<fs::path>& candidates) {
    auto newest = load_newest_with_text(candidates);
    if (!newest) return std::nullopt;
    return std::move(newest->episode);
}

// Serializes once so both files get identical text. The storyboard goes first, and if that write
// throws the mirror is left untouched.
void mirror_storyboard_files(const fs::path& storyboard, const fs::path& mirror, const Episode& episode,
                             std::string_view known_good) {
    std::string text = json::write_pretty(episode);
    write_if_changed(storyboard, text, nullptr, known_good);
    write_if_changed(mirror, text, nullptr, known_good);
}

Episode normalize_single_storyboard_episode(Episode episode) {
    episode.index = 1;
    if (storage::trim_white_space(episode.title).empty() &&
        (episode.title.empty() || storage::is_valid_utf8(episode.title))) {
        episode.title = std::string(DEFAULT_STORYBOARD_TITLE);
    }
    return episode;
}

// Keeps the lowest numbered file that parses, whatever order the directory lists them in. With
// 3.json, a damaged 1.json and 2.json, it takes 3, skips 1, then replaces 3 with 2. A missing
// folder gives nullopt, while a failure to list it throws.
std::optional<Episode> load_first_numbered_episode(const fs::path& episodes_dir) {
    std::error_code ec;
    auto st = fs::status(episodes_dir, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    fs::directory_iterator it(episodes_dir, ec);
    if (ec) throw AppError::from_io(ec);
    std::optional<Episode> kept;
    std::int32_t kept_number = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw AppError::from_io(ec);
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        auto stem = path.stem().native();
        if (!storage::is_valid_utf8(stem)) continue;
        auto number = http::detail::parse_integer<std::int32_t>(stem);
        if (!number) continue;
        // Tested before reading, so files that could not win are never opened.
        if (kept && *number >= kept_number) continue;
        auto text = read_existing(path);
        auto episode = text ? read_episode_text(*text) : std::nullopt;
        if (!episode) continue;
        kept = std::move(episode);
        kept_number = *number;
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be checked here too; otherwise a partial listing would pass as complete.
    if (ec) throw AppError::from_io(ec);
    return kept;
}

boost::asio::awaitable<LoadedStoryboard> load_storyboard_with_text_locked(const AppState& state,
                                                                          std::string_view id, bool write_back) {
    auto folders = co_await resolve_existing_project(state, id);
    // The job holds `state` by reference and the folders by copy, so `state` must outlive the
    // awaited work.
    auto job = [&state, folders, write_back] { return load_blocking(state, folders, write_back); };
    co_return co_await http::blocking(std::move(job));
}

boost::asio::awaitable<Episode> load_or_migrate_storyboard_locked(const AppState& state, std::string_view id) {
    auto loaded = co_await load_storyboard_with_text_locked(state, id);
    co_return std::move(loaded.episode);
}

boost::asio::awaitable<Episode> load_or_migrate_storyboard(const AppState& state, std::string_view id) {
    auto folders = co_await project_folders(state, id);
    // The guard lives until the coroutine finishes, covering both the read and any write-back, so
    // no other holder of this lock can save in between.
    auto guard = co_await lock_project_metadata(folders.project_dir);
    co_return co_await load_or_migrate_storyboard_locked(state, id);
}

}  // namespace velmor::server::routes::project
