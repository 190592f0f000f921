// Media serving shared by /view and the thumbnail routes: content types by extension, the
// single-range reading of a Range header, streamed local files, and fetches from the local
// ComfyUI server's own /view endpoint.
//
// Every answer that carries a file sends `X-Content-Type-Options: nosniff`, and anything that is
// not an image, video or audio also `Content-Security-Policy: sandbox`, so a page that was
// uploaded can never run script on the backend's origin. All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/response.hpp"

namespace velmor::server::routes::file {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct RequestedRange {
    enum class Kind { Whole, Span, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0, last = 0;  // both included (Span)
    bool operator==(const RequestedRange&) const = default;
};

// A file fetched from ComfyUI. The body is in memory (`body`) or, for a streamed fetch, in an
// anonymous temporary file (`file`, `length` bytes).
struct RemoteFile {
    std::uint16_t status = 200;
    std::string content_type;
    std::optional<std::string> content_length, content_range, accept_ranges;
    std::string body;
    std::shared_ptr<http::FileHandle> file;
    std::uint64_t length = 0;
};

std::string get_content_type(std::string_view filename);
RequestedRange parse_request_byte_range(const std::optional<std::string>& header, std::uint64_t length);
http::Response build_range_not_satisfiable_response(std::uint64_t length);
http::Response build_bytes_response(std::string content_type, std::string cache_control, std::string body);
// 200 or 206 with the file streamed from disk, or 416. Throws AppError (I/O error text).
asio::awaitable<http::Response> serve_local_file(const fs::path& path, std::string_view filename,
                                                 const std::optional<std::string>& range);
// GET of the address with a 30 s limit; the whole body in memory.
asio::awaitable<RemoteFile> fetch_remote_file_with_range(const std::string& url,
                                                         const std::optional<std::string>& range);
// The same, with the body spooled to an anonymous temporary file as it arrives.
asio::awaitable<RemoteFile> fetch_remote_file_to_disk(const std::string& url, const std::optional<std::string>& range);

// nosniff always; the sandbox policy for content that could be a page.
void add_media_safety_headers(http::Headers& headers, std::string_view content_type);
// "404 Not Found"
std::string status_with_reason(unsigned status);

}  // namespace velmor::server::routes::file
