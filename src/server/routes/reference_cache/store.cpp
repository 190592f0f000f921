/*
 * Stores imported media under the SHA-256 of its bytes, lists what is stored, finds which hashes
 * JSON files still mention and picks the entries that may go. An import runs through
 * PendingCacheFile: create opens a part file, write_chunk feeds file and digest together, and
 * commit moves the result to its final name under CACHE_MUTATION_LOCK. For a clean-up,
 * list_cache_entries supplies the entries, scan_json_tree the mentioned hashes, and
 * select_removals the list to delete; nothing here deletes an entry. The session set, which commit
 * fills, is shared by all threads behind its own mutex.
 */
#include "server/routes/reference_cache/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "server/routes/file/paths.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::reference_cache {

namespace {

namespace storage = utils::storage;

// Lower case and without the dot, as cache_extension_for compares them. Aliases such as "jfif" are
// absent because they become "jpg" before the lookup.
constexpr std::array<std::string_view, 32> ALLOWED = {
    "png", "jpg", "jpeg", "webp", "bmp", "gif", "avif", "tif", "tiff", "heic", "heif",
    "mp4", "webm", "mov", "m4v", "avi", "mkv", "mpg", "mpeg", "wmv", "flv", "3gp",
    "ogv", "ts", "mts", "m2ts", "mp3", "wav", "m4a", "aac", "ogg", "flac"};

struct TypeExtension {
    std::string_view type;
    std::string_view extension;
};
// Types must be in lower case here, since the lookup lowers its input first. The extension is
// returned without another check against ALLOWED, so a new row must use one listed there.
constexpr TypeExtension CONTENT_TYPES[] = {
    {"image/png", "png"}, {"image/apng", "png"}, {"image/jpg", "jpg"}, {"image/jpeg", "jpg"},
    {"image/pjpeg", "jpg"}, {"image/webp", "webp"}, {"image/bmp", "bmp"}, {"image/x-ms-bmp", "bmp"},
    {"image/gif", "gif"}, {"image/avif", "avif"}, {"image/tiff", "tiff"}, {"image/heic", "heic"},
    {"image/heif", "heif"}, {"video/mp4", "mp4"}, {"video/webm", "webm"}, {"video/quicktime", "mov"},
    {"video/x-m4v", "m4v"}, {"video/x-msvideo", "avi"}, {"video/x-matroska", "mkv"}, {"video/mpeg", "mpeg"},
    {"video/x-ms-wmv", "wmv"}, {"video/x-flv", "flv"}, {"video/3gpp", "3gp"}, {"video/ogg", "ogv"},
    {"video/mp2t", "ts"}, {"audio/mpeg", "mp3"}, {"audio/mp3", "mp3"}, {"audio/wav", "wav"},
    {"audio/wave", "wav"}, {"audio/x-wav", "wav"}, {"audio/mp4", "m4a"}, {"audio/x-m4a", "m4a"},
    {"audio/aac", "aac"}, {"audio/ogg", "ogg"}, {"audio/flac", "flac"}, {"audio/x-flac", "flac"}};

// Changes A to Z only, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Joins seconds and nanoseconds before the cast, so the result keeps as much precision as the
// system clock's own unit allows.
SystemTime mtime_of(const struct stat& st) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Reads errno at the call, so it must run before any other call that could overwrite it.
std::system_error errno_error(const std::string& what) { return {std::error_code(errno, std::generic_category()), what}; }

std::mutex& session_mutex() {
    static std::mutex m;
    return m;
}
// Callers hold session_mutex for as long as they use the reference.
std::unordered_set<std::string>& session_set() {
    static std::unordered_set<std::string> s;
    return s;
}

// Whole seconds from `then` to `now`; none when `then` lies after `now`.
std::optional<std::int64_t> age_seconds(SystemTime then, SystemTime now) {
    if (then > now) return std::nullopt;
    // The cast drops fractions: 86399.9 seconds count as 86399, which is still short of a day.
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

CachePaths CachePaths::from_output(const fs::path& output_dir, const fs::path& projects_dir,
                                   std::optional<fs::path> workspace_root, const fs::path& thumbnail_dir) {
    // The values follow the field order of CachePaths. The cache lies inside the output directory,
    // which is what lets commit build a URL with type=output.
    return {output_dir / ".reference-cache", thumbnail_dir, output_dir, projects_dir, std::move(workspace_root)};
}

boost::asio::awaitable<CachePaths> read_cache_paths(const AppState& state) {
    auto cfg = co_await state.config->read();
    co_return CachePaths::from_output(storage::get_app_output_dir(*cfg, state.data_dir()),
                                      storage::get_projects_dir(*cfg, state.data_dir()),
                                      storage::get_unified_workspace_root(*cfg),
                                      state.data_dir() / "temp" / "thumb_cache");
}

// The name wins over the content type. " Photo.JFIF " is trimmed, lowered to "jfif" and stored as
// "jpg"; "clip.xyz" with "Video/MP4" is not in ALLOWED, so the type decides and gives "mp4". A
// name such as ".png" has no extension in the filesystem library's sense and also depends on the
// type.
std::string cache_extension_for(std::string_view name, const std::optional<std::string>& content_type) {
    const std::string trimmed(storage::trim_white_space(name));
    const fs::path last = fs::path(trimmed).filename();
    std::string ext;
    if (last.has_extension()) {
        // Drops the leading dot. A name ending in a bare dot leaves an empty string, which is
        // treated like no extension.
        std::string raw = last.extension().native().substr(1);
        if (storage::is_valid_utf8(raw)) ext = ascii_lower(raw);
    }
    if (ext == "jpe" || ext == "pjp" || ext == "pjpeg" || ext == "jfif") ext = "jpg";
    if (!ext.empty() && std::find(ALLOWED.begin(), ALLOWED.end(), ext) != ALLOWED.end()) return ext;
    if (content_type) {
        const std::string type = ascii_lower(storage::trim_white_space(*content_type));
        for (const auto& [t, e] : CONTENT_TYPES) {
            if (t == type) return std::string(e);
        }
    }
    throw AppError::bad_request(fmt::format("不支持的参考素材格式：{}", ext.empty() ? trimmed : "." + ext));
}

// A full disk gets its own message because the user can act on it; other failures carry the
// system's text.
AppError cache_write_error(const std::error_code& ec) {
    if (ec == std::errc::no_space_on_device) return AppError::internal("磁盘空间不足，无法导入参考素材。");
    return AppError::internal(fmt::format("写入参考素材缓存失败：{}", ec.message()));
}

// Uses the overload that reports through ec, because a destructor must not throw. After release
// there is no path and nothing is removed.
TempFileGuard::~TempFileGuard() {
    if (!path_) return;
    std::error_code ec;
    fs::remove(*path_, ec);
}

// Takes ownership of the open descriptor and of the file at path. The digest starts here and grows
// with each chunk, so commit need not read the file back.
PendingCacheFile::PendingCacheFile(fs::path path, int fd) : guard_(std::move(path)), fd_(fd) {
    auto* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    sha_ = ctx;
}

// Descriptor, digest and guarded path are all taken from the source, so its destructor neither
// closes, frees nor deletes what now belongs to this object.
PendingCacheFile::PendingCacheFile(PendingCacheFile&& o) noexcept
    : guard_(std::move(o.guard_)), fd_(std::exchange(o.fd_, -1)), sha_(std::exchange(o.sha_, nullptr)), size_(o.size_) {}

// The body runs before the members are destroyed, so the descriptor is closed before guard_
// removes an uncommitted part file.
PendingCacheFile::~PendingCacheFile() {
    if (fd_ >= 0) ::close(fd_);
    if (sha_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha_));
}

PendingCacheFile PendingCacheFile::create(const fs::path& cache_dir) {
    std::error_code ec;
    // Lies inside the cache directory so that commit can rename the part file instead of copying
    // it; list_cache_entries skips this folder.
    const fs::path tmp = cache_dir / ".tmp";
    fs::create_directories(tmp, ec);
    if (ec) throw cache_write_error(ec);
    // A random name keeps concurrent imports apart while their hashes are still unknown.
    const fs::path part = tmp / (boost::uuids::to_string(boost::uuids::random_generator()()) + ".part");
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw cache_write_error(std::error_code(errno, std::generic_category()));
    return PendingCacheFile(part, fd);
}

// Digest and size take the whole chunk before it is written. After an exception they may be ahead
// of the file, so the object must then be dropped and not committed.
void PendingCacheFile::write_chunk(std::string_view chunk) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha_), chunk.data(), chunk.size());
    size_ += chunk.size();
    while (!chunk.empty()) {
        ssize_t n = ::write(fd_, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw cache_write_error(std::error_code(errno, std::generic_category()));
        // Without this, a write that makes no progress would loop for ever.
        if (n == 0) throw cache_write_error(std::make_error_code(std::errc::io_error));
        // A write may be short: if 600 of 1000 bytes are taken, the next round writes the
        // remaining 400.
        chunk.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Consumes the object. If it throws before the rename, or finds the entry already present, guard_
// still holds the part file and removes it on destruction.
ImportedReference PendingCacheFile::commit(const fs::path& cache_dir, const std::string& extension) && {
    if (size_ == 0) throw AppError::bad_request("参考素材内容为空。");
    // The data is flushed before the rename, so the final name is not given to contents that were
    // never written out.
    if (::fsync(fd_) != 0) throw cache_write_error(std::error_code(errno, std::generic_category()));
    ::close(std::exchange(fd_, -1));

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(sha_), digest.data(), &len);
    std::string hash;
    // Two lower-case digits per byte turn the 32-byte digest into the 64 characters that
    // list_cache_entries expects as a stem.
    for (unsigned int i = 0; i < len; ++i) hash += fmt::format("{:02x}", digest[i]);
    const std::string shard = hash.substr(0, 2);
    // The extension is part of the identity: equal bytes imported as "png" and as "webp" become
    // two entries with one hash.
    const std::string filename = hash + "." + extension;
    const fs::path target = cache_dir / shard / filename;

    // Taken only after the flush and the hashing, so other commits and deletions do not wait for
    // them. It covers the check and the rename or refresh, which must not be separated.
    std::lock_guard lock(CACHE_MUTATION_LOCK);
    std::error_code ec;
    fs::create_directories(cache_dir / shard, ec);
    if (ec) throw cache_write_error(ec);
    struct stat st {};
    // An entry whose size differs, such as a truncated one, does not count as present and is
    // replaced by the rename below.
    const bool deduplicated = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                              static_cast<std::uint64_t>(st.st_size) == size_;
    // Recorded under the lock and before the rename, so a new entry is never visible without its
    // hash in the session set.
    remember_session_hash(hash);
    if (!deduplicated) {
        fs::rename(*guard_.path(), target, ec);
        if (ec) throw cache_write_error(ec);
        guard_.release();
    } else {
        // Counts as a use: the maintenance judges entries by their modification time.
        int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        // A null time argument sets the current time. Failure only leaves the old time in place,
        // so the import still succeeds.
        if (fd < 0 || ::futimens(fd, nullptr) != 0) {
            SPDLOG_WARN("[ReferenceCache] failed to refresh {}: {}", file::quoted(target), std::strerror(errno));
        }
        if (fd >= 0) ::close(fd);
    }
    const std::string subfolder = ".reference-cache/" + shard;
    return ImportedReference{true,
                             fmt::format("/view?filename={}&subfolder={}&type=output", file::percent_encode(filename),
                                         file::percent_encode(subfolder)),
                             filename, subfolder, hash, size_, deduplicated};
}

std::vector<CacheEntry> list_cache_entries(const fs::path& cache_dir) {
    std::vector<CacheEntry> out;
    std::error_code ec;
    // A cache directory that does not exist yet is an empty cache, not an error.
    if (!fs::is_directory(cache_dir, ec)) return out;
    // This iterator has no error code and throws filesystem_error, which is a std::system_error.
    for (const auto& shard : fs::directory_iterator(cache_dir)) {
        if (shard.path().filename() == ".tmp" || !shard.is_directory()) continue;
        std::error_code shard_ec;
        fs::directory_iterator it(shard.path(), shard_ec);
        if (shard_ec == std::errc::no_such_file_or_directory) continue;
        if (shard_ec) throw std::system_error(shard_ec, shard.path().string());
        for (fs::directory_iterator end; it != end; it.increment(shard_ec)) {
            if (shard_ec) throw std::system_error(shard_ec, shard.path().string());
            const fs::path& p = it->path();
            const std::string stem = p.stem().native();
            // Files with other names never become entries, so the selection rules cannot pick them
            // for removal.
            if (stem.size() != 64 || !std::all_of(stem.begin(), stem.end(), is_hex)) continue;
            struct stat st {};
            // lstat looks at a link itself, so the regular-file check below leaves symbolic links
            // out.
            if (::lstat(p.c_str(), &st) != 0) {
                if (errno == ENOENT) continue;
                throw errno_error(p.string());
            }
            if (!S_ISREG(st.st_mode)) continue;
            out.push_back({p, stem, mtime_of(st), static_cast<std::uint64_t>(st.st_size)});
        }
        // A failed increment turns the iterator into the end iterator and leaves the loop; without
        // this check a partial listing would pass for a full one.
        if (shard_ec) throw std::system_error(shard_ec, shard.path().string());
    }
    return out;
}

// Best effort, unlike list_cache_entries: a missing directory gives zeros, an unreadable file is
// left out, and a listing error ends the count with what was gathered. Subdirectories are not
// entered.
FlatSummary summarize_flat_dir(const fs::path& dir) {
    FlatSummary out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!it->is_regular_file(e) || e) continue;
        auto size = it->file_size(e);
        if (e) continue;
        ++out.files;
        out.bytes += size;
    }
    return out;
}

// Searches raw text without parsing it, so a hash counts wherever it stands, inside a URL or a key
// alike. Read errors throw because an unseen mention would make an entry in use look removable.
void scan_json_tree(const fs::path& root, const std::vector<fs::path>& excluded,
                    const std::unordered_set<std::string>& known, std::unordered_set<std::string>& found) {
    std::error_code ec;
    (void)fs::status(root, ec);
    if (ec == std::errc::no_such_file_or_directory) return;
    if (ec) throw std::system_error(ec, root.string());

    // A hash cut off by the end of a read has at most 63 of its 64 characters in the buffer, so 63
    // bytes are kept. The capacity then leaves room for 65536 new ones.
    constexpr std::size_t CAPACITY = 65599, KEEP = 63;
    std::vector<char> buf(CAPACITY);
    auto scan = [&](std::size_t len) {
        std::size_t i = 0;
        while (i < len) {
            if (!is_hex(buf[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < len && is_hex(buf[j])) ++j;
            // Tries every start in a run of hex digits, so a hash next to other hex digits is
            // still found: a run of 66 gives the windows at offsets 0, 1 and 2. Shorter runs than
            // 64 give none.
            for (std::size_t w = i; w + 64 <= j; ++w) {
                std::string window(buf.data() + w, 64);
                if (known.count(window)) found.insert(std::move(window));
            }
            i = j;
        }
    };
    auto is_excluded = [&](const fs::path& p) {
        return std::any_of(excluded.begin(), excluded.end(), [&](const fs::path& x) { return storage::same_path(x, p); });
    };

    // With these options links to directories are not followed, and a directory without read
    // permission is an error, not a silent gap.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    if (ec) throw std::system_error(ec, root.string());
    for (; it != end; it.increment(ec)) {
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) continue;
            throw std::system_error(ec, root.string());
        }
        const fs::path p = it->path();
        if (is_excluded(p)) {
            // Keeps the iterator from descending, so the whole excluded subtree is passed over.
            it.disable_recursion_pending();
            continue;
        }
        std::error_code kind_ec;
        // is_regular_file follows links, so links to files need the separate test.
        if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
        if (ascii_lower(p.extension().native()) != ".json") continue;
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            throw errno_error(p.string());
        }
        std::size_t len = 0;
        for (;;) {
            // At most 63 bytes are kept from the round before, so the requested count is never
            // zero and a result of 0 means the end of the file.
            ssize_t n = ::read(fd, buf.data() + len, CAPACITY - len);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Built before the close, which may change errno.
                auto error = errno_error(p.string());
                ::close(fd);
                throw error;
            }
            if (n == 0) break;
            len += static_cast<std::size_t>(n);
            scan(len);
            // The tail moves to the front, so a hash split across two reads is still seen whole.
            const std::size_t keep = std::min(KEEP, len);
            // The ranges can overlap after a short read: with len 80, bytes 17 to 79 move to 0 to
            // 62. That rules out memcpy.
            std::memmove(buf.data(), buf.data() + len - keep, keep);
            len = keep;
        }
        ::close(fd);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec, root.string());
}

namespace {
// The comparison is strict: an entry modified exactly at started_at stays.
bool removable(const CacheEntry& e, const std::unordered_set<std::string>& protected_hashes, SystemTime started_at) {
    return e.modified < started_at && !protected_hashes.count(e.hash);
}
}  // namespace

// Neither age nor total size matters here; every removable entry is chosen.
std::vector<CacheEntry> select_manual_removals(const std::vector<CacheEntry>& entries,
                                               const std::unordered_set<std::string>& protected_hashes,
                                               SystemTime started_at) {
    std::vector<CacheEntry> out;
    for (const auto& e : entries) {
        if (removable(e, protected_hashes, started_at)) out.push_back(e);
    }
    return out;
}

// Only entries at least a day old (86400 seconds) qualify. Those of 30 days (2592000 seconds) or
// more all go; younger ones go oldest first while the total exceeds the capacity. With 6 GiB
// stored and candidates of 1 GiB at 40 days and 1 GiB at 10 days, the first goes, the total drops
// to 5 GiB, and the second stays.
std::vector<CacheEntry> select_automatic_removals(const std::vector<CacheEntry>& entries,
                                                  const std::unordered_set<std::string>& protected_hashes,
                                                  SystemTime started_at, SystemTime now) {
    std::vector<CacheEntry> candidates;
    for (const auto& e : entries) {
        auto age = age_seconds(e.modified, now);
        if (removable(e, protected_hashes, started_at) && age && *age >= 86400) candidates.push_back(e);
    }
    // The break below relies on this order: after the first young candidate, no later one can be
    // 30 days old.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CacheEntry& a, const CacheEntry& b) { return a.modified < b.modified; });
    std::uint64_t total = 0;
    // Protected and recent entries count too, so they can push older candidates out although they
    // stay themselves.
    for (const auto& e : entries) total += e.size;
    std::vector<CacheEntry> out;
    for (const auto& c : candidates) {
        auto age = age_seconds(c.modified, now);
        const bool young = !age || *age < 2592000;
        if (young && total <= CACHE_CAPACITY_BYTES) break;
        out.push_back(c);
        total = total > c.size ? total - c.size : 0;
    }
    return out;
}

// The manual rule does not use now.
std::vector<CacheEntry> select_removals(const std::vector<CacheEntry>& entries,
                                        const std::unordered_set<std::string>& protected_hashes, bool manual,
                                        SystemTime started_at, SystemTime now) {
    return manual ? select_manual_removals(entries, protected_hashes, started_at)
                  : select_automatic_removals(entries, protected_hashes, started_at, now);
}

void remember_session_hash(const std::string& hash) {
    std::lock_guard lock(session_mutex());
    session_set().insert(hash);
}

// Asks the live set, so it also sees hashes committed after a session_hashes copy was taken.
bool is_session_hash(const std::string& hash) {
    std::lock_guard lock(session_mutex());
    return session_set().count(hash) > 0;
}

// Returns a copy made under the lock, which the caller can read without it.
std::unordered_set<std::string> session_hashes() {
    std::lock_guard lock(session_mutex());
    return session_set();
}

SystemTime session_started_at() {
    // Initialised once even when several threads make the first call together.
    static const SystemTime started = std::chrono::system_clock::now();
    return started;
}

}  // namespace velmor::server::routes::reference_cache
