/*
 * Serves the project routes, which list, create, open, save and delete folders of JSON files such
 * as meta.json, data.json and storyboard.json. Handlers are coroutines that pass disk work to
 * http::blocking; many jobs capture locals by reference, which holds because the handler stays
 * suspended until its job ends. Storyboard saves meet in persist_storyboard_and_update_meta, which
 * keeps the metadata lock while it loads the old storyboard, writes the new one and adjusts the
 * figures in meta.json. That lock is not re-entrant, so helpers that run under it, such as
 * save_storyboard_compat, must not take it again.
 */
#include "server/routes/project/project.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "http/response.hpp"
#include "server/logger.hpp"
#include "server/routes/project/binding.hpp"
#include "server/routes/project/bundle_common.hpp"
#include "server/routes/project/dreamina_pending_tasks.hpp"
#include "server/routes/project/import_media.hpp"
#include "server/routes/project/media_files.hpp"
#include "server/routes/project/media_urls.hpp"
#include "server/routes/project/metadata.hpp"
#include "server/routes/project/storyboard_files.hpp"
#include "server/routes/project/video_cover.hpp"
#include "server/routes/route_tables.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::project {

namespace storage = utils::storage;
using models::Episode;
using models::ProjectData;
using models::ProjectMeta;

// ---- Request and answer records -------------------------------------------------------------

struct ProjectListResponse {
    // Sorted by update time, newest first; empty when no workspace root is configured.
    std::vector<ProjectMeta> projects;
};

// name and producer are trimmed and must not be blank; description is stored as sent.
struct CreateProjectRequest {
    std::string name;
    std::string description;
    std::string producer;
    std::int32_t target_duration = 30;
};

struct ProjectResponse {
    bool success = true;
    ProjectMeta project;
};

struct ProjectDetailQuery {
    // Absent counts as true, so lab cards are sent unless the query turns them off.
    std::optional<bool> include_lab;
};

// The answer keeps a list of episodes although a project has one storyboard; get_project puts a
// single entry with index 1 into it.
struct EpisodeSummary {
    std::int32_t index = 1;
    std::string title;
};

// What get_project returns. For a project with a bundle, assets holds the bundle's data laid over
// data.json, so it can differ from the file.
struct ProjectDetails {
    ProjectMeta meta;
    ProjectData assets;
    std::vector<EpisodeSummary> episodes;
    ProjectBindingInfo binding;
    boost::json::value settings;
    // None when the cards were not asked for or lab.json did not load; the key is then left out of
    // the answer.
    std::optional<boost::json::value> lab_cards;
};

// Parsed but not stored: add_episode reads the body and then refuses the request.
struct AddEpisodeRequest {
    std::optional<std::string> title;
    std::optional<std::string> script;
};

// The body of save_all. An absent part leaves its own file alone, while the update time in
// meta.json is renewed whichever parts are sent.
struct SaveProjectRequest {
    std::optional<ProjectData> project;
    std::optional<Episode> episode;
    EpisodeId episode_id;
    std::optional<boost::json::value> settings;
    std::optional<boost::json::value> lab_cards;
};

struct RenameProjectRequest {
    std::string name;
};

struct SetCoverRequest {
    // Stored as sent. An empty text clears the cover, and the next storyboard save that has a
    // preview image fills it again.
    std::string cover_image;
};

}  // namespace velmor::server::routes::project

namespace velmor {
namespace P = server::routes::project;
// These specializations stand in the enclosing namespace velmor and ahead of the handlers, because
// a specialization must be declared before the first use that would instantiate it.
template <>
inline constexpr auto json::form<P::ProjectListResponse> = json::record(json::field("projects", &P::ProjectListResponse::projects));
// description falls back to empty text and target_duration to 30; name and producer have no
// fallback.
template <>
inline constexpr auto json::form<P::CreateProjectRequest> = [] {
    using T = P::CreateProjectRequest;
    return json::record(json::field("name", &T::name), json::field("description", &T::description).or_default(),
                        json::field("producer", &T::producer),
                        json::field("target_duration", &T::target_duration).or_value(30));
}();
template <>
inline constexpr auto json::form<P::ProjectResponse> = json::record(
    json::field("success", &P::ProjectResponse::success), json::field("project", &P::ProjectResponse::project));
// The query accepts both include_lab and includeLab.
template <>
inline constexpr auto json::form<P::ProjectDetailQuery> =
    json::record(json::field("include_lab", &P::ProjectDetailQuery::include_lab).alias("includeLab").or_default());
template <>
inline constexpr auto json::form<P::EpisodeSummary> =
    json::record(json::field("index", &P::EpisodeSummary::index), json::field("title", &P::EpisodeSummary::title));
template <>
inline constexpr auto json::form<P::ProjectDetails> = [] {
    using T = P::ProjectDetails;
    return json::record(json::field("meta", &T::meta), json::field("assets", &T::assets),
                        json::field("episodes", &T::episodes), json::field("binding", &T::binding),
                        json::field("settings", &T::settings),
                        json::field("lab_cards", &T::lab_cards).skip_if_none());
}();
template <>
inline constexpr auto json::form<P::AddEpisodeRequest> = [] {
    using T = P::AddEpisodeRequest;
    return json::record(json::field("title", &T::title).or_default(), json::field("script", &T::script).or_default())
        .name("AddEpisodeRequest");
}();
template <>
inline constexpr auto json::form<P::SaveProjectRequest> = [] {
    using T = P::SaveProjectRequest;
    return json::record(json::field("project", &T::project).or_default(),
                        json::field("episode", &T::episode).or_default(),
                        json::field("episode_id", &T::episode_id).or_default(),
                        json::field("settings", &T::settings).or_default(),
                        json::field("lab_cards", &T::lab_cards).or_default())
        .name("SaveProjectRequest");
}();
template <>
inline constexpr auto json::form<P::RenameProjectRequest> =
    json::record(json::field("name", &P::RenameProjectRequest::name)).name("RenameProjectRequest");
template <>
inline constexpr auto json::form<P::SetCoverRequest> =
    json::record(json::field("cover_image", &P::SetCoverRequest::cover_image)).name("SetCoverRequest");
}  // namespace velmor

namespace velmor::server::routes::project {

namespace {

// Counted in bytes. A workflow text of exactly 102400 bytes stays inline; one of 102401 is
// replaced by null in lab.json once its own file is written.
constexpr std::size_t WORKFLOW_INLINE_LIMIT = 102400;

// Milliseconds since the epoch, the unit of created_at and updated_at; list_projects sorts by the
// latter, so writers must not mix in seconds.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Seconds, used for the suffix of folder names.
std::int64_t now_secs() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Takes a 64-bit value so that callers can add and subtract counters without overflow before the
// result is forced into 0 to INT32_MAX.
std::int32_t clamp_i32(std::int64_t v) {
    if (v < 0) return 0;
    if (v > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(v);
}

// Turns a file system failure into an AppError so that the route can answer with it; exceptions of
// other types pass through unchanged.
template <class T>
void save_json_or_throw(const fs::path& path, const T& value) {
    try {
        storage::save_json_atomic(path, value);
    } catch (const std::system_error& e) {
        throw AppError::from_io(e);
    }
}

// Loads a file as plain JSON for callers that test its shape themselves, so unexpected fields do
// not make it unreadable.
std::optional<boost::json::value> load_value(const fs::path& path) {
    return storage::load_json<boost::json::value>(path);
}

// Before a save replaces `path`, a file there that does not read as T is kept beside it.
template <class T>
void keep_if_damaged(const fs::path& path) {
    std::error_code ec;
    // A path that cannot be examined is treated like a missing one: there is nothing to keep.
    if (!fs::exists(path, ec)) return;
    if (!storage::load_json<T>(path)) preserve_damaged_file(path);
}


// save_full_project stores this figure as stats.assets. It is taken from the request body, also
// for a bound project, whose data.json is not written.
std::int32_t asset_count_of(const ProjectData& d) {
    return static_cast<std::int32_t>(d.characters.size() + d.scenes.size() + d.props.size() + d.audios.size());
}

// ---- Listing --------------------------------------------------------------------------------

bool stats_empty(const models::ProjectStats& s) {
    // Assets are not tested, so a project that has an asset count but no episode figures still
    // qualifies for the backfill. A new project does not, since create_project stores episodes as
    // 1.
    return s.episodes == 0 && s.shots == 0 && s.img_done == 0 && s.vid_done == 0 && s.shot_previews.empty();
}

std::optional<ProjectMeta> list_entry(const fs::path& dir) {
    auto meta = storage::load_json<ProjectMeta>(dir / "meta.json");
    if (!meta) return std::nullopt;
    // The file count keeps a project that really has no episodes from being computed and written
    // again on each listing.
    if (stats_empty(meta->stats) && count_episode_files(dir / "episodes") > 0) {
        meta->stats = compute_project_stats(dir);
        try {
            storage::save_json_atomic(dir / "meta.json", *meta);
        } catch (const std::exception& e) {
            // A failed write is logged and no more: the entry still goes out with the computed
            // figures, and the next listing tries again.
            SPDLOG_WARN("[Velmor] Failed to backfill project stats for {}: {}", meta->id, e.what());
        }
    }
    // Covers projects that count finished images but hold no previews to show for them.
    if (meta->stats.shot_previews.empty() && meta->stats.img_done >= 1) {
        std::optional<Episode> episode;
        try {
            // A failure to load either storyboard must not break the whole listing, so the entry
            // then keeps the figures it has.
            episode = load_newest_storyboard_file({dir / "storyboard.json", dir / "episodes" / "1.json"});
        } catch (...) {
        }
        if (episode) {
            auto s = summarize_episode_stats(*episode);
            if (!s.previews.empty() || s.img_done != meta->stats.img_done) {
                // After this either previews exist or img_done is 0, so once the write succeeds a
                // later listing skips this step.
                meta->stats.episodes = 1;
                meta->stats.shots = s.shots;
                meta->stats.img_done = s.img_done;
                meta->stats.vid_done = s.vid_done;
                meta->stats.shot_previews = s.previews;
                try {
                    storage::save_json_atomic(dir / "meta.json", *meta);
                } catch (const std::exception& e) {
                    SPDLOG_WARN("[Velmor] Failed to backfill storyboard previews for {}: {}", meta->id, e.what());
                }
            }
        }
    }
    // Set after the writes above, so it shapes the answer alone: with two files in the episodes
    // folder the backfill stores 2, yet the list reports 1.
    meta->stats.episodes = 1;
    return meta;
}

// Collects the folders first and then reads them one at a time, each under its own lock, so that a
// slow project blocks no writer of another.
asio::awaitable<http::Response> list_projects(http::Request& req) {
    const auto& state = req.state<AppState>();
    std::optional<fs::path> projects_dir;
    {
        auto cfg = co_await state.config->read();
        // Without a workspace root the path stays unset and the answer is an empty list, not an
        // error.
        if (storage::get_unified_workspace_root(*cfg)) projects_dir = storage::get_projects_dir(*cfg, state.data_dir());
    }
    ProjectListResponse answer;
    if (!projects_dir) co_return http::json_response(answer);
    fs::path root = *projects_dir;
    auto list_job = [root] {
        std::vector<fs::path> dirs;
        std::error_code ec;
        auto st = fs::status(root, ec);
        // A root that does not exist yet means no projects. Failures after this point, while the
        // folder is being read, are reported as errors.
        if (ec || !fs::exists(st)) return dirs;
        fs::directory_iterator it(root, ec);
        if (ec) throw AppError::from_io(ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) throw AppError::from_io(ec);
            std::error_code tec;
            // An entry that cannot be examined is skipped, so it does not fail the listing.
            if (fs::is_directory(it->path(), tec)) dirs.push_back(it->path());
        }
        // A failed increment turns the iterator into the end iterator, which leaves the loop
        // before the test inside it runs; the error is caught here.
        if (ec) throw AppError::from_io(ec);
        return dirs;
    };
    auto dirs = co_await http::blocking(std::move(list_job));
    for (const auto& dir : dirs) {
        // Released at the end of each round, before the next folder's lock is taken, so the
        // listing holds one lock at a time.
        auto guard = co_await lock_project_metadata(dir);
        auto entry_job = [&dir] { return list_entry(dir); };
        if (auto meta = co_await http::blocking(std::move(entry_job))) answer.projects.push_back(std::move(*meta));
    }
    // Descending order; the stable sort keeps projects with the same time in the order the folder
    // was read.
    std::stable_sort(answer.projects.begin(), answer.projects.end(),
                     [](const ProjectMeta& a, const ProjectMeta& b) { return a.updated_at > b.updated_at; });
    co_return http::json_response(answer);
}

// ---- Creating and opening -------------------------------------------------------------------

// Creates the project folder exclusively, so that two creations never share one folder.
std::string create_project_folder(const fs::path& projects_dir, const std::string& base) {
    std::error_code ec;
    // Creates the missing parents; the project folder itself must be made by the exclusive call
    // below.
    fs::create_directories(projects_dir, ec);
    if (ec) throw AppError::from_io(ec);
    std::string secs = std::to_string(now_secs());
    std::vector<std::string> forms;
    // For base "Film" at second 1700 the names tried are Film, Film_1700, Film_1700_2, Film_1700_3
    // and so on. With an empty base they start at 1700 and go on with 1700_2.
    if (base.empty()) forms.push_back(secs);
    else {
        forms.push_back(base);
        forms.push_back(base + "_" + secs);
    }
    for (std::size_t k = 0;; ++k) {
        std::string id = k < forms.size() ? forms[k] : forms.back() + "_" + std::to_string(k - forms.size() + 2);
        std::error_code mec;
        // True when this call made the folder. An existing folder gives false without an error,
        // and the loop moves to the next name.
        if (fs::create_directory(projects_dir / id, mec)) return id;
        // An existing plain file of that name also means "try the next one"; other errors, such as
        // missing permission, would repeat for each name and end the search.
        if (mec && mec != std::errc::file_exists) throw AppError::from_io(mec);
        if (k > 10000) throw AppError::internal("无法创建项目目录");
    }
}

// Validates the body and the workspace setting before anything is written, then builds the folder
// in one blocking job. meta.json keeps the name as typed, while the folder name, which becomes the
// id, is the cleaned form and may carry a suffix.
asio::awaitable<http::Response> create_project(http::Request& req) {
    auto body = req.json<CreateProjectRequest>();
    std::string name(storage::trim_white_space(body.name));
    std::string producer(storage::trim_white_space(body.producer));
    if (name.empty()) throw AppError::bad_request("项目名称不能为空");
    if (producer.empty()) throw AppError::bad_request("制作人不能为空");
    const auto& state = req.state<AppState>();
    auto cfg = co_await state.config->read();
    if (!storage::get_unified_workspace_root(*cfg)) {
        throw AppError::bad_request("工作目录未配置，请先在设置中选择统一工作目录。");
    }
    fs::path projects_dir = storage::get_projects_dir(*cfg, state.data_dir());
    std::string base = project_directory_name(name);
    auto job = [&]() {
        std::string id = create_project_folder(projects_dir, base);
        auto t = now_ms();
        ProjectMeta meta;
        meta.id = id;
        meta.name = name;
        meta.description = body.description;
        meta.producer = producer;
        meta.target_duration = body.target_duration;
        meta.created_at = meta.updated_at = t;
        // With episodes at 1 the figures do not look empty, so list_entry does not recompute a
        // project that is still untouched.
        meta.stats.episodes = 1;
        fs::path dir = projects_dir / id;
        std::error_code ec;
        // Also creates the place for episodes/1.json, which is written last.
        fs::create_directories(dir / "episodes", ec);
        if (ec) throw AppError::from_io(ec);
        save_json_or_throw(dir / "meta.json", meta);
        save_json_or_throw(dir / "data.json", ProjectData{});
        Episode first;
        first.index = 1;
        first.title = std::string(DEFAULT_STORYBOARD_TITLE);
        // The same empty storyboard goes to both places from which it can later be loaded.
        mirror_storyboard_files(dir / "storyboard.json", dir / "episodes" / "1.json", first);
        return meta;
    };
    auto meta = co_await http::blocking(job);
    co_return http::json_response(ProjectResponse{true, std::move(meta)});
}

// Picks the title for the episode entry without loading the storyboard into its model. A title
// that is missing, blank or not a string gives the default.
std::string storyboard_title(const fs::path& dir) {
    auto title_of = [](const boost::json::value& v) -> std::string {
        if (const auto* o = v.if_object()) {
            if (auto it = o->find("title"); it != o->end() && it->value().is_string()) {
                auto t = storage::trim_white_space(it->value().get_string());
                if (!t.empty()) return std::string(t);
            }
        }
        return std::string(DEFAULT_STORYBOARD_TITLE);
    };
    // A readable index decides the matter, even when it holds no title; storyboard.json is
    // consulted when the index does not load.
    if (auto index = load_value(dir / "storyboard-index.json")) return title_of(*index);
    if (auto sb = load_value(dir / "storyboard.json")) return title_of(*sb);
    return std::string(DEFAULT_STORYBOARD_TITLE);
}

// Calls fn(card, id) for every lab card (in "cards", "batchCards" and "shotBatchCards") whose id
// can name a file in the lab folder.
template <class Fn>
void for_each_lab_card(boost::json::value& lab, Fn fn) {
    auto* o = lab.if_object();
    if (!o) return;
    for (auto list_key : {"cards", "batchCards", "shotBatchCards"}) {
        auto it = o->find(list_key);
        // A list that is missing or of another type is passed over, so older or partial lab files
        // still work.
        if (it == o->end() || !it->value().is_array()) continue;
        for (auto& card_value : it->value().as_array()) {
            auto* card = card_value.if_object();
            if (!card) continue;
            // Cards without a text id all share the name "unknown" and so the same workflow file;
            // externalize_workflows handles that clash.
            std::string id = "unknown";
            if (auto idv = card->find("id"); idv != card->end() && idv->value().is_string()) {
                id = std::string(idv->value().get_string());
            }
            if (is_plain_child_folder_name(id)) fn(*card, id);
        }
    }
}

// The reverse of externalize_workflows: it puts the texts from the lab folder back into the cards
// for the answer.
void fill_external_workflows(boost::json::value& lab, const fs::path& lab_dir) {
    for_each_lab_card(lab, [&](boost::json::object& card, const std::string& id) {
        for (auto key : {"workflow_json", "workflowJson"}) {
            auto m = card.find(key);
            // A text held inline wins over the file. Null, empty and absent values are filled in,
            // so both keys can receive the same text.
            if (m != card.end() && m->value().is_string() && !m->value().get_string().empty()) continue;
            try {
                auto text = storage::read_text_file(lab_dir / (id + ".json"));
                // operator[] adds the key when the card lacks it. This changes the card and not
                // the array being walked, so the walk stays valid.
                card[key] = boost::json::string(text);
            } catch (...) {
            }
        }
    });
}

// Builds the full view of a project. The order matters: data.json is loaded, its assets are
// brought to their current form and saved if that changed them, and bundle data is laid over the
// result last.
asio::awaitable<http::Response> get_project(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto query = req.query<ProjectDetailQuery>();
    if (!is_plain_child_folder_name(id)) throw AppError::bad_request("项目 ID 不合法");
    const auto& state = req.state<AppState>();
    auto binding = co_await resolve_media_project_binding(state, id);
    fs::path dir, output_dir;
    {
        // Both paths are copied out so that the config handle is dropped before the disk work
        // starts.
        auto cfg = co_await state.config->read();
        dir = storage::get_projects_dir(*cfg, state.data_dir()) / id;
        output_dir = storage::get_app_output_dir(*cfg, state.data_dir());
    }
    bool include_lab = query.include_lab.value_or(true);
    auto job = [&]() {
        if (!folder_exists(dir)) throw AppError::not_found("项目不存在: " + id);
        auto meta = storage::load_json<ProjectMeta>(dir / "meta.json");
        if (!meta) throw AppError::not_found("无法读取项目元数据");
        ProjectDetails details;
        details.meta = std::move(*meta);
        // A missing or unreadable data.json opens as a project without assets.
        details.assets = storage::load_json<ProjectData>(dir / "data.json").value_or(ProjectData{});
        auto& d = details.assets;
        // The sum of changes over the four buckets; it decides below whether data.json has to be
        // written.
        std::size_t changed = canonicalize_asset_bucket(d.characters, "character") +
                              canonicalize_asset_bucket(d.scenes, "scene") +
                              canonicalize_asset_bucket(d.props, "prop") +
                              canonicalize_asset_bucket(d.audios, "audio");
        // Media links are rewritten when the project is not bound. The buckets above are
        // canonicalized in either case.
        if (binding.info.status != ProjectBindingStatus::Bound) changed += relink_project_data_media(d, output_dir).changed;
        // Opening a project that needs no change leaves the file alone.
        if (changed > 0) {
            keep_if_damaged<ProjectData>(dir / "data.json");
            save_json_or_throw(dir / "data.json", d);
        }
        // The index is 1 because the episode routes accept no other number.
        details.episodes.push_back({1, storyboard_title(dir)});
        details.binding = binding.info;
        details.settings = load_value(dir / "settings.json").value_or(boost::json::object{});
        // Must stay after the save above: d refers to details.assets, so an earlier overlay would
        // write the bundle's data into data.json.
        if (binding.bundle) overlay_bound_project_data(d, *binding.bundle);
        if (include_lab) {
            if (auto lab = load_value(dir / "lab.json")) {
                std::error_code ec;
                // Without a lab folder there are no external texts to bring back, and the cards go
                // out as stored.
                if (lab->is_object() && fs::is_directory(dir / "lab", ec)) fill_external_workflows(*lab, dir / "lab");
                details.lab_cards = std::move(*lab);
            }
        }
        return details;
    };
    auto details = co_await http::blocking(job);
    co_return http::json_response(details);
}

// ---- Storyboard and episode routes ----------------------------------------------------------

asio::awaitable<Episode> load_and_relink(const AppState& state, const std::string& id) {
    // Shared by both read routes. It can write: links that were rewritten are saved, so the next
    // read finds them in place.
    auto folders = co_await project_folders(state, id);
    fs::path output_dir;
    {
        auto cfg = co_await state.config->read();
        output_dir = storage::get_app_output_dir(*cfg, state.data_dir());
    }
    // Held from the load to the save, so that a save by another request cannot land in between and
    // be overwritten with the older storyboard.
    auto guard = co_await lock_project_metadata(folders.project_dir);
    auto loaded = co_await load_storyboard_with_text_locked(state, id);
    auto& episode = loaded.episode;
    auto relink_job = [&episode, output_dir] { return relink_episode_media(episode, output_dir).rewritten; };
    // Nothing is written when no link changed. The text that was just loaded is passed along as
    // the known good content.
    if (co_await http::blocking(std::move(relink_job)) > 0) co_await save_storyboard_compat(state, id, episode, loaded.text);
    // episode is a reference into loaded, so the explicit move is needed to avoid a copy.
    co_return std::move(episode);
}

asio::awaitable<http::Response> get_storyboard(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto episode = co_await load_and_relink(req.state<AppState>(), id);
    co_return http::json_response(episode);
}

asio::awaitable<http::Response> get_episode(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto idx = req.path<std::int32_t>("idx");
    // Kept for callers that use the episode form of the route; number 1 reads the same storyboard
    // as get_storyboard.
    if (idx != 1) throw AppError::bad_request("媒体项目已切换为单一分镜模型，仅支持 episode/1（storyboard）");
    auto episode = co_await load_and_relink(req.state<AppState>(), id);
    co_return http::json_response(episode);
}

asio::awaitable<http::Response> save_storyboard(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto body = req.json<Episode>();
    // No asset count is passed, so stats.assets keeps its value.
    co_await persist_storyboard_and_update_meta(req.state<AppState>(), id, body, std::nullopt);
    co_return http::json_response(SuccessResponse{});
}

asio::awaitable<http::Response> save_episode(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto idx = req.path<std::int32_t>("idx");
    auto body = req.json<Episode>();
    // The body is parsed before this test, so a body that does not parse is reported ahead of a
    // wrong episode number.
    if (idx != 1) throw AppError::bad_request("媒体项目已切换为单一分镜模型，仅支持保存 episode/1（storyboard）");
    co_await persist_storyboard_and_update_meta(req.state<AppState>(), id, body, std::nullopt);
    co_return http::json_response(SuccessResponse{});
}

asio::awaitable<http::Response> delete_episode(http::Request& req) {
    (void)req.path<std::int32_t>("idx");
    throw AppError::bad_request("媒体项目已切换为单一分镜模型，不支持删除分集。");
    // Not reached, but a co_return makes this function a coroutine, so the exception comes out
    // when the handler is awaited and not when it is called.
    co_return http::empty(400);
}

asio::awaitable<http::Response> add_episode(http::Request& req) {
    (void)req.json<AddEpisodeRequest>();
    throw AppError::bad_request("媒体项目已切换为单一分镜模型，不支持新增分集。");
    co_return http::empty(400);
}

// ---- Saving a whole project -----------------------------------------------------------------

// Moves large workflow texts of lab cards into lab/{card id}.json. Workflow texts that would
// share one file within this save stay inline, so that none reads back as another's.
void externalize_workflows(boost::json::value& lab, const fs::path& lab_dir) {
    // A workflow text found in the walk. The pointers refer into lab, so no card may be added or
    // moved until the second loop is done.
    struct Member {
        boost::json::object* card;
        const char* key;
        std::string file;
    };
    std::vector<Member> members;
    // Distinct texts per file name, gathered in full before the first write, because a clash may
    // come from a later card or list.
    std::map<std::string, std::set<std::string>> texts_by_file;
    for_each_lab_card(lab, [&](boost::json::object& card, const std::string& id) {
        for (auto key : {"workflow_json", "workflowJson"}) {
            auto m = card.find(key);
            // A null text is passed over and its file stays as it is, so a card that comes back
            // with null does not lose its stored workflow.
            if (m == card.end() || !m->value().is_string()) continue;
            members.push_back({&card, key, id});
            texts_by_file[id].insert(std::string(m->value().get_string()));
        }
    });
    for (auto& m : members) {
        // If card 7 has "A" under one key and "B" under the other, both would go to 7.json, so
        // both stay inline. Equal texts count once and may share the file. An empty text counts as
        // a text of its own here.
        if (texts_by_file[m.file].size() > 1) continue;
        auto& value = (*m.card)[m.key];
        std::string text(value.get_string());
        try {
            // Smaller texts get a file too; the size decides just whether the inline copy goes.
            storage::save_text_atomic(lab_dir / (m.file + ".json"), text);
        } catch (const std::exception& e) {
            SPDLOG_WARN("[Velmor] Failed to save external workflow for card {}: {}", m.file, e.what());
            // The inline text is still whole at this point, so a failed write loses nothing.
            continue;
        }
        // Done after the write has succeeded, since from here on the file holds the only copy.
        // fill_external_workflows treats null as a sign to read it.
        if (text.size() > WORKFLOW_INLINE_LIMIT) value = nullptr;
    }
}

// Writes the parts that were sent one after the other: assets, storyboard or meta.json, settings,
// lab cards. They are separate writes, so a failure in a later part leaves the earlier ones on
// disk.
asio::awaitable<http::Response> save_full_project(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto body = req.json<SaveProjectRequest>();
    if (!is_plain_child_folder_name(id)) throw AppError::bad_request("项目 ID 不合法");
    const auto& state = req.state<AppState>();
    auto binding = co_await resolve_media_project_binding(state, id);
    fs::path dir;
    {
        auto cfg = co_await state.config->read();
        dir = storage::get_projects_dir(*cfg, state.data_dir()) / id;
    }
    auto exists_job = [dir] { return folder_exists(dir); };
    // Tested before the first write, because the later steps create missing folders and would
    // otherwise start a project under an unknown id.
    if (!co_await http::blocking(exists_job)) throw AppError::not_found("项目不存在: " + id);
    std::optional<std::int32_t> asset_count;
    if (body.project) {
        // Counted even when the project is bound, so that meta.json shows the number the client
        // sent.
        asset_count = asset_count_of(*body.project);
        if (binding.info.status != ProjectBindingStatus::Bound) {
            auto job = [&] {
                // The check and the replacement run in the same job, so the damaged file is set
                // aside before the new one takes its name.
                keep_if_damaged<ProjectData>(dir / "data.json");
                save_json_or_throw(dir / "data.json", *body.project);
            };
            co_await http::blocking(job);
        }
    }
    if (body.episode) {
        // Takes the metadata lock itself; the lock in the other branch must not be moved up to
        // cover this call, or it would wait for itself.
        co_await persist_storyboard_and_update_meta(state, id, *body.episode, asset_count);
    } else {
        auto guard = co_await lock_project_metadata(dir);
        auto job = [&] {
            auto meta = storage::load_json<ProjectMeta>(dir / "meta.json");
            // An unreadable meta.json is left as it is, and the remaining parts are still saved.
            if (!meta) return;
            meta->updated_at = now_ms();
            if (asset_count) meta->stats.assets = *asset_count;
            meta->stats.episodes = 1;
            save_json_or_throw(dir / "meta.json", *meta);
        };
        co_await http::blocking(job);
    }
    if (body.settings) {
        auto job = [&] { save_json_or_throw(dir / "settings.json", *body.settings); };
        co_await http::blocking(job);
    }
    if (body.lab_cards) {
        auto job = [&] {
            std::error_code ec;
            fs::create_directories(dir / "lab", ec);
            // Without the folder the texts stay inline, so lab.json is written complete though
            // larger.
            if (ec) SPDLOG_WARN("[Velmor] Failed to create lab directory: {}", ec.message());
            else externalize_workflows(*body.lab_cards, dir / "lab");
            keep_if_damaged<boost::json::value>(dir / "lab.json");
            // Last, because externalize_workflows changes the cards: the nulls it sets must refer
            // to files that are already written.
            save_json_or_throw(dir / "lab.json", *body.lab_cards);
        };
        co_await http::blocking(job);
    }
    co_return http::json_response(SuccessResponse{});
}

// ---- Renaming and covers --------------------------------------------------------------------

asio::awaitable<http::Response> rename_project(http::Request& req) {
    (void)req.json<RenameProjectRequest>();
    // A fixed refusal; the name is not looked at beyond parsing the body.
    throw AppError::bad_request("当前新架构已锁定媒体项目名称，不支持重命名媒体项目。");
    co_return http::empty(400);
}

asio::awaitable<http::Response> set_project_cover(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto body = req.json<SetCoverRequest>();
    const auto& state = req.state<AppState>();
    auto folders = co_await project_folders(state, id);
    auto dir = folders.project_dir;
    // Taken before meta.json is read, so that figures written by a storyboard save running at the
    // same time are not overwritten with old ones.
    auto guard = co_await lock_project_metadata(dir);
    auto job = [&] {
        if (!folder_exists(dir)) throw AppError::not_found("项目不存在: " + id);
        auto meta = storage::load_json<ProjectMeta>(dir / "meta.json");
        if (!meta) throw AppError::not_found("无法读取项目元数据");
        meta->cover_image = body.cover_image;
        // Setting a cover counts as a change, so the project moves up in the list.
        meta->updated_at = now_ms();
        save_json_or_throw(dir / "meta.json", *meta);
    };
    co_await http::blocking(job);
    co_return http::json_response(SuccessResponse{});
}

// ---- Deleting -------------------------------------------------------------------------------

asio::awaitable<http::Response> delete_project(http::Request& req) {
    auto id = req.path<std::string>("id");
    // The id also names a folder below the output folder that is removed further down, hence the
    // test for output folder names.
    if (!media_files::is_output_folder_name(id)) throw AppError::bad_request("项目 ID 不合法");
    const auto& state = req.state<AppState>();
    fs::path projects_dir, output_dir;
    std::optional<fs::path> root;
    {
        auto cfg = co_await state.config->read();
        projects_dir = storage::get_projects_dir(*cfg, state.data_dir());
        output_dir = storage::get_app_output_dir(*cfg, state.data_dir());
        root = storage::get_unified_workspace_root(*cfg);
    }
    fs::path dir = projects_dir / id;
    // The lock of the projects folder comes first and then that of the project; code that needs
    // both must keep this order to avoid a deadlock.
    auto projects_guard = co_await lock_project_metadata(projects_dir);
    // A storyboard save that waits here finds the folder gone afterwards and answers 404, because
    // it tests for the folder under the lock.
    auto project_guard = co_await lock_project_metadata(dir);
    auto remove_job = [&] {
        std::error_code ec;
        auto st = fs::status(dir, ec);
        if (ec || !fs::exists(st)) throw AppError::not_found("项目不存在: " + id);
        fs::remove_all(dir, ec);
        if (ec) throw AppError::from_io(ec);
    };
    co_await http::blocking(remove_job);
    // Runs after the project folder is gone and with both locks still held. If the removal above
    // throws, the output media stay.
    co_await media_files::remove_media_project_output_dir(output_dir, projects_dir, id);
    if (root) {
        auto binding_job = [&] {
            auto path = workspace::media_binding_path(*root, id);
            std::error_code ec;
            // Errors are ignored here: the project itself is already deleted, so a binding file
            // that stays behind does not fail the request.
            if (fs::exists(path, ec)) fs::remove(path, ec);
        };
        co_await http::blocking(binding_job);
    }
    co_return http::json_response(SuccessResponse{});
}

// Storyboard files, index and sidecar; a damaged storyboard file is kept before it is replaced.
void save_storyboard_files(const AppState& state, const ProjectFolders& f, std::string_view project_id,
                           const Episode& episode, std::string_view known_good) {
    std::error_code ec;
    // Older projects may lack the episodes folder that the mirror file goes into.
    fs::create_directories(f.episodes_dir, ec);
    if (ec) throw AppError::from_io(ec);
    mirror_storyboard_files(f.storyboard_file(), f.mirror_file(), episode, known_good);
    // The index repeats data from the storyboard, so a failed write is logged and the save still
    // counts as done.
    try {
        storage::save_json_atomic(f.project_dir / "storyboard-index.json", build_storyboard_index(project_id, episode));
    } catch (const std::exception& e) {
        SPDLOG_WARN("[Velmor] Failed to write storyboard index for {}: {}", project_id, e.what());
    }
    // A failure comes back as a text and goes to the server log; the storyboard itself is already
    // on disk.
    if (auto error = dreamina_pending_tasks::sync_dreamina_pending_tasks_sidecar(f.project_dir, project_id, episode)) {
        state.add_server_log("[Dreamina] failed to sync pending task sidecar for " + std::string(project_id) + ": " +
                             *error);
    }
}

// Looks up the first spelling of a key and then the second. If the first exists with a value that
// is not text, the result is empty and the second is not tried.
std::string extra_text(const models::Shot& shot, const char* first, const char* second) {
    if (!shot.extra_fields) return {};
    const auto& x = *shot.extra_fields;
    auto it = x.find(first);
    if (it == x.end()) it = x.find(second);
    if (it == x.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

}  // namespace

// ---- Public helpers -------------------------------------------------------------------------

std::string project_directory_name(std::string_view name) {
    // Works byte by byte and keeps bytes from 128 up, so names in other scripts stay intact. "A/B:
    // One" becomes "A_B_ One", and ".." becomes "__", so the result cannot lead out of the
    // projects folder.
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        bool keep = c >= 128 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '_' || c == '-';
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    return std::string(storage::trim_white_space(out));
}

// Counts a shot as done when its URL is present and not empty; whether the file exists is not
// tested.
EpisodeStats summarize_episode_stats(const Episode& episode) {
    EpisodeStats s;
    s.shots = static_cast<std::int32_t>(episode.shots.size());
    for (const auto& shot : episode.shots) {
        if (shot.preview_url && !shot.preview_url->empty()) {
            ++s.img_done;
            // The first six previews in shot order, the same limit as in compute_project_stats and
            // in the merge into meta.json. Repeats are not removed here.
            if (s.previews.size() < 6) s.previews.push_back(*shot.preview_url);
        }
        if (shot.video_url && !shot.video_url->empty()) ++s.vid_done;
    }
    return s;
}

// Rebuilds the figures from disk for list_entry. It reads plain JSON and not the models, so a file
// with odd fields still counts as far as its shape allows.
models::ProjectStats compute_project_stats(const fs::path& project_dir) {
    models::ProjectStats stats;
    if (auto data = load_value(project_dir / "data.json"); data && data->is_object()) {
        for (auto key : {"characters", "scenes", "props"}) {
            if (auto it = data->as_object().find(key); it != data->as_object().end() && it->value().is_array()) {
                stats.assets += static_cast<std::int32_t>(it->value().as_array().size());
            }
        }
    }
    auto episodes = project_dir / "episodes";
    std::error_code ec;
    fs::directory_iterator it(episodes, ec);
    // An absent episodes folder leaves the assets counted so far and zeros for the rest.
    if (ec) return stats;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() != ".json") continue;
        // Counted before the file is read, so a damaged file still counts as an episode, and the
        // stored figures no longer look empty to list_entry.
        ++stats.episodes;
        auto value = load_value(it->path());
        if (!value || !value->is_object()) continue;
        auto shots = value->as_object().find("shots");
        if (shots == value->as_object().end() || !shots->value().is_array()) continue;
        // Entries that are no objects are included in this count, although they are skipped when
        // images and videos are counted.
        stats.shots += static_cast<std::int32_t>(shots->value().as_array().size());
        for (const auto& shot : shots->value().as_array()) {
            const auto* o = shot.if_object();
            if (!o) continue;
            if (auto p = o->find("preview_url"); p != o->end() && p->value().is_string() && !p->value().get_string().empty()) {
                ++stats.img_done;
                if (stats.shot_previews.size() < 6) stats.shot_previews.emplace_back(p->value().get_string());
            }
            if (auto v = o->find("video_url"); v != o->end() && v->value().is_string() && !v->value().get_string().empty()) {
                ++stats.vid_done;
            }
        }
    }
    return stats;
}

// Counts by extension without opening a file; a folder that cannot be read counts as 0.
std::size_t count_episode_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::size_t n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".json") ++n;
    }
    return n;
}

// A light summary of the storyboard with one entry per shot, written beside it as
// storyboard-index.json. storyboard_title reads its title from there.
boost::json::value build_storyboard_index(std::string_view project_id, const Episode& episode) {
    boost::json::array shots;
    std::string pid(project_id);
    for (std::size_t n = 0; n < episode.shots.size(); ++n) {
        const auto& shot = episode.shots[n];
        boost::json::object entry;
        entry["charactersText"] = extra_text(shot, "charactersText", "characters_text");
        entry["description"] = shot.description;
        // Written as null when unset, so the key is present in each entry.
        entry["flag"] = shot.flag ? boost::json::value(*shot.flag) : boost::json::value(nullptr);
        entry["hasImage"] = shot.preview_url && !shot.preview_url->empty();
        entry["hasVideo"] = shot.video_url && !shot.video_url->empty();
        // Counts from 0: the first shot of project "demo" gets index 0 and the path
        // "storyboard/demo/shots/0". Both change when shots are reordered.
        entry["index"] = n;
        entry["path"] = "storyboard/" + pid + "/shots/" + std::to_string(n);
        entry["sceneName"] = extra_text(shot, "sceneName", "scene_name");
        // Shots with a card id also get a path that does not depend on their position. Without
        // one, the keys id, shotId and stablePath are missing, so readers must test for them.
        if (auto card = shot.storyboard_card_id()) {
            std::string sid(*card);
            entry["id"] = sid;
            entry["shotId"] = sid;
            entry["stablePath"] = "storyboard/" + pid + "/shots/by-id/" + sid;
        }
        shots.push_back(std::move(entry));
    }
    boost::json::object index;
    index["project_id"] = pid;
    index["shot_count"] = episode.shots.size();
    index["shots"] = std::move(shots);
    index["title"] = episode.title;
    index["updated_at"] = now_ms();
    index["version"] = 1;
    return index;
}

// Writes the storyboard without taking the metadata lock; load_and_relink and
// persist_storyboard_and_update_meta already hold it when they call.
asio::awaitable<void> save_storyboard_compat(const AppState& state, std::string_view project_id,
                                             const Episode& episode, std::string_view known_good) {
    auto folders = co_await resolve_existing_project(state, project_id);
    std::string id(project_id);
    // The folders and the id are copied, but episode and known_good refer to the caller's data,
    // which must live until the await is over.
    auto job = [&state, folders, id, &episode, known_good] {
        save_storyboard_files(state, folders, id, episode, known_good);
    };
    co_await http::blocking(std::move(job));
}

asio::awaitable<void> persist_storyboard_and_update_meta(const AppState& state, std::string_view project_id,
                                                         const Episode& new_episode,
                                                         std::optional<std::int32_t> asset_count) {
    // A copy, because preview_project may be filled in below and the caller's storyboard is const.
    Episode episode = new_episode;
    auto folders = co_await project_folders(state, project_id);
    auto guard = co_await lock_project_metadata(folders.project_dir);
    auto dir = folders.project_dir;
    auto exists_job = [dir] { return folder_exists(dir); };
    // Tested after the lock is gained, since the project may have been deleted during the wait.
    if (!co_await http::blocking(exists_job)) throw AppError::not_found("项目不存在: " + std::string(project_id));
    std::optional<Episode> previous;
    std::string previous_text;
    // A storyboard that does not load must not prevent the save. previous then stays empty and the
    // figures are set afresh below.
    try {
        auto loaded = co_await load_storyboard_with_text_locked(state, project_id, false);
        previous = std::move(loaded.episode);
        previous_text = std::move(loaded.text);
    } catch (const std::exception&) {
    }
    // A client that leaves out preview_project does not erase it: the stored value is carried
    // over. A value that is sent replaces it.
    if (!episode.preview_project && previous && previous->preview_project) {
        episode.preview_project = previous->preview_project;
    }
    auto before = previous ? summarize_episode_stats(*previous) : EpisodeStats{};
    auto after = summarize_episode_stats(episode);
    std::optional<std::string> first_preview;
    for (const auto& shot : episode.shots) {
        if (shot.preview_url && !shot.preview_url->empty()) {
            first_preview = *shot.preview_url;
            break;
        }
    }
    // Before meta.json, so that a failed storyboard write throws here and leaves the figures
    // matching the old storyboard.
    co_await save_storyboard_compat(state, project_id, episode, previous_text);
    bool had_previous = previous.has_value();
    auto meta_job = [&] {
        auto meta = storage::load_json<ProjectMeta>(dir / "meta.json");
        // The storyboard is already saved, so an unreadable meta.json does not turn the request
        // into an error.
        if (!meta) return;
        meta->updated_at = now_ms();
        // A cover that was already set is kept; the first preview just fills an empty one.
        if (meta->cover_image.empty() && first_preview) meta->cover_image = *first_preview;
        auto& s = meta->stats;
        s.episodes = 1;
        if (asset_count) s.assets = *asset_count;
        if (had_previous) {
            // Applies the difference to the stored figure: 5 stored, 5 before and 7 now give 7. If
            // the stored figure was off, say 2 with 5 before and 1 now, the result of -2 is raised
            // to 0.
            s.shots = clamp_i32(std::int64_t{s.shots} - before.shots + after.shots);
            s.img_done = clamp_i32(std::int64_t{s.img_done} - before.img_done + after.img_done);
            s.vid_done = clamp_i32(std::int64_t{s.vid_done} - before.vid_done + after.vid_done);
        } else {
            // Nothing to count the difference against: the new storyboard's figures stand.
            s.shots = after.shots;
            s.img_done = after.img_done;
            s.vid_done = after.vid_done;
        }
        // Stored previews come first and new ones fill the free places, up to six without repeats.
        s.shot_previews = merge_preview_candidates(s.shot_previews, after.previews, 6);
        save_json_or_throw(dir / "meta.json", *meta);
    };
    co_await http::blocking(meta_job);
}

// Accepts null as "no id", a JSON integer within 32 bits, or such an integer as text; the rest is
// refused with a message that says why.
EpisodeId deserialize_episode_id(const boost::json::value& value) {
    constexpr std::string_view expected = "an integer or a string containing an integer";
    auto invalid = [&](const std::string& what) {
        return json::data_error("invalid type: " + what + ", expected " + std::string(expected));
    };
    switch (value.kind()) {
        case boost::json::kind::null:
            return {};
        case boost::json::kind::int64: {
            auto v = value.get_int64();
            if (v < INT32_MIN || v > INT32_MAX) throw json::data_error("episode_id out of range");
            return {static_cast<std::int32_t>(v)};
        }
        case boost::json::kind::uint64:
            // Boost.JSON's parser uses this kind just for numbers above INT64_MAX, which can never
            // fit.
            throw json::data_error("episode_id out of range");
        case boost::json::kind::double_:
            throw invalid("floating point `" + boost::json::serialize(value) + "`");
        case boost::json::kind::bool_:
            throw invalid(std::string("boolean `") + (value.get_bool() ? "true" : "false") + "`");
        case boost::json::kind::array:
            throw invalid("sequence");
        case boost::json::kind::object:
            throw invalid("map");
        case boost::json::kind::string: {
            std::string_view s = value.get_string();
            if (s.empty()) throw json::data_error("cannot parse integer from empty string");
            bool negative = s[0] == '-';
            // A single sign is cut off for the digit test. "+" alone leaves nothing and is
            // refused, as are " 5" and "1.5".
            std::string_view digits = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                throw json::data_error("invalid digit found in string");
            }
            // At this point the text is known to be a sign and digits, so a failed parse means it
            // is out of range, and the sign tells which end: "-2147483649" is too small.
            if (auto v = http::detail::parse_integer<std::int32_t>(s)) return {*v};
            throw json::data_error(negative ? "number too small to fit in target type"
                                            : "number too large to fit in target type");
        }
    }
    // The cases above cover each kind of JSON value; this return satisfies the function's result
    // type.
    return {};
}

// The storyboard and episode/{idx} routes work on the same single storyboard. Renaming a project
// and adding or deleting an episode keep their routes but are refused with a message.
http::Router project_routes() {
    return http::Router()
        .get("/velmor/projects", list_projects)
        .post("/velmor/projects", create_project)
        .get("/velmor/project/{id}", get_project)
        .del("/velmor/project/{id}", delete_project)
        .post("/velmor/project/{id}/save_all", save_full_project)
        .post("/velmor/project/{id}/rename", rename_project)
        .post("/velmor/project/{id}/set_cover", set_project_cover)
        .post("/velmor/project/{id}/video_cover", generate_video_cover)
        .get("/velmor/project/{id}/storyboard", get_storyboard)
        .post("/velmor/project/{id}/storyboard", save_storyboard)
        .get("/velmor/project/{id}/episode/{idx}", get_episode)
        .post("/velmor/project/{id}/episode/{idx}", save_episode)
        .del("/velmor/project/{id}/episode/{idx}", delete_episode)
        .post("/velmor/project/{id}/episodes", add_episode);
}

}  // namespace velmor::server::routes::project
