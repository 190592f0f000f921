// The public asset collection: the characters, scenes, props and audio that every project of
// the workspace can draw on, kept in `public-assets.json` directly under the workspace root.
// The same record is the content of a script project's `assets.json`.
//
// The loader never fails (a missing or unusable file reads as the empty collection); the saver
// replaces the file whole through the atomic writer and, when the file it replaces exists but
// is unusable, first keeps that file's bytes beside it. Both block (run them on the blocking
// pool) and take no lock; they are safe to call from any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "http/router.hpp"
#include "json/json.hpp"
#include "server/models/asset.hpp"

namespace velmor::server::routes::workspace {

namespace fs = std::filesystem;

struct WorkspaceAssetCollection {
    std::vector<models::Asset> character;
    std::vector<models::Asset> scene;
    std::vector<models::Asset> prop;
    std::vector<models::Asset> audio;
};

inline constexpr const char* PUBLIC_ASSETS_FILE = "public-assets.json";

fs::path public_assets_path(const fs::path& root);

WorkspaceAssetCollection load_public_assets(const fs::path& root) noexcept;

// Creates the root when missing, then replaces `public-assets.json`. Throws std::system_error
// (or IoError) with the failing step's error.
void save_public_assets(const fs::path& root, const WorkspaceAssetCollection& collection);

// Keeps the bytes of `path` beside it as "<name>.damaged-<ms>" when the file exists but does not
// read as a usable file (`usable` false), and logs it. Used before a save replaces a file that
// the forgiving loaders would have treated as absent. Throws when the copy cannot be made, so
// the caller does not overwrite what it could not keep.
void keep_damaged_file(const fs::path& path, bool usable);

// GET and POST /velmor/workspace/public_assets.
asio::awaitable<http::Response> get_public_assets(http::Request& req);
asio::awaitable<http::Response> save_public_assets_route(http::Request& req);

}  // namespace velmor::server::routes::workspace

namespace velmor::json {
template <>
inline constexpr auto form<server::routes::workspace::WorkspaceAssetCollection> = json::record(
    json::field("character", &server::routes::workspace::WorkspaceAssetCollection::character).or_default(),
    json::field("scene", &server::routes::workspace::WorkspaceAssetCollection::scene).or_default(),
    json::field("prop", &server::routes::workspace::WorkspaceAssetCollection::prop).or_default(),
    json::field("audio", &server::routes::workspace::WorkspaceAssetCollection::audio).or_default());
}  // namespace velmor::json
