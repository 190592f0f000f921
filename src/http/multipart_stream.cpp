/*
 * Cuts a multipart body into parts while it arrives. MultipartReader takes pieces from
 * Request::read_body_chunk into one buffer and moves from Preamble to AfterDelimiter to Body and
 * back to AfterDelimiter for each part, until the closing delimiter makes it Done. MultipartStream
 * owns the reader; a StreamedPart holds a bare pointer to it, so the stream must outlive its parts
 * and the request must outlive the stream. spool_part_to_file pulls pieces from a part and hands
 * the disk work to the blocking pool.
 */
#include "http/multipart_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>

#include "http/blocking.hpp"
#include "http/internal.hpp"

namespace velmor::http {

namespace detail {

// The line break before a delimiter belongs to the marker, not to the part's body.
struct MultipartReader {
    MultipartReader(Request& r, const std::string& boundary)
        : req(r), delimiter("--" + boundary), marker("\r\n--" + boundary) {}

    enum class State { Preamble, AfterDelimiter, Body, Done };

    Request& req;
    const std::string delimiter;  // opens the first part
    const std::string marker;     // ends a part's body
    std::string buffer;           // unconsumed bytes
    bool source_done = false;
    State state = State::Preamble;
    std::uint64_t part_index = 0;

    [[noreturn]] static void malformed() { throw Rejection(400, std::string(rejection::kMultipartBody)); }

    // Appends the next piece of the body; false at its end.
    asio::awaitable<bool> fill() {
        if (source_done) co_return false;
        auto piece = co_await req.read_body_chunk();
        if (!piece) {
            source_done = true;
            co_return false;
        }
        buffer += *piece;
        co_return true;
    }

    asio::awaitable<void> need(std::size_t bytes) {
        while (buffer.size() < bytes) {
            bool more = co_await fill();
            if (!more) malformed();
        }
        co_return;
    }

    asio::awaitable<void> skip_preamble() {
        for (;;) {
            // With the delimiter --abc the last 4 bytes are kept after a failed search, so one
            // split between two pieces is still found.
            auto at = buffer.find(delimiter);
            if (at != std::string::npos) {
                buffer.erase(0, at + delimiter.size());
                break;
            }
            // Keep what could be the start of the delimiter.
            if (buffer.size() >= delimiter.size()) buffer.erase(0, buffer.size() - (delimiter.size() - 1));
            bool more = co_await fill();
            if (!more) malformed();
        }
        state = State::AfterDelimiter;
        co_return;
    }

    // Call only in state Body. Reaching the marker returns nullopt and sets AfterDelimiter, which
    // is how next_part knows that the rest has been skipped.
    asio::awaitable<std::optional<std::string>> body_piece() {
        for (;;) {
            auto at = buffer.find(marker);
            if (at == 0) {
                buffer.erase(0, marker.size());
                state = State::AfterDelimiter;
                co_return std::nullopt;
            }
            if (at != std::string::npos) {
                std::string piece = buffer.substr(0, at);
                // The marker stays in front of the buffer, so that the next call finds it at 0 and
                // ends the part.
                buffer.erase(0, at);
                co_return piece;
            }
            // Everything but a tail that could begin the marker is body.
            if (buffer.size() >= marker.size()) {
                // With a 7-byte marker and 100 bytes buffered, 94 go out and 6 stay; at least one
                // byte leaves each time.
                std::size_t safe = buffer.size() - (marker.size() - 1);
                std::string piece = buffer.substr(0, safe);
                buffer.erase(0, safe);
                co_return piece;
            }
            if (bool more = co_await fill(); !more) malformed();
        }
    }

    asio::awaitable<std::optional<StreamedPart>> next_part() {
        StreamedPart part;
        part.reader_ = this;
        if (state == State::Preamble) co_await skip_preamble();
        while (state == State::Body) {
            auto skipped = co_await body_piece();  // named: g++ 12 mishandles such temporaries
            (void)skipped;
        }
        if (state == State::Done) co_return std::nullopt;

        // Two bytes are needed to tell the closing -- from the line break of another part.
        co_await need(2);
        if (buffer.compare(0, 2, "--") == 0) {
            state = State::Done;
            buffer.clear();
            while (co_await fill()) buffer.clear();  // the epilogue
            co_return std::nullopt;
        }
        // Transport padding, then the line break after the delimiter.
        for (;;) {
            auto text = buffer.find_first_not_of(" \t");
            if (text != std::string::npos) {
                buffer.erase(0, text);
                break;
            }
            buffer.clear();
            if (bool more = co_await fill(); !more) malformed();
        }
        co_await need(2);
        if (buffer.compare(0, 2, "\r\n") != 0) malformed();
        buffer.erase(0, 2);

        std::size_t head_end;
        for (;;) {
            // An immediate line break is the blank line itself; the search below would need the
            // break of a header line before it.
            if (buffer.compare(0, 2, "\r\n") == 0) {
                head_end = 0;  // no header lines
                break;
            }
            head_end = buffer.find("\r\n\r\n");
            if (head_end != std::string::npos) break;
            if (buffer.size() > kMultipartHeadLimit) malformed();
            if (bool more = co_await fill(); !more) malformed();
        }
        // Points into buffer, so the buffer is left alone until the header lines are read.
        std::string_view head(buffer.data(), head_end);
        while (!head.empty()) {
            std::size_t eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) malformed();
            part.headers.add(trim(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        }
        buffer.erase(0, head_end == 0 ? 2 : head_end + 4);
        if (auto cd = part.headers.get("content-disposition")) {
            // A part without a name gets an empty one; filename stays nullopt when absent, so an
            // empty filename can be told from none.
            part.name = header_param(*cd, "name").value_or("");
            part.filename = header_param(*cd, "filename");
        }
        if (auto ct = part.headers.get("content-type")) part.content_type = std::string(*ct);
        // Raising the count makes read_chunk of earlier parts return nullopt instead of this
        // part's bytes.
        part.index_ = ++part_index;
        state = State::Body;
        co_return std::move(part);
    }

    static std::string_view trim(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    }
};

}  // namespace detail

asio::awaitable<MultipartStream> Request::multipart_stream() {
    auto boundary = detail::multipart_boundary(headers_);
    if (!boundary) throw Rejection(400, std::string(rejection::kBoundary));
    co_return MultipartStream(*this, *boundary);
}

MultipartStream::MultipartStream(Request& req, const std::string& boundary)
    : reader_(std::make_unique<detail::MultipartReader>(req, boundary)) {}
// Defined here, where MultipartReader is complete, as unique_ptr needs. A move leaves the reader
// at its heap address, so parts already given out stay valid.
MultipartStream::MultipartStream(MultipartStream&&) noexcept = default;
MultipartStream& MultipartStream::operator=(MultipartStream&&) noexcept = default;
MultipartStream::~MultipartStream() = default;

asio::awaitable<std::optional<StreamedPart>> MultipartStream::next_part() { return reader_->next_part(); }

asio::awaitable<std::optional<std::string>> StreamedPart::read_chunk() {
    using State = detail::MultipartReader::State;
    if (!reader_ || reader_->part_index != index_ || reader_->state != State::Body) co_return std::nullopt;
    co_return co_await reader_->body_piece();
}

asio::awaitable<std::string> StreamedPart::read_all() {
    std::string out;
    while (auto piece = co_await read_chunk()) out += *piece;
    co_return out;
}

namespace {

constexpr std::size_t kWriteSize = 1024 * 1024;

// Call on the thread where the system call failed, since errno is per thread.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        // A write may take only part: of 1000 bytes it may accept 600, and the loop goes on with
        // the other 400.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

asio::awaitable<std::uint64_t> spool_part_to_file(StreamedPart& part, const std::filesystem::path& path) {
    auto open = [&path] {
        // O_EXCL fails on an existing file, and this runs before the try block, so the cleanup
        // below cannot delete a file that was there already.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) fail("create", path);
        return fd;
    };
    int fd = co_await blocking(open);
    std::uint64_t total = 0;
    std::exception_ptr failure;
    try {
        std::string pending;
        pending.reserve(kWriteSize + 256 * 1024);
        for (;;) {
            auto piece = co_await part.read_chunk();
            if (piece) {
                pending += *piece;
                total += piece->size();
            }
            if (pending.size() >= kWriteSize || (!piece && !pending.empty())) {
                auto write = [fd, &pending, &path] { write_all(fd, pending, path); };
                co_await blocking(write);
                pending.clear();
            }
            if (!piece) break;
        }
        auto finish = [&fd, &path] {
            // Marked as closed before close is called: a failing close must not lead to a second
            // one in discard, which could hit a descriptor number already reused.
            int closing = std::exchange(fd, -1);
            if (::close(closing) != 0) fail("close", path);
        };
        co_await blocking(finish);
    } catch (...) {
        // co_await is not allowed in a catch block, so the cleanup waits until after it.
        failure = std::current_exception();
    }
    if (failure) {
        auto discard = [fd, &path] {
            if (fd >= 0) ::close(fd);
            std::error_code ec;
            // The error code is ignored so that the first failure is the one reported.
            std::filesystem::remove(path, ec);
        };
        co_await blocking(discard);
        std::rethrow_exception(failure);
    }
    co_return total;
}

}  // namespace velmor::http
