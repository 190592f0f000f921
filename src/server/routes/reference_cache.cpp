/*
 * Handles the four reference cache requests. Both imports feed a PendingCacheFile in chunks and
 * commit it under the chosen extension, then start a capacity check that the response does not
 * wait for. Statistics and manual clean-up resolve the cache paths first and do their directory
 * work in one blocking job.
 */
#include "server/routes/reference_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "server/routes/route_tables.hpp"
#include "server/state.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::reference_cache {

http::Router reference_cache_routes() {
    // Only the upload is wrapped in streamed_body; its handler pulls the body piece by piece,
    // while import_path parses its body as JSON.
    return http::Router()
        .post("/velmor/reference_cache/import", http::streamed_body(import_reference_stream))
        .post("/velmor/reference_cache/import_path", import_reference_path)
        .get("/velmor/reference_cache/stats", reference_cache_stats)
        .post("/velmor/reference_cache/cleanup", cleanup_reference_cache);
}

namespace {

// Serves as the write threshold for uploads and as the read buffer size for local files.
constexpr std::size_t CHUNK = 1048576;

// Runs detached on the current executor. The check takes its AppState by value, so it can outlive
// the request that started it.
asio::awaitable<void> start_capacity_check(const AppState& state) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, schedule_cleanup_if_over_capacity(state), asio::detached);
}

}  // namespace

asio::awaitable<http::Response> import_reference_stream(http::Request& req) {
    auto query = req.query<ImportStreamQuery>();
    const AppState& state = req.state<AppState>();
    const std::string extension = cache_extension_for(query.name, query.type);
    auto paths = co_await read_cache_paths(state);
    // Optional so that creating and destroying the file can both be done inside blocking jobs, not
    // on the coroutine's thread.
    std::optional<PendingCacheFile> pending;
    auto create = [&pending, &paths] { pending.emplace(PendingCacheFile::create(paths.cache_dir)); };
    co_await http::blocking(create);
    std::optional<ImportedReference> imported;
    std::exception_ptr failure;
    try {
        // The body is hashed and written as it arrives, in writes of about CHUNK bytes.
        std::string batch;
        for (;;) {
            auto piece = co_await req.read_body_chunk();
            if (piece) batch += *piece;
            // Small pieces are gathered to save trips to the pool: three of 400000 bytes go out as
            // one write of 1200000. The end of the body flushes the remainder, and an empty body
            // writes nothing.
            if (batch.size() >= CHUNK || (!piece && !batch.empty())) {
                auto write = [&pending, &batch] { pending->write_chunk(batch); };
                co_await http::blocking(write);
                batch.clear();
            }
            if (!piece) break;
        }
        // The file is moved into a local first, so if the commit throws, it is destroyed here on
        // the pool and pending is already empty.
        auto commit = [&] {
            auto committing = std::move(*pending);
            pending.reset();
            return std::move(committing).commit(paths.cache_dir, extension);
        };
        imported.emplace(co_await http::blocking(commit));
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept and the
        // clean-up waits until after it.
        failure = std::current_exception();
    }
    if (failure) {
        auto discard = [&pending] { pending.reset(); };  // removes the part file
        co_await http::blocking(discard);
        std::rethrow_exception(failure);
    }
    co_await start_capacity_check(state);
    co_return http::json_response(*imported);
}

// Copies a local file into the cache. The extension is derived from the path alone, as no media
// type comes with the request.
asio::awaitable<http::Response> import_reference_path(http::Request& req) {
    auto body = req.json<ImportPathRequest>();
    const AppState& state = req.state<AppState>();
    const std::string path(utils::storage::trim_white_space(body.path));
    const std::string extension = cache_extension_for(path, std::nullopt);
    // The error code overload makes a missing or unreachable path come out as false, which becomes
    // the 404 below instead of a file system exception.
    auto is_file = [&] {
        std::error_code ec;
        return fs::is_regular_file(path, ec);
    };
    if (!co_await http::blocking(std::move(is_file))) throw AppError::not_found("找不到要导入的参考素材文件。");
    auto paths = co_await read_cache_paths(state);
    // Capturing by reference works because this coroutine, which owns the locals, stays suspended
    // until the job is done.
    auto job = [&] {
        // O_CLOEXEC keeps the descriptor from being inherited by programs the server starts.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw AppError::internal(fmt::format("读取参考素材失败：{}", std::strerror(errno)));
        // Closes the descriptor on every way out, including exceptions from creating, writing or
        // committing the cache file.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        auto pending = PendingCacheFile::create(paths.cache_dir);
        std::string buf(CHUNK, '\0');
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            // A read interrupted by a signal has transferred nothing, so it is simply repeated; 0
            // below marks the end of the file.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw AppError::internal(fmt::format("读取参考素材失败：{}", std::strerror(errno)));
            if (n == 0) break;
            pending.write_chunk(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        }
        return std::move(pending).commit(paths.cache_dir, extension);
    };
    auto imported = co_await http::blocking(std::move(job));
    co_await start_capacity_check(state);
    co_return http::json_response(imported);
}

// Walks both directories on each request; no running totals are kept here.
asio::awaitable<http::Response> reference_cache_stats(http::Request& req) {
    auto paths = co_await read_cache_paths(req.state<AppState>());
    auto job = [&] {
        ReferenceCacheStats stats;
        for (const auto& e : list_cache_entries(paths.cache_dir)) {
            ++stats.reference_files;
            stats.reference_bytes += e.size;
        }
        auto thumbs = summarize_flat_dir(paths.thumbnail_dir);
        stats.thumbnail_files = thumbs.files;
        stats.thumbnail_bytes = thumbs.bytes;
        // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
        stats.directory = utils::storage::utf8_lossy(paths.cache_dir.native());
        return stats;
    };
    co_return http::json_response(co_await http::blocking(std::move(job)));
}

asio::awaitable<http::Response> cleanup_reference_cache(http::Request& req) {
    auto paths = co_await read_cache_paths(req.state<AppState>());
    auto job = [&] {
        try {
            // Passing true also clears the thumbnails. The reference scans come before the first
            // deletion, so a system_error from one of them cancels the clean-up with nothing
            // removed.
            return run_cleanup_blocking(paths, true, session_started_at(), std::chrono::system_clock::now());
        } catch (const std::system_error& e) {
            throw AppError::internal(fmt::format("无法确认素材引用，已取消清理：{}", e.what()));
        }
    };
    co_return http::json_response(co_await http::blocking(std::move(job)));
}

}  // namespace velmor::server::routes::reference_cache
