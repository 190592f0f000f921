// Reference cache routes: import a reference by upload or by local path into the content-hash
// store (reference_cache/store.hpp), read the cache statistics, and run a manual clean-up
// (reference_cache/maintenance.hpp). `reference_cache_routes()` and the maintenance starter are
// declared in route_tables.hpp. Handlers are coroutines; their file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "json/json.hpp"
#include "server/routes/reference_cache/maintenance.hpp"
#include "server/routes/reference_cache/store.hpp"

namespace velmor::server::routes::reference_cache {

struct ImportStreamQuery {
    std::string name;
    std::optional<std::string> type;
};

struct ImportPathRequest {
    std::string path;
};

struct ReferenceCacheStats {
    bool success = true;
    std::uint64_t reference_files = 0;
    std::uint64_t reference_bytes = 0;
    std::uint64_t thumbnail_files = 0;
    std::uint64_t thumbnail_bytes = 0;
    std::string directory;
};

http::Router reference_cache_routes();

asio::awaitable<http::Response> import_reference_stream(http::Request& req);
asio::awaitable<http::Response> import_reference_path(http::Request& req);
asio::awaitable<http::Response> reference_cache_stats(http::Request& req);
asio::awaitable<http::Response> cleanup_reference_cache(http::Request& req);

}  // namespace velmor::server::routes::reference_cache

namespace velmor {
template <> inline constexpr auto json::form<server::routes::reference_cache::ImportStreamQuery> = json::record(
    json::field("name", &server::routes::reference_cache::ImportStreamQuery::name),
    json::field("type", &server::routes::reference_cache::ImportStreamQuery::type));
template <> inline constexpr auto json::form<server::routes::reference_cache::ImportPathRequest> =
    json::record(json::field("path", &server::routes::reference_cache::ImportPathRequest::path));
template <> inline constexpr auto json::form<server::routes::reference_cache::ReferenceCacheStats> = json::record(
    json::field("success", &server::routes::reference_cache::ReferenceCacheStats::success),
    json::field("reference_files", &server::routes::reference_cache::ReferenceCacheStats::reference_files),
    json::field("reference_bytes", &server::routes::reference_cache::ReferenceCacheStats::reference_bytes),
    json::field("thumbnail_files", &server::routes::reference_cache::ReferenceCacheStats::thumbnail_files),
    json::field("thumbnail_bytes", &server::routes::reference_cache::ReferenceCacheStats::thumbnail_bytes),
    json::field("directory", &server::routes::reference_cache::ReferenceCacheStats::directory));
}  // namespace velmor
