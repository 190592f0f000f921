// multipart/form-data read as it arrives, for routes wrapped in http::streamed_body: parts come
// one after the other, each body in pieces, so an upload of any size passes through a few
// hundred KiB of memory. The refusals are those of Request::multipart(): 400 for a missing or
// bad boundary and for a malformed body, 400 / 413 "Failed to buffer the request body: ..." for
// a failed read or a body over the limit. spool_part_to_file puts a part's body on disk.
//
// A MultipartStream and its parts belong to one request and are used by its coroutine only; a
// part stays readable until the next call of next_part(). Not synchronised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/headers.hpp"
#include "http/request.hpp"

namespace velmor::http {

namespace detail {
struct MultipartReader;
}

class StreamedPart {
public:
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    Headers headers;

    // The next piece of this part's body, nullopt at its end (and for a part that has been
    // passed by next_part()).
    asio::awaitable<std::optional<std::string>> read_chunk();
    // The rest of the body in one string: for text fields, not for files.
    asio::awaitable<std::string> read_all();

private:
    friend struct detail::MultipartReader;
    detail::MultipartReader* reader_ = nullptr;
    std::uint64_t index_ = 0;
};

class MultipartStream {
public:
    MultipartStream(MultipartStream&&) noexcept;
    MultipartStream& operator=(MultipartStream&&) noexcept;
    ~MultipartStream();

    // The next part, nullopt after the closing delimiter (whatever follows it is read and
    // dropped, so the connection can carry another request). The unread rest of the previous
    // part is skipped.
    asio::awaitable<std::optional<StreamedPart>> next_part();

private:
    friend class Request;
    MultipartStream(Request& req, const std::string& boundary);
    std::unique_ptr<detail::MultipartReader> reader_;
};

// Part headers longer than this are refused as a malformed body: the reader holds them whole.
inline constexpr std::size_t kMultipartHeadLimit = 1024 * 1024;

// Writes the rest of the part's body to a new file at `path` (created; it must not exist), in
// writes of about 1 MiB on the blocking pool. Returns the number of bytes written. On any
// failure the file is removed and the error goes on: Rejection from the body, std::system_error
// from the disk.
asio::awaitable<std::uint64_t> spool_part_to_file(StreamedPart& part, const std::filesystem::path& path);

}  // namespace velmor::http
