// Project routes: list, create, open, save and delete media projects, and load and save their
// single storyboard (also through the older per-episode paths), with the statistics in
// meta.json, the storyboard index and the lab card workflow files kept in line.
//
// Handlers do their file work on the blocking pool, hold the configuration's read lock only
// while folders are computed, and order writers of one project through lock_project_metadata.
// The helpers below are shared with the project import and export bundles. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/router.hpp"
#include "json/json.hpp"
#include "server/models.hpp"
#include "server/state.hpp"

namespace velmor::server::routes::project {

namespace fs = std::filesystem;

http::Router project_routes();

struct SuccessResponse {
    bool success = true;
};

// Letters, digits, blank, "_", "-" and non-ASCII stay; other ASCII becomes "_"; then trimmed.
std::string project_directory_name(std::string_view name);

struct EpisodeStats {
    std::int32_t shots = 0;
    std::int32_t img_done = 0;
    std::int32_t vid_done = 0;
    std::vector<std::string> previews;  // at most six
};
EpisodeStats summarize_episode_stats(const models::Episode& episode);
// Blocking.
models::ProjectStats compute_project_stats(const fs::path& project_dir);
std::size_t count_episode_files(const fs::path& folder);

// The storyboard-index.json document (keys sorted when written).
boost::json::value build_storyboard_index(std::string_view project_id, const models::Episode& episode);
// Both storyboard files, the index and the Dreamina sidecar. The caller holds the project's
// metadata lock. `known_good` is a text the files are known to hold soundly (it spares the
// damage check a parse).
boost::asio::awaitable<void> save_storyboard_compat(const AppState& state, std::string_view project_id,
                                                    const models::Episode& episode,
                                                    std::string_view known_good = {});
// The full storyboard save: takes the metadata lock, saves, and updates meta.json by
// difference against the previous storyboard.
boost::asio::awaitable<void> persist_storyboard_and_update_meta(const AppState& state, std::string_view project_id,
                                                                const models::Episode& new_episode,
                                                                std::optional<std::int32_t> asset_count);

// An episode number given in a JSON body: a 32-bit integer or a text holding one; null is none.
struct EpisodeId {
    std::optional<std::int32_t> value;
};
EpisodeId deserialize_episode_id(const boost::json::value& value);

}  // namespace velmor::server::routes::project

namespace velmor {
template <>
inline constexpr auto json::form<server::routes::project::SuccessResponse> =
    json::record(json::field("success", &server::routes::project::SuccessResponse::success));
template <>
inline constexpr auto json::form<server::routes::project::EpisodeId> = json::custom<server::routes::project::EpisodeId>(
    [](const boost::json::value& v) { return server::routes::project::deserialize_episode_id(v); },
    [](const server::routes::project::EpisodeId& id) {
        return id.value ? boost::json::value(*id.value) : boost::json::value(nullptr);
    });
}  // namespace velmor
