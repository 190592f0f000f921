// JPEG previews of media: /thumb for images (cached, at most two decodes at a time, the source
// served instead when it cannot be decoded) and /system-video-thumb for stills of local videos.
// Both keep their previews in the data directory's temp/thumb_cache under a SHA-256 key of the
// source's identity and the requested box and quality. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/state.hpp"

namespace velmor::server::routes::file {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// temp/thumb_cache in the data directory, created. Throws AppError (I/O error text).
asio::awaitable<fs::path> get_thumbnail_cache_dir(const AppState& state);
// "path|size|mtime"; the time is 0 inside a ".reference-cache" folder.
asio::awaitable<std::string> build_local_source_stamp(const fs::path& path);
std::string build_thumbnail_cache_key(std::string_view identity, std::uint32_t width, std::uint32_t height,
                                      std::uint8_t quality);
// Decode, orient, fit into width x height (triangle filter), drop alpha, encode as JPEG.
// Throws AppError: 400 for an unknown format or an image over the 512 MiB decode budget, 500 when
// encoding fails.
std::string encode_thumbnail_jpeg(std::string_view bytes, std::uint32_t width, std::uint32_t height,
                                  std::uint8_t quality);
// encode_thumbnail_jpeg on the blocking pool.
asio::awaitable<std::string> build_thumbnail_bytes(std::string bytes, std::uint32_t width, std::uint32_t height,
                                                   std::uint8_t quality);
// The still generator's image of a local video, scaled and encoded as above.
asio::awaitable<std::string> build_system_video_thumbnail_bytes(const fs::path& video, std::uint32_t width,
                                                                std::uint32_t height, std::uint8_t quality);

}  // namespace velmor::server::routes::file
