/*
 * Gives route code its view of a request: path and query, path parameters, the body whole or in
 * pieces, and a parsed multipart form, with the header and text decoding these need. The body is
 * read once and body_state_ tracks it: buffer_body runs the installed source, whose outcome is
 * read from the state, and body and multipart need that to have happened first. With a chunk
 * source, read_body_chunk switches Pending to Streaming instead, after which body refuses.
 * TooLarge and Failed become a Rejection in whichever reader is called.
 */
#include "http/request.hpp"

#include <cstdlib>

#include "http/internal.hpp"

namespace velmor::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

namespace detail {

// Walks the parameters after the first semicolon. In form-data; name="a;b"; filename=x the quotes
// keep a;b whole, so filename gives x. Returns the first match, and nullopt if there is none.
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
    std::size_t pos = header.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = header.substr(pos + 1);
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        rest.remove_prefix(i);
        std::size_t eq = rest.find('=');
        std::size_t semi = rest.find(';');
        // An = after the next semicolon belongs to a later parameter, so a bare word such as foo
        // in "; foo; name=x" is passed over.
        if (eq != std::string_view::npos && (semi == std::string_view::npos || eq < semi)) {
            std::string_view name = trim(rest.substr(0, eq));
            std::string_view value_part = rest.substr(eq + 1);
            std::string value;
            std::size_t consumed = 0;
            if (!value_part.empty() && value_part[0] == '"') {
                std::size_t j = 1;
                for (; j < value_part.size() && value_part[j] != '"'; ++j) {
                    // A backslash makes the next character literal, so an escaped quote does not
                    // end the value.
                    if (value_part[j] == '\\' && j + 1 < value_part.size()) ++j;
                    value.push_back(value_part[j]);
                }
                consumed = j + 1;
            } else {
                std::size_t end = value_part.find(';');
                value = std::string(trim(value_part.substr(0, end)));
                consumed = end == std::string_view::npos ? value_part.size() : end;
            }
            if (iequals(name, key)) return value;
            // For an unclosed quote consumed lies one past the end, hence the min.
            std::size_t next = value_part.find(';', std::min(consumed, value_part.size()));
            if (next == std::string_view::npos) return std::nullopt;
            // Turns the position back into an offset of header; both views share its storage, so
            // the pointers can be subtracted.
            pos = static_cast<std::size_t>(value_part.data() + next - header.data());
            continue;
        }
        if (semi == std::string_view::npos) return std::nullopt;
        pos = static_cast<std::size_t>(rest.data() + semi - header.data());
    }
    return std::nullopt;
}

std::optional<std::string> multipart_boundary(const Headers& headers) {
    auto ct = headers.get("content-type");
    if (!ct) return std::nullopt;
    std::string mime = lower(trim(ct->substr(0, ct->find(';'))));
    if (mime != "multipart/form-data") return std::nullopt;
    // Read from the original header, not the lowered copy, because a boundary is case-sensitive.
    auto boundary = header_param(*ct, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    return boundary;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Two digits must follow: %41 gives 4 * 16 + 1 = 65, the letter A, while %4 at the end
            // is refused.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned char c = p[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        // n counts the bytes that follow and cp collects the payload bits: for E2 82 AC it holds
        // 2, then 0x82, then 0x20AC, the euro sign.
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses encodings longer than needed (C0 80 would give 0), values above the Unicode
        // range, and surrogates.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::optional<double> parse_float(std::string_view s) {
    bool plus = !s.empty() && s[0] == '+';
    if (plus) s.remove_prefix(1);
    // from_chars takes no leading plus, so one is removed above; ++1 and +-1 are still refused.
    if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be used, so 1.5x fails; 1e999 fails as out of range.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_json_content_type(const Headers& headers) {
    auto ct = headers.get("content-type");
    if (!ct) return false;
    std::string mime = lower(trim(ct->substr(0, ct->find(';'))));
    constexpr std::string_view app = "application/";
    if (mime.compare(0, app.size(), app) != 0) return false;
    std::string_view sub = std::string_view(mime).substr(app.size());
    if (sub == "json") return true;
    // Something must precede the suffix: application/problem+json passes, application/+json does
    // not.
    return sub.size() > 5 && sub.substr(sub.size() - 5) == "+json";
}

}  // namespace detail

// Gives the first part with the name; the pointer holds as long as parts is not changed.
const MultipartPart* MultipartForm::find(std::string_view name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

Request::Request(std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)),
      body_(std::move(body)) {}

std::string_view Request::path() const noexcept {
    std::string_view t = target_;
    return t.substr(0, t.find('?'));
}

// Splits at the first question mark, so /a?b=c?d gives b=c?d, still percent-encoded.
std::string_view Request::query_string() const noexcept {
    std::string_view t = target_;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::string_view Request::body() const {
    // The refusals throw on each call, so no case falls into the next.
    switch (body_state_) {
        case BodyState::TooLarge: rejection::body_too_large();
        case BodyState::Failed: rejection::body_unreadable(body_error_);
        case BodyState::Pending:
            // Only a handler reached outside the router sees this; it is a wiring mistake.
            throw std::logic_error("request body read before it was buffered");
        case BodyState::Streaming: throw std::logic_error("request body was read as a stream");
        case BodyState::Buffered: break;
    }
    return body_;
}

asio::awaitable<std::optional<std::string>> Request::read_body_chunk() {
    if (body_state_ == BodyState::Pending) {
        if (chunk_source_) {
            body_state_ = BodyState::Streaming;
            // Dropped so that buffer_body cannot start a second read of the same body.
            body_source_ = nullptr;
        } else {
            co_await buffer_body();
        }
    }
    switch (body_state_) {
        case BodyState::TooLarge: rejection::body_too_large();
        case BodyState::Failed: rejection::body_unreadable(body_error_);
        case BodyState::Pending: throw std::logic_error("request body has no source");
        case BodyState::Buffered: {
            // Pieces of the size the transport would hand out, so callers see the same shape.
            constexpr std::size_t piece = 256 * 1024;
            // A body of 600 KiB comes out as 256, 256 and 88 KiB, then nullopt; body_offset_ does
            // not affect what body() returns.
            if (body_offset_ >= body_.size()) co_return std::nullopt;
            std::size_t n = std::min(piece, body_.size() - body_offset_);
            std::string out = body_.substr(body_offset_, n);
            body_offset_ += n;
            co_return out;
        }
        case BodyState::Streaming: break;
    }
    if (!chunk_source_) co_return std::nullopt;
    auto piece = co_await chunk_source_(*this);
    // The source reports a failure through the state, not the return value, so the state is
    // checked before piece. It stays set, and a later call throws again.
    if (body_state_ == BodyState::TooLarge || body_state_ == BodyState::Failed) {
        chunk_source_ = nullptr;
        if (body_state_ == BodyState::TooLarge) rejection::body_too_large();
        rejection::body_unreadable(body_error_);
    }
    if (!piece) chunk_source_ = nullptr;
    co_return piece;
}

asio::awaitable<void> Request::buffer_body() {
    if (body_state_ == BodyState::Pending && body_source_) {
        // Moved into the coroutine frame, so the function lives through its own await and a second
        // call finds nothing to run.
        auto source = std::move(body_source_);
        body_source_ = nullptr;
        co_await source(*this);
    }
}

// Ignores params_error_, unlike raw_param, which turns it into a 400.
std::optional<std::string> Request::path_param(std::string_view name) const {
    for (const auto& [n, v] : params_)
        if (n == name) return v;
    return std::nullopt;
}

const std::string& Request::raw_param(std::string_view name) const {
    if (!params_error_.empty()) rejection::invalid_url(params_error_);
    for (const auto& [n, v] : params_)
        if (n == name) return v;
    // A name missing from the route is a mistake in the code, not in the request, hence
    // logic_error and no Rejection.
    throw std::logic_error("route has no path parameter `" + std::string(name) + "`");
}

MultipartForm Request::multipart() const {
    auto boundary = detail::multipart_boundary(headers_);
    if (!boundary) throw Rejection(400, std::string(rejection::kBoundary));
    std::string_view data = body();
    auto malformed = [] { return Rejection(400, std::string(rejection::kMultipartBody)); };

    const std::string delim = "--" + *boundary;
    MultipartForm form;
    std::size_t pos = data.find(delim);
    if (pos == std::string_view::npos) throw malformed();
    pos += delim.size();
    for (;;) {
        // pos is at most data.size() here, which substr requires; at the end it gives an empty
        // view and the line break test below fails.
        if (data.substr(pos, 2) == "--") break;  // closing delimiter
        // Skip transport padding, then the line break after the delimiter.
        while (pos < data.size() && (data[pos] == ' ' || data[pos] == '\t')) ++pos;
        if (data.substr(pos, 2) != "\r\n") throw malformed();
        pos += 2;
        std::size_t head_end = data.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) throw malformed();
        MultipartPart part;
        std::string_view head = data.substr(pos, head_end - pos);
        while (!head.empty()) {
            std::size_t eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) throw malformed();
            part.headers.add(trim(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        }
        std::size_t body_start = head_end + 4;
        // The line break before the delimiter is not part of the body. Without a further delimiter
        // the whole form is refused, not cut short.
        std::size_t next = data.find("\r\n" + delim, body_start);
        if (next == std::string_view::npos) throw malformed();
        part.body = std::string(data.substr(body_start, next - body_start));
        if (auto cd = part.headers.get("content-disposition")) {
            part.name = detail::header_param(*cd, "name").value_or("");
            part.filename = detail::header_param(*cd, "filename");
        }
        if (auto pct = part.headers.get("content-type")) part.content_type = std::string(*pct);
        form.parts.push_back(std::move(part));
        // Skips the line break and the delimiter: with --abc and next at 100, pos becomes 107.
        pos = next + 2 + delim.size();
        if (pos > data.size()) throw malformed();
    }
    return form;
}

}  // namespace velmor::http
