// The reference cache store: private copies of imported reference images, videos and sounds,
// kept under the application output folder in ".reference-cache/<2-hex shard>/<sha256>.<ext>".
// The folder listing is the index and a file's modification time its last use; an import is
// written to ".tmp/<uuid>.part" while it is hashed and renamed into place at commit, so the same
// bytes are stored once. Also here: the listing, the JSON reference scan and the removal rules
// that the maintenance (maintenance.hpp) applies.
//
// Thread safety: CACHE_MUTATION_LOCK serialises commits with clean-up deletions; it is a plain
// mutex taken only on blocking-pool threads. The session set has its own mutex. Listing,
// scanning and summaries block and belong on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/state.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::reference_cache {

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

struct CachePaths {
    fs::path cache_dir;
    fs::path thumbnail_dir;
    fs::path output_dir;
    fs::path projects_dir;
    std::optional<fs::path> workspace_root;

    static CachePaths from_output(const fs::path& output_dir, const fs::path& projects_dir,
                                  std::optional<fs::path> workspace_root, const fs::path& thumbnail_dir);
};

// Resolved anew for every request under the configuration's read lock; creates nothing.
boost::asio::awaitable<CachePaths> read_cache_paths(const AppState& state);

// The extension to store under (by name, then by content type), or AppError 400.
std::string cache_extension_for(std::string_view name, const std::optional<std::string>& content_type);

AppError cache_write_error(const std::error_code& ec);

struct ImportedReference {
    bool success = true;
    std::string url;
    std::string filename;
    std::string subfolder;
    std::string sha256;
    std::uint64_t size = 0;
    bool deduplicated = false;
};

// Removes its file when dropped while it still holds one.
class TempFileGuard {
public:
    explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
    TempFileGuard(TempFileGuard&& o) noexcept : path_(std::exchange(o.path_, std::nullopt)) {}
    TempFileGuard& operator=(TempFileGuard&&) = delete;
    ~TempFileGuard();
    const std::optional<fs::path>& path() const { return path_; }
    void release() { path_.reset(); }

private:
    std::optional<fs::path> path_;
};

class PendingCacheFile {
public:
    // Blocking (creates ".tmp" and the part file); throws AppError from cache_write_error.
    static PendingCacheFile create(const fs::path& cache_dir);
    // Hashes, counts and writes; throws AppError from cache_write_error.
    void write_chunk(std::string_view chunk);
    // Moves the part file into its shard (or refreshes the existing entry of that name and size).
    // Blocking; throws AppError.
    ImportedReference commit(const fs::path& cache_dir, const std::string& extension) &&;

    PendingCacheFile(PendingCacheFile&&) noexcept;
    ~PendingCacheFile();

private:
    PendingCacheFile(fs::path path, int fd);
    TempFileGuard guard_;
    int fd_ = -1;
    void* sha_ = nullptr;  // EVP_MD_CTX
    std::uint64_t size_ = 0;
};

struct CacheEntry {
    fs::path path;
    std::string hash;
    SystemTime modified;
    std::uint64_t size = 0;
};

// Throws std::system_error when the cache or a shard cannot be listed (vanished entries skipped).
std::vector<CacheEntry> list_cache_entries(const fs::path& cache_dir);

struct FlatSummary {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
FlatSummary summarize_flat_dir(const fs::path& dir);

// Adds to `found` every hash of `known` that occurs in the text of a .json file below `root`.
// Throws std::system_error when the tree or a file cannot be read.
void scan_json_tree(const fs::path& root, const std::vector<fs::path>& excluded,
                    const std::unordered_set<std::string>& known, std::unordered_set<std::string>& found);

std::vector<CacheEntry> select_manual_removals(const std::vector<CacheEntry>& entries,
                                               const std::unordered_set<std::string>& protected_hashes,
                                               SystemTime started_at);
std::vector<CacheEntry> select_automatic_removals(const std::vector<CacheEntry>& entries,
                                                  const std::unordered_set<std::string>& protected_hashes,
                                                  SystemTime started_at, SystemTime now);
std::vector<CacheEntry> select_removals(const std::vector<CacheEntry>& entries,
                                        const std::unordered_set<std::string>& protected_hashes, bool manual,
                                        SystemTime started_at, SystemTime now);

inline constexpr std::uint64_t CACHE_CAPACITY_BYTES = 5368709120ull;

// Serialises commits with clean-up deletions (blocking threads only).
inline std::mutex CACHE_MUTATION_LOCK;

// Hashes committed by this process: never removed while it runs.
void remember_session_hash(const std::string& hash);
bool is_session_hash(const std::string& hash);
std::unordered_set<std::string> session_hashes();

// Fixed at its first call (the router assembly's start).
SystemTime session_started_at();

}  // namespace velmor::server::routes::reference_cache

namespace velmor {
template <> inline constexpr auto json::form<server::routes::reference_cache::ImportedReference> = json::record(
    json::field("success", &server::routes::reference_cache::ImportedReference::success),
    json::field("url", &server::routes::reference_cache::ImportedReference::url),
    json::field("filename", &server::routes::reference_cache::ImportedReference::filename),
    json::field("subfolder", &server::routes::reference_cache::ImportedReference::subfolder),
    json::field("sha256", &server::routes::reference_cache::ImportedReference::sha256),
    json::field("size", &server::routes::reference_cache::ImportedReference::size),
    json::field("deduplicated", &server::routes::reference_cache::ImportedReference::deduplicated));
}  // namespace velmor
