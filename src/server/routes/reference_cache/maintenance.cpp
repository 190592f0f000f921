/*
 * Decides which cached references can go and deletes them, either on request or automatically. A
 * clean-up selects candidates, searches the JSON trees for hashes still in use, selects again with
 * that knowledge, and checks each file once more under the mutation lock before removing it.
 * Automatic runs come a minute after start-up and whenever an import leaves the cache over
 * capacity; a shared flag keeps them from overlapping.
 */
#include "server/routes/reference_cache/maintenance.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "http/timing.hpp"
#include "server/routes/file/paths.hpp"
#include "server/routes/route_tables.hpp"

namespace velmor::server::routes::reference_cache {

namespace {

std::atomic<bool> MAINTENANCE_STARTED{false};

// Reads the entry itself, not a link's target, and leaves the full stat in st for the caller.
// Nothing means the entry could not be examined, for example because it is gone.
std::optional<SystemTime> lstat_mtime(const fs::path& p, struct stat& st) {
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// Clears leftovers of imports that never finished. A missing folder or a listing error just ends
// the loop.
void purge_stale_temp_files(const fs::path& cache_dir, SystemTime now) {
    std::error_code ec;
    for (fs::directory_iterator it(cache_dir / ".tmp", ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        auto modified = lstat_mtime(it->path(), st);
        // A time in the future gives no usable age, so such a file stays.
        if (!modified || *modified > now) continue;
        // Files younger than 24 hours may belong to a running import. The age is cut to whole
        // seconds: 86399.9 s counts as 86399 and stays, exactly 86400 s goes.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count() < 86400) continue;
        std::error_code rm;
        // symlink_status does not follow links, so a link to a directory is removed as a link
        // while real directories are left.
        if (!fs::is_directory(it->symlink_status(rm))) fs::remove(it->path(), rm);
    }
}

ReferenceCacheCleanupReport run_cleanup_blocking(const CachePaths& paths, bool manual, SystemTime started_at,
                                                 SystemTime now) {
    ReferenceCacheCleanupReport report;
    const auto entries = list_cache_entries(paths.cache_dir);
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.size;

    const auto imported = session_hashes();
    // A first pass that knows only this session's imports; when it selects nothing, the costly
    // scan of the JSON trees is skipped.
    auto selected = select_removals(entries, imported, manual, started_at, now);
    if (!selected.empty()) {
        std::unordered_set<std::string> known, found;
        for (const auto& e : entries) known.insert(e.hash);
        scan_json_tree(paths.projects_dir, {}, known, found);
        scan_json_tree(paths.output_dir / "playground", {}, known, found);
        if (paths.workspace_root) scan_json_tree(*paths.workspace_root, {paths.output_dir, paths.projects_dir}, known, found);
        // An import of this session may not have been saved in any project yet, so it counts as
        // referenced without being found in a file.
        found.insert(imported.begin(), imported.end());
        selected = select_removals(entries, found, manual, started_at, now);

        // Taken only after the scans, so the lock is not held while whole directory trees are
        // read.
        std::lock_guard lock(CACHE_MUTATION_LOCK);
        for (const auto& e : selected) {
            // Re-checked under the lock: an import may have touched the entry since the selection.
            if (is_session_hash(e.hash)) continue;
            struct stat st {};
            auto modified = lstat_mtime(e.path, st);
            // Spares files modified since the session began, and passes over those that have
            // vanished since the listing.
            if (!modified || *modified >= started_at) continue;
            std::error_code ec;
            fs::remove(e.path, ec);
            if (ec) {
                SPDLOG_WARN("[ReferenceCache] failed to delete {}: {}", file::quoted(e.path), ec.message());
                // A failed deletion is not counted, so the entry stays among the kept files.
                continue;
            }
            ++report.deleted_files;
            report.freed_bytes += e.size;
            fs::remove(e.path.parent_path(), ec);  // only when the shard is now empty
        }
    }

    // Thumbnails go only in a manual run, without a reference check. Just regular files directly
    // in the folder are touched, and those that cannot be deleted are left out of the counts.
    if (manual) {
        std::error_code ec;
        for (fs::directory_iterator it(paths.thumbnail_dir, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            std::error_code rm;
            if (fs::remove(it->path(), rm)) {
                ++report.thumbnail_files_deleted;
                report.thumbnail_bytes_freed += static_cast<std::uint64_t>(st.st_size);
            }
        }
    }
    // Derived by subtraction, so entries skipped under the lock count as kept: 10 listed and 3
    // deleted gives 7.
    report.kept_files = entries.size() - report.deleted_files;
    report.kept_bytes = total - report.freed_bytes;
    return report;
}

boost::asio::awaitable<void> run_automatic_cleanup(AppState state) {
    // exchange tests and sets in one step, so of two simultaneous calls only one goes on and the
    // other returns at once.
    if (AUTO_CLEANUP_RUNNING.exchange(true)) co_return;
    auto paths = co_await read_cache_paths(state);
    std::optional<ReferenceCacheCleanupReport> report;
    std::string error;
    auto job = [&] {
        // Exceptions are turned into text inside the job, so the flag below is still cleared after
        // a failed clean-up and report stays empty to signal it.
        try {
            purge_stale_temp_files(paths.cache_dir, std::chrono::system_clock::now());
            report = run_cleanup_blocking(paths, false, session_started_at(), std::chrono::system_clock::now());
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    co_await http::blocking(std::move(job));
    AUTO_CLEANUP_RUNNING = false;
    if (!report) {
        SPDLOG_WARN("[ReferenceCache] automatic cleanup skipped: {}", error);
    } else if (report->deleted_files > 0) {
        SPDLOG_INFO("[ReferenceCache] removed {} files ({} bytes), kept {} files", report->deleted_files,
                    report->freed_bytes, report->kept_files);
    }
}

boost::asio::awaitable<void> schedule_cleanup_if_over_capacity(AppState state) {
    auto paths = co_await read_cache_paths(state);
    auto job = [dir = paths.cache_dir] {
        try {
            std::uint64_t total = 0;
            for (const auto& e : list_cache_entries(dir)) total += e.size;
            // Strictly greater: a cache filled exactly to capacity does not start a clean-up.
            return total > CACHE_CAPACITY_BYTES;
        } catch (const std::exception&) {
            // A cache that cannot be listed counts as within capacity, so nothing is deleted on
            // incomplete knowledge.
            return false;
        }
    };
    if (co_await http::blocking(std::move(job))) co_await run_automatic_cleanup(std::move(state));
}

void ensure_reference_cache_maintenance_running(AppState state, boost::asio::any_io_executor executor) {
    (void)session_started_at();
    // Later calls return here, so the delayed task is spawned once per process.
    if (MAINTENANCE_STARTED.exchange(true)) return;
    // The state is a parameter, not a capture, because the coroutine's frame owns its parameters
    // while captures would die with the lambda object.
    auto task = [](AppState s) -> boost::asio::awaitable<void> {
        co_await http::timing::sleep_for(std::chrono::seconds(60));
        co_await run_automatic_cleanup(std::move(s));
    };
    boost::asio::co_spawn(executor, task(std::move(state)), boost::asio::detached);
}

}  // namespace velmor::server::routes::reference_cache
