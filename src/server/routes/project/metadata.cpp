/*
 * Hands out one asynchronous lock per folder path from a table of weak pointers, so a lock lives
 * as long as a guard or a waiter holds it.
 */
#include "server/routes/project/metadata.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace velmor::server::routes::project {

namespace {

struct LockTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<MetadataLock>> entries;
};

LockTable& table() {
    static LockTable t;
    return t;
}

std::shared_ptr<MetadataLock> lock_for(const std::filesystem::path& folder) {
    auto& t = table();
    std::lock_guard hold(t.mutex);
    // Drops entries whose lock nobody holds any more, so the table does not grow with each path
    // used.
    std::erase_if(t.entries, [](const auto& e) { return e.second.expired(); });
    auto& entry = t.entries[folder.native()];
    auto lock = entry.lock();
    if (!lock) {
        lock = std::make_shared<MetadataLock>();
        entry = lock;
    }
    return lock;
}

}  // namespace

boost::asio::awaitable<ProjectMetadataGuard> lock_project_metadata(const std::filesystem::path& folder) {
    auto lock = lock_for(folder);
    // The wait starts after lock_for has released the table mutex.
    auto guard = co_await lock->lock();
    co_return ProjectMetadataGuard(std::move(lock), std::move(guard));
}

std::size_t metadata_lock_table_size() {
    auto& t = table();
    std::lock_guard hold(t.mutex);
    return t.entries.size();
}

}  // namespace velmor::server::routes::project
