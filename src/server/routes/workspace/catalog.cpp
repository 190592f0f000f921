/*
 * Builds the workspace catalog reply in two sizes. The full one loads the bundle of each script
 * project; the summary one reads the project's meta and takes counts from its manifest, opening
 * the larger script and asset files only when the manifest lacks them. Both builders create the
 * scaffold first, walk the project folders, turn a project that does not parse into a warning and
 * sort by name at the end. The two handlers run a builder and the JSON writing together on the
 * blocking pool.
 */
#include "server/routes/workspace/catalog.hpp"

#include <algorithm>
#include <system_error>

#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "server/logger.hpp"
#include "server/routes/workspace/mod.hpp"
#include "server/routes/workspace/scaffold.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::workspace {

namespace storage = utils::storage;

namespace {

constexpr const char* UNREADABLE_ID = "Skipped script project with unreadable id";

// Calls visit(name) for every folder under `script-projects`, one at a time in listing order;
// non-UTF-8 names become a warning. A folder that cannot be examined lists nothing.
template <class Visit>
void for_each_project_folder(const fs::path& root, std::vector<std::string>& warnings, Visit visit) {
    const auto dir = root / SCRIPT_PROJECTS_DIR;
    std::error_code ec;
    auto st = fs::status(dir, ec);
    if (ec || !fs::exists(st)) return;
    fs::directory_iterator it(dir, ec);
    if (ec) throw fs::filesystem_error("cannot list script projects", dir, ec);
    // A failed increment ends the loop with `ec` set, so the check below it must stay or a partial
    // listing would pass as complete.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        std::error_code type_ec;
        // is_directory follows links, so a link to a folder counts as a project; an entry that
        // cannot be examined is skipped.
        if (!it->is_directory(type_ec)) continue;
        auto name = it->path().filename().native();
        // Names end up in warnings and JSON text, which must be UTF-8, so the warning for such a
        // folder cannot quote its name.
        if (!storage::is_valid_utf8(name)) {
            warnings.emplace_back(UNREADABLE_ID);
            continue;
        }
        visit(name);
    }
    if (ec) throw fs::filesystem_error("cannot list script projects", dir, ec);
}

template <class T, class Key>
void sort_by(std::vector<T>& list, Key key) {
    // Keys compare byte by byte, so "Zoo" comes before "apple"; equal keys keep their listing
    // order.
    std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

std::uint64_t array_length(const boost::json::object& o, std::string_view name) {
    const auto* v = o.if_contains(name);
    return v && v->is_array() ? v->get_array().size() : 0;
}

std::uint64_t count_member(const boost::json::value* counts, std::string_view name) {
    const auto* o = counts ? counts->if_object() : nullptr;
    const auto* v = o ? o->if_contains(name) : nullptr;
    if (!v) return 0;
    // Boost.JSON parses a whole number as int64 when it fits and as uint64 above that, so both are
    // accepted. 3 gives 3; -1, 2.5 and "3" count as 0.
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return 0;
}

std::optional<boost::json::object> read_object(const fs::path& path) {
    auto v = storage::load_json<boost::json::value>(path);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(v->get_object());
}

// None means there is no episodes array; an empty array gives an empty list instead. The caller
// depends on the difference, as only none sends it to script.json for the summaries.
std::optional<std::vector<WorkspaceEpisodeSummary>> summaries_of(const std::optional<boost::json::object>& o) {
    if (!o) return std::nullopt;
    const auto* e = o->if_contains("episodes");
    if (!e || !e->is_array()) return std::nullopt;
    return parse_episode_summaries(e->get_array());
}

// `id` is the folder name and builds the paths, while the reported id is the one stored in the
// meta.
WorkspaceCatalogScriptProjectSummary summarize_project(const fs::path& root, const std::string& id,
                                                       WorkspaceScriptProjectMeta meta) {
    WorkspaceCatalogScriptProjectSummary s;
    s.id = std::move(meta.id);
    s.name = std::move(meta.name);
    s.source_project_id = std::move(meta.source_project_id);
    s.updated_at = meta.updated_at;

    const auto manifest_path = bundle_manifest_path(root, id);
    std::error_code ec;
    // symlink_status also sees a dangling link as present, so that case gets the "unreadable"
    // warning below rather than passing as no manifest.
    const bool manifest_exists = fs::exists(fs::symlink_status(manifest_path, ec));
    // The manifest is read once and serves summaries, count and asset counts alike.
    const auto manifest = manifest_exists ? read_object(manifest_path) : std::nullopt;
    // The outer optional records whether script.json was tried, the inner one whether it held an
    // object. A failed read is thus remembered and not repeated when the count asks again.
    std::optional<std::optional<boost::json::object>> script;
    auto script_json = [&]() -> const std::optional<boost::json::object>& {
        if (!script) script = read_object(bundle_script_path(root, id));
        return *script;
    };

    if (auto from_manifest = summaries_of(manifest)) {
        s.episode_summaries = std::move(*from_manifest);
    } else if (auto from_script = summaries_of(script_json())) {
        s.episode_summaries = std::move(*from_script);
    }

    // Summaries settle the count when there are any. Otherwise the manifest's array length does,
    // even 0: "episodes": [] gives 0 without opening script.json. Only a manifest that is absent,
    // unreadable or without that array leaves the count to the script.
    if (!s.episode_summaries.empty()) {
        s.episode_count = s.episode_summaries.size();
    } else {
        bool settled = false;
        if (manifest_exists) {
            // Folder names may hold line breaks or other control characters, which would garble
            // the log line.
            const auto safe_id = logger::escape_control(id);
            if (!manifest) {
                SPDLOG_WARN("[Workspace] manifest.json for script project '{}' is unreadable; falling back to script.json",
                            safe_id);
            } else if (const auto* e = manifest->if_contains("episodes"); e && e->is_array()) {
                s.episode_count = e->get_array().size();
                settled = true;
            } else {
                SPDLOG_WARN("[Workspace] manifest.json for script project '{}' is missing episodes; falling back to script.json",
                            safe_id);
            }
        }
        if (!settled) s.episode_count = script_json() ? array_length(*script_json(), "episodes") : 0;
    }

    // Once the member exists it is final, and kinds missing from it count as 0: {"character": 3}
    // gives 3, 0, 0, 0. The asset file is parsed only without it, and if that fails too the counts
    // keep their defaults.
    if (const auto* counts = manifest ? manifest->if_contains("asset_counts") : nullptr) {
        s.asset_counts = {count_member(counts, "character"), count_member(counts, "scene"), count_member(counts, "prop"),
                          count_member(counts, "audio")};
    } else if (auto assets = storage::load_json<WorkspaceAssetCollection>(bundle_assets_path(root, id))) {
        s.asset_counts = {assets->character.size(), assets->scene.size(), assets->prop.size(), assets->audio.size()};
    }
    return s;
}

}  // namespace

WorkspaceCatalogResponse build_workspace_catalog(const fs::path& root) {
    ensure_workspace_scaffold(root);
    WorkspaceCatalogResponse out;
    out.public_assets = load_public_assets(root);
    out.media_bindings = load_media_bindings(root);
    for_each_project_folder(root, out.warnings, [&](const std::string& id) {
        auto bundle = load_script_project_bundle(root, id);
        if (!bundle) {
            out.warnings.push_back(id + ": failed to parse script project bundle");
            return;
        }
        auto& meta = bundle->meta;
        // Copies the id, name and assets, so it has to stay ahead of the moves below, which empty
        // the id and name in `meta`.
        out.asset_libraries.push_back({meta.id, meta.name, bundle->assets, meta.updated_at});
        WorkspaceCatalogScriptProject p;
        p.id = meta.id;
        p.name = std::move(meta.name);
        p.source_project_id = std::move(meta.source_project_id);
        // The last use of the id, hence a move; `p.id` took its copy earlier, so both members hold
        // the same value.
        p.asset_project_id = std::move(meta.id);
        p.project_documents = std::move(bundle->project_documents);
        p.characters = std::move(bundle->characters);
        p.continuity_check_result = std::move(bundle->continuity_check_result);
        p.shared_documents = std::move(bundle->shared_documents);
        p.episodes = std::move(bundle->episodes);
        out.script_projects.push_back(std::move(p));
    });
    sort_by(out.script_projects, [](const auto& p) -> const std::string& { return p.name; });
    sort_by(out.asset_libraries, [](const auto& a) -> const std::string& { return a.project_name; });
    return out;
}

WorkspaceCatalogSummaryResponse build_workspace_catalog_summary(const fs::path& root) {
    ensure_workspace_scaffold(root);
    WorkspaceCatalogSummaryResponse out;
    out.media_bindings = load_media_bindings(root);
    // Only array lengths are needed, so the file is read as raw JSON and not converted to asset
    // objects. If it is missing or not an object, the counts keep their defaults.
    if (auto pub = read_object(public_assets_path(root))) {
        out.public_asset_counts = {array_length(*pub, "character"), array_length(*pub, "scene"),
                                   array_length(*pub, "prop"), array_length(*pub, "audio")};
    }
    for_each_project_folder(root, out.warnings, [&](const std::string& id) {
        // The meta alone decides whether a project is listed; damage in its other JSON files shows
        // up as fallbacks or zero counts.
        auto meta = storage::load_json<WorkspaceScriptProjectMeta>(bundle_meta_path(root, id));
        if (!meta) {
            out.warnings.push_back(id + ": failed to parse script project meta");
            return;
        }
        out.script_projects.push_back(summarize_project(root, id, std::move(*meta)));
    });
    sort_by(out.script_projects, [](const auto& p) -> const std::string& { return p.name; });
    return out;
}

asio::awaitable<http::Response> get_workspace_catalog(http::Request& req) {
    auto root = co_await workspace_root_from_state(req.state<AppState>());
    // Without a workspace root the reply is an empty catalog, whereas the agent file routes answer
    // with a bad request.
    if (!root) co_return http::json_response(WorkspaceCatalogResponse{});
    // The reply of a large workspace is big; it is built and written off the I/O threads.
    auto job = [dir = *root] { return json::write(build_workspace_catalog(dir)); };
    auto body = co_await http::blocking(std::move(job));
    co_return http::json_text(std::move(body));
}

asio::awaitable<http::Response> get_workspace_catalog_summary(http::Request& req) {
    auto root = co_await workspace_root_from_state(req.state<AppState>());
    if (!root) co_return http::json_response(WorkspaceCatalogSummaryResponse{});
    auto job = [dir = *root] { return json::write(build_workspace_catalog_summary(dir)); };
    // The job holds its own copy of the root and returns finished text, so only a string comes
    // back to the coroutine.
    auto body = co_await http::blocking(std::move(job));
    co_return http::json_text(std::move(body));
}

}  // namespace velmor::server::routes::workspace
