// The project metadata lock: one process-wide asynchronous lock per folder path, taken by every
// writer of a project's meta.json and storyboard files around its read-change-write sequence.
//
// Paths are compared exactly as given, so every caller builds them the same way (projects
// folder joined with the project id). Waiters are served in arrival order; the lock is not
// re-entrant. Safe from any thread; a guard may be released on another thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/async_lock.hpp"

namespace velmor::server::routes::project {

struct MetadataLockTag {};
using MetadataLock = AsyncMutex<MetadataLockTag>;

// Owns the lock of one path until it is destroyed.
class ProjectMetadataGuard {
public:
    ProjectMetadataGuard(std::shared_ptr<MetadataLock> lock, MetadataLock::Guard guard)
        : lock_(std::move(lock)), guard_(std::move(guard)) {}
    ProjectMetadataGuard(ProjectMetadataGuard&&) = default;
    // Releases early.
    void release() { guard_.reset(); lock_.reset(); }

private:
    // Declared first so that it outlives the guard that refers to it.
    std::shared_ptr<MetadataLock> lock_;
    std::optional<MetadataLock::Guard> guard_;
};

boost::asio::awaitable<ProjectMetadataGuard> lock_project_metadata(const std::filesystem::path& folder);

// Number of entries in the lock table (live or not yet cleaned up); for tests.
std::size_t metadata_lock_table_size();

}  // namespace velmor::server::routes::project
