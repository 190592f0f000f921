/*
 * Stores the tie between a media project and a script project as one JSON file per media project,
 * and serves the routes that save and delete it. The handlers check the request and resolve the
 * workspace root, then pass the file work to the blocking pool. Saving and deleting both trim the
 * id and build the file name through the same function, so they meet at the same file. No index is
 * kept: loading lists the folder anew each time.
 */
#include "server/routes/workspace/media_bindings.hpp"

#include <algorithm>

#include "http/blocking.hpp"
#include "server/routes/workspace/io_error.hpp"
#include "server/routes/workspace/route_support.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::workspace {

namespace storage = utils::storage;

namespace {

constexpr const char* BINDINGS_DIR = "media-bindings";

// A backslash counts as a separator on every platform, so an id is not accepted on one system and
// read as a path on another.
bool has_separator(std::string_view id) { return id.find_first_of("/\\") != std::string_view::npos; }

// An id that may become a file name under `media-bindings`.
bool usable_media_project_id(std::string_view id) { return !has_separator(id) && !has_control_character(id); }

// A script project id that can name a folder: one plain segment.
bool plain_segment(std::string_view id) {
    // "." and ".." are refused here because the id is used bare as a folder name:
    // `script-projects/..` would exist and pass the check. A media project id gets ".json"
    // appended, which turns ".." into the plain file name "...json".
    return !id.empty() && id != "." && id != ".." && !has_separator(id) && !has_control_character(id);
}

void check_path_media_project_id(std::string_view id) {
    if (!usable_media_project_id(id)) throw AppError::bad_request("媒体项目 ID 无效。");
}

}  // namespace

// The ending is appended as text, not set with `replace_extension`, which would cut an id at its
// last dot: "a.b" gives "a.b.json", not "a.json".
fs::path media_binding_path(const fs::path& root, std::string_view media_project_id) {
    return root / BINDINGS_DIR / (std::string(media_project_id) + ".json");
}

std::vector<WorkspaceMediaBinding> load_media_bindings(const fs::path& root) {
    const auto dir = root / BINDINGS_DIR;
    std::error_code ec;
    // The first save creates the folder, so a missing one means that nothing is bound yet.
    if (!fs::exists(fs::status(dir, ec)) || ec) return {};
    std::vector<WorkspaceMediaBinding> bindings;
    fs::directory_iterator it(dir, ec);
    if (ec) throw fs::filesystem_error("cannot list media bindings", dir, ec);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        if (auto binding = storage::load_json<WorkspaceMediaBinding>(path)) bindings.push_back(std::move(*binding));
    }
    // A failing `increment` sets `ec` and turns the iterator into the end iterator, so the loop
    // stops as if finished; without this test a partial list would be returned as the whole.
    if (ec) throw fs::filesystem_error("cannot list media bindings", dir, ec);
    // Directory order is unspecified; sorting gives the same order on each call.
    std::stable_sort(bindings.begin(), bindings.end(),
                     [](const auto& a, const auto& b) { return a.media_project_id < b.media_project_id; });
    return bindings;
}

void upsert_media_binding(const fs::path& root, const WorkspaceMediaBinding& binding) {
    auto id = std::string(storage::trim_white_space(binding.media_project_id));
    if (id.empty()) throw IoError(INVALID_INPUT, "media project id is required");
    if (!usable_media_project_id(id)) throw IoError(INVALID_INPUT, "media project id is invalid");
    fs::create_directories(root / BINDINGS_DIR);
    WorkspaceMediaBinding stored = binding;
    // Set on a copy, as the caller's binding is const; whatever time the caller sent is replaced.
    stored.updated_at = support::now_millis();
    storage::save_json_atomic(media_binding_path(root, id), stored);
}

bool delete_media_binding(const fs::path& root, std::string_view media_project_id) {
    // Trimmed as the save trims it, so the file a save wrote is the one a delete finds.
    auto id = storage::trim_white_space(media_project_id);
    if (id.empty() || !usable_media_project_id(id)) return false;
    const auto path = media_binding_path(root, id);
    std::error_code ec;
    // `symlink_status` does not follow links, so a link whose target is gone still counts as
    // present and can be removed.
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    // `remove` also gives false when the file vanished after the check above; only a set `ec` is a
    // failure.
    if (!fs::remove(path, ec) && ec) throw fs::filesystem_error("cannot remove media binding", path, ec);
    return true;
}

asio::awaitable<http::Response> save_media_binding(http::Request& req) {
    auto media_project_id = req.path<std::string>("media_project_id");
    auto binding = req.json<WorkspaceMediaBinding>();
    auto root = co_await support::request_workspace_root(req);
    if (!root) throw AppError::bad_request(support::NO_WORKSPACE_DIR);

    auto script_project_id = std::string(storage::trim_white_space(binding.script_project_id));
    if (script_project_id.empty()) throw AppError::bad_request("剧本项目 ID 不能为空。");
    bool script_exists = false;
    // An id that is not one plain segment leaves `script_exists` false and gets the same refusal
    // as an unknown project, without a look at the disk.
    if (plain_segment(script_project_id)) {
        auto check = [dir = *root / "script-projects" / script_project_id] {
            std::error_code ec;
            return fs::exists(fs::symlink_status(dir, ec));
        };
        script_exists = co_await http::blocking(std::move(check));
    }
    if (!script_exists) throw AppError::bad_request("关联的剧本项目不存在。");
    check_path_media_project_id(media_project_id);

    // The id in the path decides which file is written; one in the body is overwritten.
    binding.media_project_id = media_project_id;
    auto job = [&binding, dir = *root] { upsert_media_binding(dir, binding); };
    co_await http::blocking(std::move(job));
    co_return support::success();
}

asio::awaitable<http::Response> delete_media_binding_route(http::Request& req) {
    auto media_project_id = req.path<std::string>("media_project_id");
    check_path_media_project_id(media_project_id);
    auto root = co_await support::request_workspace_root(req);
    if (!root) co_return support::success();
    auto job = [&media_project_id, dir = *root] { return delete_media_binding(dir, media_project_id); };
    // The result is dropped on purpose of the reply: deleting a binding that does not exist
    // succeeds like any other delete.
    co_await http::blocking(std::move(job));
    co_return support::success();
}

}  // namespace velmor::server::routes::workspace
