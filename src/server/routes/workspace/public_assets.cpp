/*
 * Keeps the public asset collection in one JSON file under the workspace root and serves the
 * routes that read and replace it. Reading is lenient and falls back to an empty collection, while
 * saving first tests the stored file and copies it aside if it does not load. Both routes run the
 * file work on the blocking pool.
 */
#include "server/routes/workspace/public_assets.hpp"

#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "server/logger.hpp"
#include "server/routes/workspace/route_support.hpp"
#include "server/utils/error.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::workspace {

namespace storage = utils::storage;

fs::path public_assets_path(const fs::path& root) { return root / PUBLIC_ASSETS_FILE; }

// A missing file and a damaged one both give an empty collection, so a caller cannot tell them
// apart; the catch-all keeps exceptions from ending the program through `noexcept`.
WorkspaceAssetCollection load_public_assets(const fs::path& root) noexcept {
    try {
        return storage::load_json<WorkspaceAssetCollection>(public_assets_path(root)).value_or(WorkspaceAssetCollection{});
    } catch (...) {
        return {};
    }
}

void keep_damaged_file(const fs::path& path, bool usable) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st) || usable) return;
    std::string bytes;
    try {
        bytes = storage::read_text_file(path);
    } catch (const std::system_error& e) {
        // Nothing can be copied from a file we cannot read; the save still must not hide it.
        SPDLOG_WARN("{}", logger::with_fields("[Workspace] replacing an unreadable file",
                                              {{"path", path.string()}, {"error", e.what()}}));
        return;
    }
    auto copy = path;
    copy += ".damaged-" + std::to_string(support::now_millis());
    // If this copy cannot be written, the exception also stops the calling save, and the damaged
    // file stays in place.
    storage::save_text_atomic(copy, bytes);
    SPDLOG_WARN("{}", logger::with_fields("[Workspace] kept a damaged file before replacing it",
                                          {{"path", path.string()}, {"copy", copy.string()}}));
}

void save_public_assets(const fs::path& root, const WorkspaceAssetCollection& collection) {
    fs::create_directories(root);
    const auto path = public_assets_path(root);
    // Has to run before the write below, which replaces the old bytes.
    keep_damaged_file(path, storage::load_json<WorkspaceAssetCollection>(path).has_value());
    storage::save_json_atomic(path, collection);
}

asio::awaitable<http::Response> get_public_assets(http::Request& req) {
    auto root = co_await support::request_workspace_root(req);
    // Without a workspace a read answers with an empty collection, whereas the save route refuses,
    // since it would have nowhere to put the data.
    if (!root) co_return http::json_response(WorkspaceAssetCollection{});
    auto job = [dir = *root] { return load_public_assets(dir); };
    auto collection = co_await http::blocking(std::move(job));
    co_return http::json_response(collection);
}

asio::awaitable<http::Response> save_public_assets_route(http::Request& req) {
    auto collection = req.json<WorkspaceAssetCollection>();
    auto root = co_await support::request_workspace_root(req);
    if (!root) throw AppError::bad_request(support::NO_WORKSPACE_DIR);
    auto job = [&collection, dir = *root] { save_public_assets(dir, collection); };
    co_await http::blocking(std::move(job));
    co_return support::success();
}

}  // namespace velmor::server::routes::workspace
