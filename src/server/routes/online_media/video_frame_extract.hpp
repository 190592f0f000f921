// Video inputs for frame extraction: turns a video reference from the interface (a media view
// URL of this backend, or an http(s) address) into what FFmpeg reads, a local file confined to
// its output folder or the remote address unchanged.
//
// A coroutine; reads the configuration under its read lock only while folders are computed and
// tests files on the blocking pool. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/state.hpp"

namespace velmor::server::routes::online_media {

// A local path or an http(s) text; throws AppError 400 for anything else.
boost::asio::awaitable<std::string> resolve_video_input(const AppState& state, std::string_view video_url);

}  // namespace velmor::server::routes::online_media
