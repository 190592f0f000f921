// Plan-run cleanup: a background task of the desktop backend that removes the folders of
// finished plan runs untouched for seven days. One pass when it starts, then one every seven
// days; `.cleanup-state.json` in the plans folder keeps passes seven days apart across restarts.
//
// The pass functions block (the task runs them on the blocking pool) and take no lock, not even
// the plan-run update lock. ensure_plan_run_cleanup_running (declared in route_tables.hpp) is
// safe to call from any thread; only its first call starts the task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/state.hpp"

namespace velmor::server::routes::agent {

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds PLAN_RUN_RETENTION{604800};

struct PlanRunCleanupState {
    std::string last_cleanup_at;
};

struct PlanRunCleanupStats {
    std::uint64_t scanned = 0;
    std::uint64_t removed = 0;
    std::uint64_t kept_active = 0;
    std::uint64_t kept_recent = 0;
    std::uint64_t failed = 0;
    bool operator==(const PlanRunCleanupStats&) const = default;
};

// An RFC 3339 date-time with any offset ("Z" included); none when the text is not one.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

fs::path cleanup_state_path(const fs::path& root);
void write_cleanup_state(const fs::path& root, SystemTime pass_time);
bool cleanup_is_due(const fs::path& root, SystemTime pass_time);
// Modification time of a path (not following a final link), or none.
std::optional<SystemTime> metadata_timestamp(const fs::path& path);
// run.json's time, else README.md's, else the folder's own.
std::optional<SystemTime> fallback_plan_timestamp(const fs::path& run_dir);
// The sweep; throws std::system_error when the plans folder cannot be listed.
PlanRunCleanupStats cleanup_expired_plan_runs(const fs::path& root, SystemTime pass_time);
// None when there is no plans folder or no pass is due; otherwise sweeps and records the pass.
std::optional<PlanRunCleanupStats> cleanup_expired_plan_runs_if_due(const fs::path& root, SystemTime pass_time);

// One pass for the configured workspace, with its log line.
boost::asio::awaitable<void> cleanup_once_for_state(AppState state);

}  // namespace velmor::server::routes::agent

namespace velmor::json {
template <>
inline constexpr auto form<server::routes::agent::PlanRunCleanupState> = json::record(
    json::field("last_cleanup_at", &server::routes::agent::PlanRunCleanupState::last_cleanup_at).or_default());
}  // namespace velmor::json
