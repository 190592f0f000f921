/*
 * Serves the create, open, save and delete requests for script projects, each of which is a folder
 * under the workspace root. A handler reads its input, awaits the configured root, then passes the
 * file work to http::blocking as a job and awaits the outcome. Jobs capture some locals by
 * reference, which holds because the suspended coroutine keeps them alive until the job has
 * finished. Create relies on exclusive folder creation to keep concurrent requests apart, while
 * save holds DOCUMENT_EDIT_LOCK across its write.
 */
#include "server/routes/workspace/script_projects.hpp"

#include <system_error>

#include "http/blocking.hpp"
#include "server/routes/workspace/document_edit.hpp"
#include "server/routes/workspace/io_error.hpp"
#include "server/routes/workspace/media_bindings.hpp"
#include "server/routes/workspace/mod.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::workspace {

namespace storage = utils::storage;

namespace {

constexpr const char* NO_WORKSPACE = "工作目录未配置，请先在设置中选择统一工作目录。";
constexpr int MAX_ID_ATTEMPTS = 1000;

AppError project_not_found(const std::string& id) { return AppError::not_found("剧本项目不存在: " + id); }

// True when the folder was made now; false when anything of that name already exists.
bool create_exclusively(const fs::path& dir) {
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return true;
    // An existing directory gives false with no error set, and file_exists means another kind of
    // entry has the name. Both let the caller try its next candidate. Other errors, such as a
    // missing parent folder, throw, since another name would not help.
    if (!ec || ec == std::errc::file_exists) return false;
    throw fs::filesystem_error("cannot create script project folder", dir, ec);
}

// Removes a project folder; a plain file of that name is not a project and is left alone.
void remove_project_folder(const fs::path& dir) {
    auto st = fs::symlink_status(dir);
    // symlink_status describes the entry itself, so a link to a folder is seen as a link: only the
    // link goes, and the folder it points to keeps its contents.
    if (fs::is_symlink(st)) {
        fs::remove(dir);
    } else if (fs::is_directory(st)) {
        fs::remove_all(dir);
    } else {
        throw fs::filesystem_error("cannot remove script project folder", dir,
                                   std::make_error_code(std::errc::not_a_directory));
    }
}

}  // namespace

// Making the folder is itself the test for a free name, so no gap lies between checking and
// taking. SCRIPT_PROJECTS_DIR must already exist because only one level is created here. With
// "demo" taken at 1700000000000, the next tries are demo-1700000000000, then demo-1700000000000-2.
std::string claim_script_project_id(const fs::path& root, const std::string& base_id) {
    const auto dir = root / SCRIPT_PROJECTS_DIR;
    if (create_exclusively(dir / base_id)) return base_id;
    const std::string stamped = base_id + "-" + std::to_string(now_millis());
    if (create_exclusively(dir / stamped)) return stamped;
    // Runs n from 2 to 999, which with the plain and the stamped name makes 1000 tries before
    // giving up.
    for (int n = 2; n < MAX_ID_ATTEMPTS; ++n) {
        auto candidate = stamped + "-" + std::to_string(n);
        if (create_exclusively(dir / candidate)) return candidate;
    }
    throw IoError(std::errc::file_exists, "no free script project id for " + base_id);
}

asio::awaitable<http::Response> create_script_project(http::Request& req) {
    auto body = req.json<CreateScriptProjectRequest>();
    auto root = co_await workspace_root_from_state(req.state<AppState>());
    if (!root) throw AppError::bad_request(NO_WORKSPACE);
    std::string name(storage::trim_white_space(body.name));
    if (name.empty()) name = "剧本项目";
    auto base_id = sanitize_workspace_id(name);
    // A name can be non-empty and still leave nothing after sanitizing. The id then comes from the
    // clock, while the bundle keeps the name as typed.
    if (base_id.empty()) base_id = "script-project-" + std::to_string(now_millis());
    auto job = [&name, &base_id, dir = *root] {
        fs::create_directories(dir / SCRIPT_PROJECTS_DIR);
        auto bundle = default_script_project_bundle(claim_script_project_id(dir, base_id), name);
        save_script_project_bundle(dir, bundle);
        return bundle;
    };
    auto bundle = co_await http::blocking(std::move(job));
    co_return http::json_response(WorkspaceScriptProjectResponse{true, std::move(bundle)});
}

asio::awaitable<http::Response> get_script_project(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto root = co_await workspace_root_from_state(req.state<AppState>());
    if (!root) throw AppError::not_found("工作目录未配置");
    auto job = [&id, dir = *root] { return load_script_project_bundle(dir, id); };
    auto bundle = co_await http::blocking(std::move(job));
    // An empty result from the load means there is no such project, and becomes a not-found
    // answer.
    if (!bundle) throw project_not_found(id);
    co_return http::json_response(WorkspaceScriptProjectResponse{true, std::move(*bundle)});
}

asio::awaitable<http::Response> save_script_project(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto bundle = req.json<WorkspaceScriptProjectBundle>();
    std::string reply;
    {
        // Taken before the root is read and held until the write is done, so other holders of this
        // lock cannot interleave. The body is parsed earlier, so a malformed request never waits
        // here.
        auto guard = co_await document_edit::DOCUMENT_EDIT_LOCK.lock();
        auto root = co_await workspace_root_from_state(req.state<AppState>());
        if (!root) throw AppError::bad_request(NO_WORKSPACE);
        std::string meta_id(storage::trim_white_space(bundle.meta.id));
        // A bundle without an id adopts the one from the path. Otherwise the trimmed id must equal
        // the path id exactly: " p1 " sent to p1 is accepted and stored as "p1", while "p2" is
        // refused before anything is written.
        if (meta_id.empty()) {
            bundle.meta.id = id;
        } else if (meta_id != id) {
            throw AppError::bad_request("请求路径和剧本项目 ID 不一致。");
        } else {
            bundle.meta.id = meta_id;  // as the writer stores it
        }
        bundle.meta.updated_at = now_millis();
        auto job = [&bundle, dir = *root] {
            save_script_project_bundle(dir, bundle);
            // The reply is built inside the job, so turning a large bundle into text is not done
            // in the coroutine. The bundle is moved from here, so this must follow the save.
            return json::write(WorkspaceScriptProjectResponse{true, std::move(bundle)});
        };
        reply = co_await http::blocking(std::move(job));
    }
    co_return http::json_text(std::move(reply));
}

asio::awaitable<http::Response> delete_script_project(http::Request& req) {
    auto id = req.path<std::string>("id");
    auto root = co_await workspace_root_from_state(req.state<AppState>());
    if (!root) throw AppError::bad_request(NO_WORKSPACE);
    auto job = [&id, dir = *root] {
        WorkspaceDeleteScriptProjectResponse out;
        std::error_code ec;
        // The segment test comes first, so no path is built from an id that fails it.
        // symlink_status lets a dangling link count as existing and be removed, and a status error
        // reads as not found.
        if (!is_single_path_segment(id) || !fs::exists(fs::symlink_status(script_project_dir(dir, id), ec))) {
            throw project_not_found(id);
        }
        // The folder goes first: a project whose removal failed keeps its bindings.
        remove_project_folder(script_project_dir(dir, id));
        // Both sides are trimmed, so a binding stored with stray spaces around the project id
        // still matches.
        const auto target = storage::trim_white_space(id);
        for (const auto& binding : load_media_bindings(dir)) {
            if (storage::trim_white_space(binding.script_project_id) != target) continue;
            // Only bindings whose deletion returned true are reported to the client.
            if (delete_media_binding(dir, binding.media_project_id)) {
                out.removed_media_project_ids.push_back(binding.media_project_id);
            }
        }
        return out;
    };
    auto out = co_await http::blocking(std::move(job));
    co_return http::json_response(out);
}

}  // namespace velmor::server::routes::workspace
