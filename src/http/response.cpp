/*
 * Builds the Response values that handlers return: in-memory text, a file region, an event stream
 * or a websocket upgrade. Nothing is sent here; the builders fill in status, headers and one body
 * alternative, and the stream bodies carry a callback or an open descriptor for later use. The
 * private helpers interpret request headers: file() hands Range to parse_range() and turns its
 * outcome into 200, 206 or 416, while websocket() checks comma-separated header lists through
 * header_has_token().
 */
#include "http/response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace velmor::http {

namespace {

// Both ends are included, so the byte count is last - first + 1.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;  // inclusive
};

// None leads to the whole file with 200, Unsatisfiable to 416.
enum class RangeResult { None, Satisfiable, Unsatisfiable };

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Refuses before multiplying so the next step cannot wrap: the largest v let through is
        // 1844674407370955160, and ten times that plus 9 still fits in 64 bits.
        if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". A header we cannot read, or one asking
// for several ranges, is ignored and the whole file is served.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size()) return RangeResult::None;
    // The unit is matched without regard to case; the cast is needed because std::tolower is
    // undefined for negative char values.
    for (std::size_t i = 0; i < unit.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return RangeResult::None;
    std::string_view spec = trim(header.substr(unit.size()));
    if (spec.find(',') != std::string_view::npos) return RangeResult::None;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeResult::None;
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    // Suffix form, the last n bytes: with size 10, "-3" gives 7-9 and "-500" is cut to the whole
    // file, 0-9. The size check keeps size - 1 from wrapping on an empty file.
    if (a.empty()) {
        auto n = parse_u64(b);
        if (!n) return RangeResult::None;
        if (*n == 0 || size == 0) return RangeResult::Unsatisfiable;
        std::uint64_t len = std::min(*n, size);
        out = {size - len, size - 1};
        return RangeResult::Satisfiable;
    }
    auto first = parse_u64(a);
    if (!first) return RangeResult::None;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
        last = parse_u64(b);
        if (!last) return RangeResult::None;
        if (*last < *first) return RangeResult::Unsatisfiable;
    }
    // Also catches an empty file, so size - 1 below cannot wrap. An end past the file is clamped:
    // 90-500 of 100 bytes becomes 90-99.
    if (*first >= size) return RangeResult::Unsatisfiable;
    out = {*first, last ? std::min(*last, size - 1) : size - 1};
    return RangeResult::Satisfiable;
}

// Searches repeated headers as well as the list inside one value, so "keep-alive, Upgrade"
// contains the token upgrade.
bool header_has_token(const Headers& h, std::string_view name, std::string_view token) {
    for (auto value : h.get_all(name)) {
        while (!value.empty()) {
            auto comma = value.find(',');
            if (iequals(trim(value.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

}  // namespace

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Response text(unsigned status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Response bytes(unsigned status, std::string body, std::string content_type) {
    return text(status, std::move(body), std::move(content_type));
}

Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response json_text(std::string body, unsigned status) {
    return text(status, std::move(body), "application/json");
}

Response file(const Request& req, const std::filesystem::path& path, std::string content_type) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    // Takes ownership of the descriptor at once, so the throws below close it while unwinding.
    auto handle = std::make_shared<FileHandle>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path.string());
    if (S_ISDIR(st.st_mode))
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), path.string());
    const auto size = static_cast<std::uint64_t>(st.st_size);

    Response r;
    r.headers.set("Content-Type", std::move(content_type));
    r.headers.set("Accept-Ranges", "bytes");
    ByteRange range{0, size ? size - 1 : 0};
    RangeResult rr = RangeResult::None;
    if (auto h = req.headers().get("range")) rr = parse_range(*h, size, range);
    if (rr == RangeResult::Unsatisfiable) {
        r.status = 416;
        // The size stands in place of a range, and the body stays the empty string.
        r.headers.set("Content-Range", "bytes */" + std::to_string(size));
        return r;
    }
    if (rr == RangeResult::Satisfiable) {
        r.status = 206;
        r.headers.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                           std::to_string(range.last) + "/" + std::to_string(size));
        // For 2-5 of a 10-byte file the header reads "bytes 2-5/10" and the body has offset 2 and
        // length 4. The shared handle keeps the file open after this function returns.
        r.body = FileBody{handle, range.first, range.last - range.first + 1};
    } else {
        r.status = 200;
        r.body = FileBody{handle, 0, size};
    }
    return r;
}

Response sse(std::function<asio::awaitable<void>(SseStream&)> producer,
             std::optional<SseKeepAlive> keep_alive) {
    Response r;
    r.headers.set("Content-Type", "text/event-stream");
    r.headers.set("Cache-Control", "no-cache");
    r.body = SseBody{std::move(producer), std::move(keep_alive)};
    return r;
}

// The session is stored, not run. A method other than GET gets 405; the header checks that follow
// answer 400 at the first failure.
Response websocket(const Request& req, std::function<asio::awaitable<void>(WebSocket&)> session) {
    const auto& h = req.headers();
    if (req.method() != "GET") return text(405, "Request method must be `GET`");
    if (!header_has_token(h, "connection", "upgrade"))
        return text(400, "Connection header did not include 'upgrade'");
    if (!header_has_token(h, "upgrade", "websocket"))
        return text(400, "`Upgrade` header did not include 'websocket'");
    if (auto v = h.get("sec-websocket-version"); !v || trim(*v) != "13")
        return text(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!h.has("sec-websocket-key")) return text(400, "`Sec-WebSocket-Key` header missing");
    Response r;
    r.status = 101;
    r.body = WebSocketBody{std::move(session)};
    return r;
}

}  // namespace velmor::http
