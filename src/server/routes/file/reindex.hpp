// Shot reindexing routes: when a storyboard's shots are renumbered, the media files that carry
// the shot numbers in their names follow. `reindex_shots` renames in two phases through
// temporary names; `reindex_shots_v2` (reindex_v2.hpp) runs a planned, verified, three-phase
// rename. Both share the report entries below and run under the state's reindex lock, so they
// never interleave with each other or with the sweep of leftover temporary files.
// Handlers are coroutines; all their file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "json/json.hpp"

namespace velmor::server::routes::file {

struct RenamedFile {
    std::string old_filename;
    std::string new_filename;
    std::string subfolder;
    std::int32_t new_index = 0;
};

struct ReindexError {
    std::string old;
    std::string error;
};

struct ReindexOperation {
    std::string old_filename;
    std::optional<std::string> subfolder;
    std::int32_t new_index = 0;
};

struct ReindexShotsRequest {
    std::vector<ReindexOperation> operations;
};

struct ReindexShotsResponse {
    bool success = false;
    std::vector<RenamedFile> renamed;
    std::vector<ReindexError> errors;
    std::optional<std::string> message;
};

// The reindex routes (/velmor/reindex_shots and /velmor/reindex_shots_v2), in table order, for
// the file route table to merge.
http::Router reindex_routes();

asio::awaitable<http::Response> reindex_shots(http::Request& req);

}  // namespace velmor::server::routes::file

namespace velmor {
template <> inline constexpr auto json::form<server::routes::file::RenamedFile> = json::record(
    json::field("old_filename", &server::routes::file::RenamedFile::old_filename),
    json::field("new_filename", &server::routes::file::RenamedFile::new_filename),
    json::field("subfolder", &server::routes::file::RenamedFile::subfolder),
    json::field("new_index", &server::routes::file::RenamedFile::new_index));
template <> inline constexpr auto json::form<server::routes::file::ReindexError> = json::record(
    json::field("old", &server::routes::file::ReindexError::old),
    json::field("error", &server::routes::file::ReindexError::error));
template <> inline constexpr auto json::form<server::routes::file::ReindexOperation> = json::record(
    json::field("old_filename", &server::routes::file::ReindexOperation::old_filename),
    json::field("subfolder", &server::routes::file::ReindexOperation::subfolder),
    json::field("new_index", &server::routes::file::ReindexOperation::new_index));
template <> inline constexpr auto json::form<server::routes::file::ReindexShotsRequest> = json::record(
    json::field("operations", &server::routes::file::ReindexShotsRequest::operations));
template <> inline constexpr auto json::form<server::routes::file::ReindexShotsResponse> = json::record(
    json::field("success", &server::routes::file::ReindexShotsResponse::success),
    json::field("renamed", &server::routes::file::ReindexShotsResponse::renamed),
    json::field("errors", &server::routes::file::ReindexShotsResponse::errors),
    json::field("message", &server::routes::file::ReindexShotsResponse::message).skip_if_none());
}  // namespace velmor
