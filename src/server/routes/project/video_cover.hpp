// The video cover: a project with videos but neither a cover nor shot previews gets one frame of
// one of its videos, taken with FFmpeg, as output/{id}/_cover/video-cover.jpg and recorded as its
// cover_image. At most two extractions run at a time in the whole process.
//
// The handler is a coroutine; FFmpeg and FFprobe run on the blocking pool, never under the
// project's metadata lock. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "server/models.hpp"

namespace velmor::server::routes::project {

struct VideoCoverResponse {
    bool success = false;
    std::optional<std::string> cover_image;
};

boost::asio::awaitable<http::Response> generate_video_cover(http::Request& req);
std::optional<VideoCoverResponse> existing_cover(const models::ProjectMeta& meta);
// The sub-second part of the current time, in nanoseconds.
std::uint32_t jitter();
// Seconds into a video of `duration` seconds at which the frame is taken for jitter `j`.
double cover_seek_time(std::optional<double> duration, std::uint32_t j);

}  // namespace velmor::server::routes::project

namespace velmor {
template <>
inline constexpr auto json::form<server::routes::project::VideoCoverResponse> = [] {
    using T = server::routes::project::VideoCoverResponse;
    return json::record(json::field("success", &T::success), json::field("cover_image", &T::cover_image).skip_if_none());
}();
}  // namespace velmor
