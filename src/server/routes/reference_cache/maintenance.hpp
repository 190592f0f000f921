// Reference cache maintenance: the clean-up run (entries that no project, playground or workspace
// JSON file mentions, chosen by the manual or the automatic rule), one automatic clean-up a
// minute after start, and one after any import that leaves the cache above 5 GiB. At most one
// automatic clean-up runs at a time; deletions hold CACHE_MUTATION_LOCK so they never interleave
// with a commit. The run and the purge block (blocking pool only).
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/routes/reference_cache/store.hpp"
#include "server/state.hpp"

namespace velmor::server::routes::reference_cache {

struct ReferenceCacheCleanupReport {
    bool success = true;
    std::uint64_t deleted_files = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t kept_files = 0;
    std::uint64_t kept_bytes = 0;
    std::uint64_t thumbnail_files_deleted = 0;
    std::uint64_t thumbnail_bytes_freed = 0;
};

inline std::atomic<bool> AUTO_CLEANUP_RUNNING{false};

// Throws std::system_error when the cache cannot be listed or a scanned tree cannot be read; it
// has then deleted nothing.
ReferenceCacheCleanupReport run_cleanup_blocking(const CachePaths& paths, bool manual, SystemTime started_at,
                                                 SystemTime now);

// Deletes ".tmp" files at least a day old; never fails.
void purge_stale_temp_files(const fs::path& cache_dir, SystemTime now);

boost::asio::awaitable<void> run_automatic_cleanup(AppState state);
boost::asio::awaitable<void> schedule_cleanup_if_over_capacity(AppState state);

}  // namespace velmor::server::routes::reference_cache

namespace velmor {
template <> inline constexpr auto json::form<server::routes::reference_cache::ReferenceCacheCleanupReport> =
    json::record(
        json::field("success", &server::routes::reference_cache::ReferenceCacheCleanupReport::success),
        json::field("deleted_files", &server::routes::reference_cache::ReferenceCacheCleanupReport::deleted_files),
        json::field("freed_bytes", &server::routes::reference_cache::ReferenceCacheCleanupReport::freed_bytes),
        json::field("kept_files", &server::routes::reference_cache::ReferenceCacheCleanupReport::kept_files),
        json::field("kept_bytes", &server::routes::reference_cache::ReferenceCacheCleanupReport::kept_bytes),
        json::field("thumbnail_files_deleted",
                    &server::routes::reference_cache::ReferenceCacheCleanupReport::thumbnail_files_deleted),
        json::field("thumbnail_bytes_freed",
                    &server::routes::reference_cache::ReferenceCacheCleanupReport::thumbnail_bytes_freed));
}  // namespace velmor
