// The sidecar of pending Dreamina video tasks, dreamina_pending_tasks.json in a project folder:
// rebuilt from the storyboard on every save, and merged back into the shots' own pending task
// values on every load, so that a task that lost its submit id or correlation key regains it.
//
// Pure functions except load (reads, logs to the server log) and sync (writes or removes the
// file); the file functions block and belong on the blocking pool. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/json.hpp"
#include "server/models.hpp"
#include "server/state.hpp"

namespace velmor::server::routes::project::dreamina_pending_tasks {

namespace fs = std::filesystem;

inline constexpr std::string_view SIDECAR_FILE = "dreamina_pending_tasks.json";
inline constexpr std::string_view PENDING_TASK_KEY = "dreamina_pending_video_task";

struct DreaminaPendingTasksSidecar {
    std::int32_t version = 1;
    std::int64_t updated_at = 0;
    boost::json::object tasks_by_shot_id;
};

// Blocking; logs unreadable or unparsable files to the server log and gives none.
std::optional<DreaminaPendingTasksSidecar> load_dreamina_pending_tasks_sidecar(const AppState& state,
                                                                               const fs::path& project_dir);
DreaminaPendingTasksSidecar collect_dreamina_pending_tasks_sidecar(const models::Episode& episode);
// Blocking; an error text on failure.
std::optional<std::string> sync_dreamina_pending_tasks_sidecar(const fs::path& project_dir,
                                                               std::string_view project_id,
                                                               const models::Episode& episode);
void apply_dreamina_pending_tasks_sidecar(models::Episode& episode, const DreaminaPendingTasksSidecar& sidecar);

std::optional<std::pair<std::string, boost::json::object>> normalize_dreamina_pending_task_sidecar_value(
    const boost::json::value& value, std::optional<std::string_view> shot_id);
std::optional<boost::json::object> merge_matching_task(const boost::json::value& task,
                                                       const std::vector<boost::json::object>& candidates,
                                                       std::string_view shot_id);
std::optional<std::string> read_shot_id(const models::Shot& shot);
std::optional<std::string> read_trimmed_pending_task_string(const boost::json::object& o,
                                                            std::initializer_list<std::string_view> keys);
std::optional<std::int64_t> read_pending_task_i64(const boost::json::object& o, std::string_view key,
                                                  std::string_view other);

}  // namespace velmor::server::routes::project::dreamina_pending_tasks

namespace velmor {
template <>
inline constexpr auto json::form<server::routes::project::dreamina_pending_tasks::DreaminaPendingTasksSidecar> = [] {
    using T = server::routes::project::dreamina_pending_tasks::DreaminaPendingTasksSidecar;
    return json::record(json::field("version", &T::version), json::field("updatedAt", &T::updated_at),
                        json::field("tasksByShotId", &T::tasks_by_shot_id).or_default())
        .name("DreaminaPendingTasksSidecar");
}();
}  // namespace velmor
