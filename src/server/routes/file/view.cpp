// GET /view and the media helpers the thumbnail routes share.
#include "server/routes/file/view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/blocking.hpp"
#include "http/client/client.hpp"
#include "server/routes/file/handlers.hpp"
#include "server/routes/file/paths.hpp"
#include "server/utils/error.hpp"
#include "server/utils/http.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::file {

// Answers media requests either from a local file or by passing on ComfyUI's reply. view_file
// resolves the query to a source; a local one is opened, its Range header is measured against the
// opened length and the body is sent from the descriptor. A remote one is first spooled completely
// to an unnamed temporary file, then sent with the upstream status and range headers. File bodies
// hold a shared handle, so the descriptor outlives the handler. Disk work goes through
// http::blocking to keep the coroutine threads free.
struct ViewFileQuery {
    std::string filename;
    std::optional<std::string> subfolder;
    std::optional<std::string> type;
};

}  // namespace velmor::server::routes::file

namespace velmor {
template <>
inline constexpr auto json::form<server::routes::file::ViewFileQuery> =
    json::record(json::field("filename", &server::routes::file::ViewFileQuery::filename),
                 json::field("subfolder", &server::routes::file::ViewFileQuery::subfolder),
                 json::field("type", &server::routes::file::ViewFileQuery::type));
}  // namespace velmor

namespace velmor::server::routes::file {
namespace {
namespace client = velmor::http::client;

// Accepts space to tilde, and tab on request. Control characters and bytes above 126 fail; an
// empty string passes.
bool visible_ascii(std::string_view s, bool allow_tab) {
    return std::all_of(s.begin(), s.end(), [&](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c >= 32 && c <= 126) || (allow_tab && c == '\t');
    });
}

// The result is a view into the argument, so it lives no longer than the text behind it.
std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Digits with one optional leading "+", as an unsigned 64-bit number.
std::optional<std::uint64_t> parse_position(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // The emptiness test is needed because all_of is true for an empty range; it catches both ""
    // and a lone "+". "++5" fails on its second plus.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number above 18446744073709551615 is reported as out of range and gives nullopt, not a
    // clamped value.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

struct OpenedFile {
    std::shared_ptr<http::FileHandle> handle;
    std::uint64_t length = 0;
};

// Opens first and then asks the descriptor for type and size, so both describe the very file that
// will be sent, even if the path is replaced in between.
OpenedFile open_for_serving(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw AppError::from_io(std::error_code(errno, std::generic_category()));
    auto handle = std::make_shared<http::FileHandle>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw AppError::from_io(std::error_code(errno, std::generic_category()));
    // Opening a directory read-only succeeds on Linux, so it has to be turned away explicitly.
    if (S_ISDIR(st.st_mode)) throw AppError::from_io(std::make_error_code(std::errc::is_a_directory));
    return {std::move(handle), static_cast<std::uint64_t>(st.st_size)};
}

// An unnamed file in the temporary folder: gone with its last descriptor, whatever happens.
std::shared_ptr<http::FileHandle> anonymous_temp_file() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    // O_TMPFILE creates a file that never has a name. Not every file system supports it, hence the
    // second way below: create a named file and unlink it at once, after which the data lasts as
    // long as the descriptor.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // mkostemp replaces the six X characters in place, so it needs a writable string, and
        // `name` then holds the real name for unlink.
        std::string name = (dir / "velmor-view-XXXXXX").string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) throw AppError::from_io(std::error_code(errno, std::generic_category()));
        ::unlink(name.c_str());
    }
    return std::make_shared<http::FileHandle>(fd);
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take fewer bytes than offered, so the loop drops what was written and offers
        // the rest; a call interrupted by a signal is simply repeated.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A header whose value holds anything outside visible ASCII is treated as if it had not been sent,
// so such bytes are not copied into our own response.
std::optional<std::string> visible_header(const client::ResponseHead& head, std::string_view name) {
    auto v = head.header(name);
    if (!v || !visible_ascii(*v, false)) return std::nullopt;
    return v;
}

// Sends the GET and checks its status; the body is left to the caller.
asio::awaitable<client::StreamingResponse> start_remote_fetch(const std::string& url,
                                                              const std::optional<std::string>& range) {
    client::Request request;
    request.url = url;
    request.timeout = std::chrono::seconds(30);
    // The range is forwarded without being interpreted, since the length is known only to the
    // other side. A value with unusable characters is dropped, which turns the request into one
    // for the whole file.
    if (range && visible_ascii(*range, true)) {
        auto trimmed = trim_ascii(*range);
        if (!trimmed.empty()) request.headers.emplace_back("Range", std::string(trimmed));
    }
    // The optional lets the response be created inside the try block and used after it.
    std::optional<client::StreamingResponse> response;
    try {
        response.emplace(co_await utils::http::HTTP_PER_REQUEST_TIMEOUT().send_streaming(std::move(request)));
    } catch (const client::Error& e) {
        throw AppError::internal(fmt::format("无法连接 ComfyUI: {}", e.what()));
    }
    // Anything outside 2xx ends here as not found, with the upstream status just in the message. A
    // 416 for a range beyond the end is therefore not passed on as 416.
    if (response->status < 200 || response->status > 299)
        throw AppError::not_found(fmt::format("ComfyUI 返回状态 {}", status_with_reason(response->status)));
    co_return std::move(*response);
}

// Appends `pending` to the file and empties it; the number of bytes written.
asio::awaitable<std::uint64_t> spool(int fd, std::string& pending) {
    // Taken before the write because `pending` is cleared afterwards.
    const std::uint64_t n = pending.size();
    if (n == 0) co_return 0;
    auto job = [fd, &pending] {
        try {
            write_all(fd, pending);
        } catch (const std::system_error& e) {
            throw AppError::internal(fmt::format("读取响应失败: {}", e.what()));
        }
    };
    // The job writes directly from `pending`, so the string must stay untouched until this await
    // returns. Waiting for each write also keeps the pieces in order.
    co_await http::blocking(std::move(job));
    pending.clear();
    co_return n;
}

// Fills in just what the head provides; the body, file and length are left for the caller.
RemoteFile remote_head(const client::ResponseHead& head) {
    RemoteFile out;
    out.status = static_cast<std::uint16_t>(head.status);
    out.content_type = visible_header(head, "content-type").value_or("application/octet-stream");
    out.content_length = visible_header(head, "content-length");
    out.content_range = visible_header(head, "content-range");
    out.accept_ranges = visible_header(head, "accept-ranges");
    return out;
}

}  // namespace

// Formats 404 as "404 Not Found"; a code that is not in the table gives the bare number, such as
// "418".
std::string status_with_reason(unsigned status) {
    static const std::pair<unsigned, const char*> reasons[] = {
        {200, "OK"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
        {304, "Not Modified"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"},
        {413, "Payload Too Large"}, {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    };
    for (auto [code, reason] : reasons)
        if (code == status) return fmt::format("{} {}", status, reason);
    return std::to_string(status);
}

// Judges by the extension alone, ignoring case: "a/clip.MP4" gives video/mp4. Names without an
// extension, hidden names such as ".png" and unlisted extensions give application/octet-stream.
std::string get_content_type(std::string_view filename) {
    auto slash = filename.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    if (!utils::storage::is_valid_utf8(ext)) return "application/octet-stream";
    // The cast to unsigned char is required, because tolower is undefined for the negative values
    // a plain char can hold.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, const char*> types[] = {
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"bmp", "image/bmp"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"webp", "image/webp"},
        {"avif", "image/avif"}, {"heic", "image/heic"}, {"heif", "image/heif"}, {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"}, {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"mov", "video/quicktime"},
        {"avi", "video/x-msvideo"}, {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"mpg", "video/mpeg"},
        {"mpeg", "video/mpeg"}, {"wmv", "video/x-ms-wmv"}, {"flv", "video/x-flv"}, {"3gp", "video/3gpp"},
        {"ogv", "video/ogg"}, {"ts", "video/mp2t"}, {"mts", "video/mp2t"}, {"m2ts", "video/mp2t"},
        {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"ogg", "audio/ogg"}, {"m4a", "audio/mp4"},
        {"aac", "audio/aac"}, {"flac", "audio/flac"}, {"txt", "text/plain"}, {"htm", "text/html"},
        {"html", "text/html"}, {"css", "text/css"}, {"csv", "text/csv"}, {"js", "application/javascript"},
        {"json", "application/json"}, {"xml", "application/xml"}, {"pdf", "application/pdf"},
        {"zip", "application/zip"},
    };
    for (auto [e, type] : types)
        if (ext == e) return type;
    return "application/octet-stream";
}

// For a length of 1000, "bytes=0-499" gives 0 to 499, "bytes=900-" gives 900 to 999 and
// "bytes=-200" gives 800 to 999. Both ends of a span are inclusive and always lie inside the file.
// A malformed header counts as unsatisfiable and is not ignored.
RequestedRange parse_request_byte_range(const std::optional<std::string>& header, std::uint64_t length) {
    using K = RequestedRange::Kind;
    const RequestedRange unsatisfiable{K::Unsatisfiable};
    if (!header) return {K::Whole};
    // Nothing can be selected from an empty file, and from here on length - 1 cannot wrap around.
    if (length == 0) return unsatisfiable;
    if (!visible_ascii(*header, true)) return unsatisfiable;
    std::string_view v = trim_ascii(*header);
    if (v.substr(0, 6) != "bytes=") return unsatisfiable;
    std::string_view rest = v.substr(6);
    // A request for several ranges is answered with the whole file, so no multipart reply is ever
    // needed.
    if (rest.find(',') != std::string_view::npos) return {K::Whole};
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) return unsatisfiable;
    std::string_view first_part = rest.substr(0, dash), last_part = rest.substr(dash + 1);
    if (!first_part.empty()) {
        auto first = parse_position(first_part);
        if (!first || *first >= length) return unsatisfiable;
        std::uint64_t last = length - 1;
        if (!last_part.empty()) {
            auto l = parse_position(last_part);
            if (!l) return unsatisfiable;
            // An end beyond the file is cut back: "bytes=900-5000" of 1000 bytes gives 900 to 999.
            // A start beyond it was refused above.
            last = std::min(*l, length - 1);
        }
        if (last < *first) return unsatisfiable;
        return {K::Span, *first, last};
    }
    auto n = parse_position(last_part);
    if (!n || *n == 0) return unsatisfiable;
    // A suffix longer than the file means all of it: "bytes=-5000" of 1000 bytes gives 0 to 999.
    // The comparison also keeps the subtraction from going below zero.
    return {K::Span, *n > length ? 0 : length - *n, length - 1};
}

// nosniff stops browsers from guessing another type than the declared one. Whatever is not image,
// video or audio is sandboxed too, so an HTML file opened from here runs no scripts.
void add_media_safety_headers(http::Headers& headers, std::string_view content_type) {
    headers.set("X-Content-Type-Options", "nosniff");
    // SVG is an image that can carry script, so it is sandboxed like a page.
    bool media = content_type.starts_with("image/") || content_type.starts_with("video/") ||
                 content_type.starts_with("audio/");
    if (!media || content_type.starts_with("image/svg")) headers.set("Content-Security-Policy", "sandbox");
}

http::Response build_range_not_satisfiable_response(std::uint64_t length) {
    http::Response r = http::empty(416);
    r.headers.set("Accept-Ranges", "bytes");
    r.headers.set("Content-Range", fmt::format("bytes */{}", length));
    return r;
}

http::Response build_bytes_response(std::string content_type, std::string cache_control, std::string body) {
    http::Response r;
    r.status = 200;
    // Must come before the next line, which moves content_type away.
    add_media_safety_headers(r.headers, content_type);
    r.headers.set("Content-Type", std::move(content_type));
    r.headers.set("Cache-Control", std::move(cache_control));
    r.body = std::move(body);
    return r;
}

// The content type comes from `filename`, the name that was asked for, and not from `path`, which
// may be called something else on disk.
asio::awaitable<http::Response> serve_local_file(const fs::path& path, std::string_view filename,
                                                 const std::optional<std::string>& range) {
    auto job = [path] { return open_for_serving(path); };
    OpenedFile opened = co_await http::blocking(std::move(job));
    const std::string content_type = get_content_type(filename);
    RequestedRange requested = parse_request_byte_range(range, opened.length);
    if (requested.kind == RequestedRange::Kind::Unsatisfiable)
        co_return build_range_not_satisfiable_response(opened.length);
    http::Response r;
    r.headers.set("Content-Type", content_type);
    r.headers.set("Cache-Control", "max-age=3600");
    r.headers.set("Accept-Ranges", "bytes");
    add_media_safety_headers(r.headers, content_type);
    if (requested.kind == RequestedRange::Kind::Span) {
        r.status = 206;
        r.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", requested.first, requested.last, opened.length));
        // Content-Range names the last byte while the body takes a count, hence the + 1: 0 to 499
        // is 500 bytes.
        r.body = http::FileBody{opened.handle, requested.first, requested.last - requested.first + 1};
    } else {
        r.status = 200;
        r.body = http::FileBody{opened.handle, 0, opened.length};
    }
    co_return r;
}

// Keeps the whole body in memory, so it suits callers that need the bytes themselves; the other
// variant below spools to disk.
asio::awaitable<RemoteFile> fetch_remote_file_with_range(const std::string& url,
                                                         const std::optional<std::string>& range) {
    auto response = co_await start_remote_fetch(url, range);
    RemoteFile out = remote_head(response);
    try {
        out.body = co_await response.read_all();
    } catch (const client::Error& e) {
        throw AppError::internal(fmt::format("读取响应失败: {}", e.what()));
    }
    // The length is what actually arrived, independent of the Content-Length header that
    // remote_head recorded.
    out.length = out.body.size();
    co_return out;
}

asio::awaitable<RemoteFile> fetch_remote_file_to_disk(const std::string& url, const std::optional<std::string>& range) {
    auto response = co_await start_remote_fetch(url, range);
    RemoteFile out = remote_head(response);
    auto make = [] { return anonymous_temp_file(); };
    // Created after the status check, so a refused request leaves no temporary file to deal with.
    out.file = co_await http::blocking(std::move(make));
    // Pieces are gathered up to a megabyte so the blocking pool sees few, large writes.
    std::string pending;
    try {
        while (auto piece = co_await response.next_chunk()) {
            pending += *piece;
            // The threshold is 1048576 bytes, and `pending` can exceed it by at most part of the
            // last piece.
            if (pending.size() >= (1u << 20)) out.length += co_await spool(out.file->fd(), pending);
        }
    } catch (const client::Error& e) {
        throw AppError::internal(fmt::format("读取响应失败: {}", e.what()));
    }
    // Writes what is left below the threshold. Without it a file smaller than a megabyte would
    // come out empty.
    out.length += co_await spool(out.file->fd(), pending);
    co_return out;
}

namespace {
// Takes its strings by value, so the coroutine owns them however long the transfer lasts.
asio::awaitable<http::Response> proxy_from_comfy(std::string url, std::optional<std::string> range) {
    SPDLOG_INFO("[Velmor] view_file: proxying to ComfyUI: {}", client::redact_url(url));
    RemoteFile remote = co_await fetch_remote_file_to_disk(url, range);
    http::Response r;
    // Status and Content-Range are passed on together, so a 206 from ComfyUI stays a consistent
    // partial reply. The local range parser is not involved.
    r.status = remote.status;
    r.headers.set("Content-Type", remote.content_type);
    r.headers.set("Cache-Control", "max-age=300");
    if (remote.content_range) r.headers.set("Content-Range", *remote.content_range);
    if (remote.accept_ranges) r.headers.set("Accept-Ranges", *remote.accept_ranges);
    add_media_safety_headers(r.headers, remote.content_type);
    // The transport writes Content-Length from the spooled body, which is what ComfyUI sent.
    r.body = http::FileBody{remote.file, 0, remote.length};
    co_return r;
}
}  // namespace

HandlerResult view_file(http::Request& req) {
    auto query = req.query<ViewFileQuery>();
    const auto& state = req.state<AppState>();
    auto request = parse_view_request(query.filename, query.subfolder, query.type, "output");
    std::optional<std::string> range;
    // Copied into an owned string, since it is needed after the suspensions that follow.
    if (auto h = req.headers().get("range")) range = std::string(*h);
    auto source = co_await resolve_view_source(state, request);
    if (source.kind == ViewSource::Kind::Local) co_return co_await serve_local_file(source.path, request.filename, range);
    co_return co_await proxy_from_comfy(std::move(source.url), std::move(range));
}

}  // namespace velmor::server::routes::file
