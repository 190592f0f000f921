/*
 * Turns failures of the HTTP client into AppErrors and renders status codes and long texts for
 * messages. For a transport failure, the error kind selects one constant row of status, code, hint
 * and retry flag; that row is then combined with the failure's own text, logged, and copied into
 * the returned error. The status helpers and the truncation work on their arguments alone. Nothing
 * mutable is kept between calls.
 */
#include "server/routes/llm/stream/upstream.hpp"

#include <spdlog/spdlog.h>

namespace velmor::server::routes::llm::upstream {
namespace {

// One row of the failure table. The pointers refer to string literals, so a row owns nothing.
// `kind` and `retryable` appear only in the log line and the details text, while `status`, `code`
// and `hint` shape the AppError itself.
struct TransportClass {
    const char* kind;
    bool retryable;
    std::uint16_t status;
    const char* code;
    const char* hint;
};

// Returns a reference to a function-local static, so the row outlives the call and callers may
// hold it without copying.
const TransportClass& transport_class_of(http::client::Error::Kind kind) {
    using K = http::client::Error::Kind;
    static const TransportClass timeout{"timeout", true, 504, "llm_upstream_timeout",
                                        "连接上游 LLM 超时，请检查网络或稍后重试。"};
    static const TransportClass connect{"connect", true, 502, "llm_upstream_connect_failed",
                                        "无法连接到上游 LLM 服务，请检查 API Base URL 和网络连通性。"};
    static const TransportClass request{"request", true, 502, "llm_upstream_request_failed",
                                        "请求上游 LLM 服务失败，请检查网络、代理或接口地址。"};
    static const TransportClass body{"response_body", true, 502, "llm_upstream_response_body_error",
                                     "读取上游 LLM 响应时连接中断，请稍后重试。"};
    static const TransportClass unknown{"unknown", false, 502, "llm_upstream_transport_error",
                                        "请求上游 LLM 服务时发生未知传输错误。"};
    // There is no default case: a redirect loop, a cancellation or an unlisted kind leaves the
    // switch and gets the one row marked as not retryable.
    switch (kind) {
        case K::Timeout: return timeout;
        case K::Connect:
        case K::Resolve:
        case K::Tls: return connect;
        case K::BodyWrite: return body;
        case K::Other: return request;
        case K::TooManyRedirects:
        case K::Cancelled: break;
    }
    return unknown;
}

}  // namespace

std::string reason_phrase(unsigned status) {
    static const std::pair<unsigned, const char*> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // A linear scan, so the order of the table is only for the reader. A code without a row, such
    // as 306, falls through to the placeholder.
    for (const auto& [code, phrase] : phrases) {
        if (code == status) return phrase;
    }
    return "<unknown status code>";
}

std::string status_text(unsigned status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Counts UTF-8 lead bytes and cuts at the byte where character limit + 1 begins. With limit 2,
// "aéb" counts "a" and "é", meets "b" at byte 3 and yields "aé...[truncated]". The marker comes on
// top of the limit.
std::string truncate_for_log(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so they are neither counted nor
        // considered as a place to cut.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == limit) return std::string(text.substr(0, i)) + "...[truncated]";
        ++chars;
    }
    return std::string(text);
}

// The log line and the details carry the cause cut to 800 characters, whereas the error's main
// message keeps the full text.
AppError build_transport_error(const http::client::Error& error) {
    const auto& cls = transport_class_of(error.kind);
    // The client reports one text per failure; it is the whole cause chain.
    std::string chain = truncate_for_log(error.what(), 800);
    SPDLOG_ERROR("[Velmor] LLM API Error ({}): {}", cls.kind, chain);
    auto e = AppError::with_hint(std::string("LLM API request failed: ") + error.what(), cls.hint, cls.status);
    e.with_code(cls.code);
    // The details are a flat key=value text with the cause last, because the cause is free text
    // and may itself contain spaces or equals signs.
    e.details = fmt::format("transport_error_kind={} retryable={} cause={}", cls.kind, cls.retryable ? "true" : "false",
                            chain);
    return e;
}

}  // namespace velmor::server::routes::llm::upstream
