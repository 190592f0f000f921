// The rename-plan shot reindex: sweeps leftovers of earlier runs, records the named files in a
// backup manifest, tidies names, plans one rename per file and output folder, and runs the plan
// in three phases (items whose names other items need are moved aside under holding names, the
// rest are renamed, the held ones put in place), every rename through a verified copy. Holding
// files are listed in a journal first, so that a request killed half-way loses nothing: the next
// sweep puts them back. One request at a time: a second is answered 409 at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "json/json.hpp"
#include "server/routes/file/reindex.hpp"
#include "server/routes/file/reindex_manifest.hpp"

namespace velmor::server::routes::file {

struct ReindexOperationV2 {
    std::string old_filename;
    std::optional<std::string> subfolder;
    std::int32_t new_index = 0;
    std::optional<std::int32_t> shot_index;  // accepted, not used
    std::optional<std::string> field;        // accepted, not used
    std::optional<std::string> new_counter;
};

struct ReindexShotsRequestV2 {
    std::vector<ReindexOperationV2> operations;
};

struct ReindexShotsResponseV2 {
    bool success = false;
    std::vector<RenamedFile> renamed;
    std::vector<ReindexError> errors;
    std::optional<BackupManifest> manifest;
    std::optional<VerificationResult> verification;
    std::optional<std::string> message;
};

asio::awaitable<http::Response> reindex_shots_v2(http::Request& req);

}  // namespace velmor::server::routes::file

namespace velmor {
template <> inline constexpr auto json::form<server::routes::file::ReindexOperationV2> = json::record(
    json::field("old_filename", &server::routes::file::ReindexOperationV2::old_filename),
    json::field("subfolder", &server::routes::file::ReindexOperationV2::subfolder),
    json::field("new_index", &server::routes::file::ReindexOperationV2::new_index),
    json::field("shot_index", &server::routes::file::ReindexOperationV2::shot_index),
    json::field("field", &server::routes::file::ReindexOperationV2::field),
    json::field("new_counter", &server::routes::file::ReindexOperationV2::new_counter));
template <> inline constexpr auto json::form<server::routes::file::ReindexShotsRequestV2> = json::record(
    json::field("operations", &server::routes::file::ReindexShotsRequestV2::operations));
template <> inline constexpr auto json::form<server::routes::file::ReindexShotsResponseV2> = json::record(
    json::field("success", &server::routes::file::ReindexShotsResponseV2::success),
    json::field("renamed", &server::routes::file::ReindexShotsResponseV2::renamed),
    json::field("errors", &server::routes::file::ReindexShotsResponseV2::errors),
    json::field("manifest", &server::routes::file::ReindexShotsResponseV2::manifest).skip_if_none(),
    json::field("verification", &server::routes::file::ReindexShotsResponseV2::verification).skip_if_none(),
    json::field("message", &server::routes::file::ReindexShotsResponseV2::message).skip_if_none());
}  // namespace velmor
