// File routes: the backend's door to the media files on disk. Serves media with byte ranges and
// JPEG previews, takes uploads, lists, copies and deletes output files, exports packs, saves
// captions and the playground board; beside it the file picker's two listing routes.
//
// The path rules and folder resolvers live in file/paths.hpp, the shared media helpers of /view
// in file/view.hpp. Route tables are built once at start-up on one thread.
#pragma once

#include "http/router.hpp"
#include "json/json.hpp"

namespace velmor::server::routes::file {

// The common success body of the group.
struct SuccessResponse {
    bool success = true;
};

http::Router file_routes();
http::Router filepicker_routes();

}  // namespace velmor::server::routes::file

namespace velmor {
template <>
inline constexpr auto json::form<server::routes::file::SuccessResponse> =
    json::record(json::field("success", &server::routes::file::SuccessResponse::success));
}  // namespace velmor
