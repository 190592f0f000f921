/*
 * Sends requests to an LLM service, sorts each outcome into success, retry or AppError, and waits
 * between attempts. Both retry loops get their outcome from attempt_once, which builds a fresh
 * request, checks it and reports either a response or a classified TransportFailure. The plain
 * loop hands its final non-2xx answer back to the caller, while the Responses loop reads the body
 * itself and throws. UpstreamStream skips the retries but shares the same checks and error
 * builders. No state is kept between calls; the attempt index lives in the coroutine frame.
 */
#include "server/routes/llm/upstream.hpp"

#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <charconv>
#include <ctime>

#include "http/timing.hpp"
#include "server/logger.hpp"
#include "server/utils/http.hpp"
#include "json/json.hpp"
#include "server/routes/llm/stream/responses_error.hpp"
#include "server/routes/llm/stream/web_search.hpp"
#include "server/routes/llm/text_util.hpp"

namespace velmor::server::routes::llm::upstream {

namespace {

namespace asio = boost::asio;

// Feeds only the retryable= text in build_status_error. The loops decide by their own attempt
// limits, so changing this does not change what is retried.
bool retryable_status_flag(unsigned s) { return s == 401 || s == 403 || s == 408 || (s >= 500 && s <= 504 && s != 501); }

struct StatusMapping {
    const char* code;
    const char* hint;
};

StatusMapping map_status(unsigned s) {
    // Exact statuses come before the 5xx range, which catches what is left: 500 and 501 become
    // llm_upstream_server_error, while 408 or 404 end up as llm_upstream_http_error.
    switch (s) {
        case 400: return {"llm_upstream_bad_request", "上游服务拒绝了当前请求，请检查模型、接口格式和请求参数。"};
        case 401: return {"llm_upstream_unauthorized", "上游服务鉴权失败，请检查 API Key。"};
        case 403: return {"llm_upstream_forbidden", "上游服务拒绝访问，请检查账号权限、模型权限或接口白名单。"};
        case 429: return {"llm_upstream_rate_limited", "上游服务触发限流，请稍后重试。"};
        case 502: return {"llm_upstream_bad_gateway", "上游 LLM 服务暂时不可用，请稍后重试。"};
        case 503: return {"llm_upstream_unavailable", "上游 LLM 服务暂时不可用，请稍后重试。"};
        case 504: return {"llm_upstream_timeout", "上游 LLM 服务暂时不可用，请稍后重试。"};
        default: break;
    }
    if (s >= 500 && s <= 599) return {"llm_upstream_server_error", "上游 LLM 服务返回服务器错误，请稍后重试。"};
    return {"llm_upstream_http_error", "上游 LLM 服务返回错误响应，请检查配置和请求内容。"};
}

// Several of these codes are also listed in is_retryable_responses_stream_error, which compares
// plain strings. A code renamed here has to be renamed there too, or stream errors carrying it
// stop being retried.
StatusMapping map_transport(TransportClass c) {
    switch (c) {
        case TransportClass::timeout: return {"llm_upstream_timeout", "连接上游 LLM 超时，请检查网络或稍后重试。"};
        case TransportClass::connect:
            return {"llm_upstream_connect_failed", "无法连接到上游 LLM 服务，请检查 API Base URL 和网络连通性。"};
        case TransportClass::builder: return {"llm_request_build_failed", "构造 LLM 请求失败，请检查接口配置。"};
        case TransportClass::request:
            return {"llm_upstream_request_failed", "请求上游 LLM 服务失败，请检查网络、代理或接口地址。"};
        case TransportClass::response_body:
            return {"llm_upstream_response_body_error", "读取上游 LLM 响应时连接中断，请稍后重试。"};
        case TransportClass::unknown: break;
    }
    return {"llm_upstream_transport_error", "请求上游 LLM 服务时发生未知传输错误。"};
}

bool only_digits(std::string_view s) {
    // Empty text and signs are refused, so the from_chars calls that follow this check see at
    // least one digit and no minus.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int month_index(std::string_view m) {
    static constexpr std::array<std::string_view, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
    // The result is zero-based to fit tm_mon, so "Jan" gives 0 and "DEC" gives 11. Full month
    // names do not match and give -1.
    std::string l = ascii_lower(m);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (l == names[i]) return static_cast<int>(i);
    return -1;
}

// RFC 2822 date-time: [day-name ","] day month year hour ":" minute [":" second] zone.
std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
    std::vector<std::string> tok;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) tok.push_back(std::move(cur)), cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) tok.push_back(cur);
    std::size_t i = 0;
    // i becomes the index of the day number. "Sun, 06 Nov ..." has the comma in the first token
    // and gives 1, "Sun , 06 ..." has it as its own token and gives 2, and a date without a day
    // name starts at 0. The day name itself is not compared with the date.
    if (!tok.empty() && tok[0].size() >= 4 && tok[0].back() == ',') i = 1;  // "Sun,"
    else if (tok.size() > 1 && tok[1] == ",") i = 2;
    if (tok.size() < i + 5) return std::nullopt;
    auto num = [](const std::string& s, int& out) {
        if (!only_digits(s)) return false;
        auto r = std::from_chars(s.data(), s.data() + s.size(), out);
        return r.ec == std::errc{};
    };
    int day, year;
    if (!num(tok[i], day) || day < 1 || day > 31) return std::nullopt;
    int mon = month_index(tok[i + 1]);
    if (mon < 0 || !num(tok[i + 2], year)) return std::nullopt;
    // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
    if (tok[i + 2].size() == 2) year += year < 50 ? 2000 : 1900;
    const std::string& time = tok[i + 3];
    int hh = 0, mm = 0, ss = 0;
    auto c1 = time.find(':');
    if (c1 == std::string::npos) return std::nullopt;
    auto c2 = time.find(':', c1 + 1);
    if (!num(time.substr(0, c1), hh)) return std::nullopt;
    // Without a second colon the minutes run to the end of the token and seconds stay 0. For
    // 08:49:37, c1 is 2 and c2 is 5, so two characters are taken from index 3, giving 49.
    if (!num(time.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), mm)) return std::nullopt;
    if (c2 != std::string::npos && !num(time.substr(c2 + 1), ss)) return std::nullopt;
    // Second 60 is accepted for leap seconds; timegm carries it into the next minute.
    if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    // Five tokens from the day onward must use up the input, so a date with trailing text such as
    // "(comment)" is refused.
    if (tok.size() != i + 5) return std::nullopt;
    const std::string& zone = tok[i + 4];
    int offset = 0;
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && only_digits(zone.substr(1))) {
        int v = std::stoi(zone.substr(1));
        // The four digits are hours and minutes, not one number: +0530 gives v = 530, then 5 * 60
        // + 30 = 330 minutes, or 19800 seconds.
        offset = (v / 100 * 60 + v % 100) * 60 * (zone[0] == '-' ? -1 : 1);
    } else {
        std::string z = ascii_lower(zone);
        static const std::pair<const char*, int> zones[] = {{"gmt", 0}, {"ut", 0},   {"utc", 0},  {"z", 0},
                                                            {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                                            {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
        bool found = false;
        for (auto [n, h] : zones)
            if (z == n) offset = h * 3600, found = true;
        if (!found) return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC whatever the local time zone is. Subtracting the offset then
    // gives the true instant, so 10:00 +0530 becomes 04:30 UTC.
    return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

std::optional<std::uint64_t> usable_retry_after(const hc::ResponseHead& head) {
    auto v = head.header("Retry-After");
    if (!v) return std::nullopt;
    // A value with control characters other than tab, or with non-ASCII bytes, counts as absent,
    // so the loop falls back to its own delay.
    for (unsigned char c : *v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return parse_retry_after(*v);
}

std::optional<std::string> quota_code(const boost::json::value& body) {
    static constexpr std::array<std::string_view, 3> QUOTA{"insufficient_quota", "usage_limit_reached",
                                                           "organization_usage_limit_exceeded"};
    const boost::json::value* code = nullptr;
    if (auto* o = body.if_object()) {
        if (auto* e = o->if_contains("error"); e && e->is_object())
            if (auto* c = e->as_object().if_contains("code"); c && c->is_string()) code = c;
        // The nested error.code wins. The top-level code is consulted only when the nested one is
        // missing or not a string. The comparison below is exact and case-sensitive.
        if (!code)
            if (auto* c = o->if_contains("code"); c && c->is_string()) code = c;
    }
    if (!code) return std::nullopt;
    std::string_view s = code->as_string();
    for (auto q : QUOTA)
        if (s == q) return std::string(s);
    return std::nullopt;
}

// The whole details string has to match; an error whose details hold anything more is treated as
// not started.
bool started_details(const AppError& e) { return e.details && *e.details == "response_started=true"; }

}  // namespace

std::string_view kind_word(TransportClass cls) {
    switch (cls) {
        case TransportClass::timeout: return "timeout";
        case TransportClass::connect: return "connect";
        case TransportClass::builder: return "builder";
        case TransportClass::request: return "request";
        case TransportClass::response_body: return "response_body";
        case TransportClass::unknown: break;
    }
    return "unknown";
}

// Builder failures are left out because the same input would fail the same way again, and unknown
// is left out because classify puts cancellation and redirect overruns there.
bool is_retried(TransportClass cls) {
    return cls == TransportClass::timeout || cls == TransportClass::connect || cls == TransportClass::request ||
           cls == TransportClass::response_body;
}

TransportFailure classify(const hc::Error& error, bool while_reading_body) {
    TransportFailure f;
    f.message = error.what();
    f.causes.push_back(std::string("curl: ") + std::string(hc::to_string(error.kind)));
    switch (error.kind) {
        case hc::Error::Kind::Timeout: f.cls = TransportClass::timeout; break;
        case hc::Error::Kind::Connect:
        case hc::Error::Kind::Resolve:
        case hc::Error::Kind::Tls: f.cls = TransportClass::connect; break;
        case hc::Error::Kind::BodyWrite: f.cls = TransportClass::response_body; break;
        case hc::Error::Kind::TooManyRedirects:
        case hc::Error::Kind::Cancelled: f.cls = TransportClass::unknown; break;
        case hc::Error::Kind::Other:
            // Only this kind depends on the phase. A timeout or connection error keeps its class
            // even when it occurs while a body is being read.
            f.cls = while_reading_body ? TransportClass::response_body : TransportClass::request;
            break;
    }
    return f;
}

// Limits count the first attempt too, so 2 means one retry and 1 means none. The loops compare i +
// 1 with this value.
int send_request_attempt_limit(unsigned s) {
    if (s == 401 || s == 403) return 2;
    if (s == 408 || s == 500 || s == 502 || s == 503 || s == 504) return 3;
    return 1;
}

int responses_attempt_limit(unsigned s) { return s == 429 ? 3 : send_request_attempt_limit(s); }

std::chrono::milliseconds retry_delay(int attempt_index) {
    // With at most three attempts only indexes 0 and 1 are reached, since no wait follows the last
    // one.
    return attempt_index == 0 ? std::chrono::milliseconds(300) : std::chrono::milliseconds(900);
}



AppError build_status_error(unsigned status, std::string_view body, std::size_t limit) {
    // Redaction has to come before the cut. Cutting first could shorten a key until its pattern no
    // longer matches: "sk-" followed by three characters is below the minimum of six and would
    // stay readable.
    std::string cut = truncate_for_log(redact_secrets(body), limit);
    std::string message = "LLM API error: HTTP " + status_text(status);
    if (!cut.empty()) message += " - " + cut;
    auto m = map_status(status);
    AppError e = AppError::with_hint(std::move(message), m.hint, static_cast<std::uint16_t>(status)).with_code(m.code);
    e.details = "upstream_status=" + std::to_string(status) + " retryable=" + (retryable_status_flag(status) ? "true" : "false");
    return e;
}

AppError build_transport_error(const TransportFailure& failure) {
    // The failure's own text comes first and its causes follow, up to six entries in all. A cause
    // equal to the entry before it is dropped, and the comparison uses the redacted text, so two
    // causes differing only in a masked key collapse into one.
    std::vector<std::string> list{redact_secrets(failure.message)};
    for (const auto& c : failure.causes) {
        if (list.size() >= 6) break;
        std::string r = redact_secrets(c);
        if (r != list.back()) list.push_back(std::move(r));
    }
    std::string chain;
    for (std::size_t i = 0; i < list.size(); ++i) chain += (i ? ": " : "") + list[i];
    chain = truncate_for_log(chain, 800);
    auto kind = kind_word(failure.cls);
    SPDLOG_ERROR("[Velmor] LLM API Error ({}): {}", kind, chain);
    auto m = map_transport(failure.cls);
    // The upstream gave no usable status here, so one is assigned: 504 for a timeout and 502 for
    // the rest, builder failures included.
    std::uint16_t status = failure.cls == TransportClass::timeout ? 504 : 502;
    // The message carries only the first entry; the full chain goes to the log line and the
    // details.
    AppError e = AppError::with_hint("LLM API request failed: " + list.front(), m.hint, status).with_code(m.code);
    e.details = "transport_error_kind=" + std::string(kind) + " retryable=" + (is_retried(failure.cls) ? "true" : "false") +
                " cause=" + chain;
    return e;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    auto t = trim_ws(value);
    if (!t.empty() && t != "+" && t != "-") {
        // A leading plus is accepted, so "+5" gives 5. A value such as "-5" is not all digits,
        // goes on to the date parser and ends as nullopt.
        auto digits = t.front() == '+' ? t.substr(1) : t;
        if (only_digits(digits)) {
            std::uint64_t v = 0;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            if (r.ec == std::errc{} && r.ptr == digits.data() + digits.size()) return v;
            // The digits overflowed 64 bits. Such a value cannot be a date either, so parsing ends
            // here.
            return std::nullopt;
        }
    }
    auto when = parse_rfc2822(value);
    if (!when) return std::nullopt;
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    // A date that has already passed gives 0, meaning retry without waiting, which differs from
    // nullopt, where the caller picks its own delay.
    return *when > now ? static_cast<std::uint64_t>(*when - now) : 0;
}

bool is_retryable_responses_stream_error(const AppError& error) {
    static constexpr std::array<std::string_view, 9> CODES{
        "llm_upstream_timeout",           "llm_upstream_overloaded",        "llm_upstream_rate_limited",
        "llm_upstream_server_error",      "llm_upstream_connect_failed",    "llm_upstream_request_failed",
        "llm_upstream_response_body_error", "llm_responses_stream_incomplete", "llm_responses_stream_decode_error"};
    // Without a code there is nothing to match, so the error is final.
    if (!error.code) return false;
    for (auto c : CODES)
        if (*error.code == c) return true;
    return false;
}


asio::awaitable<std::string> read_body_lossy(hc::StreamingResponse& response) {
    try {
        co_return co_await response.read_all();
    } catch (const hc::Error&) {
        // The status is already known at this point, so a broken body should not replace the HTTP
        // error with a transport error. Exceptions other than hc::Error still pass through.
        co_return std::string{};
    }
}

namespace {

// A URL that libcurl would refuse is a request-building failure, not a network one.
std::optional<TransportFailure> check_buildable(const hc::Request& request) {
    auto parsed = boost::urls::parse_absolute_uri(request.url);
    std::string scheme = parsed ? ascii_lower(parsed->scheme()) : "";
    if (!parsed || (scheme != "http" && scheme != "https") || parsed->host().empty())
        return TransportFailure{TransportClass::builder, "builder error: invalid URL", {"relative URL without a base"}};
    for (const auto& [name, value] : request.headers)
        for (char c : value)
            if (c == '\r' || c == '\n' || c == '\0')
                return TransportFailure{TransportClass::builder, "builder error: invalid header value", {name}};
    return std::nullopt;
}

// After attempt_once returns, exactly one of the two fields is set; the loops test failure first
// and then use response without another check.
struct Attempt {
    std::optional<hc::StreamingResponse> response;
    std::optional<TransportFailure> failure;
};

asio::awaitable<Attempt> attempt_once(const RequestBuilder& build) {
    // The builder runs once per attempt because the request is moved into send_streaming and
    // cannot be sent again. The reference to build stays valid across suspension since both loops
    // own the builder in their coroutine frames.
    hc::Request request = build();
    Attempt a;
    if (auto bad = check_buildable(request)) {
        a.failure = std::move(bad);
        co_return a;
    }
    try {
        a.response.emplace(co_await server::utils::http::HTTP_LLM().send_streaming(std::move(request)));
    } catch (const hc::Error& e) {
        a.failure = classify(e, false);
    }
    co_return a;
}

}  // namespace

asio::awaitable<hc::StreamingResponse> send_request(std::string label, RequestBuilder build) {
    for (int i = 0;; ++i) {
        Attempt a = co_await attempt_once(build);
        if (a.failure) {
            // A failure that is not retryable, or that hits the third attempt, is thrown. The log
            // shows i + 2 because it names the attempt about to start.
            if (i + 1 < MAX_ATTEMPTS && is_retried(a.failure->cls)) {
                SPDLOG_WARN("[Velmor] LLM upstream {} transport error {}; retrying same request ({}/3)", label,
                            redact_secrets(a.failure->message), i + 2);
                co_await http::timing::sleep_for(retry_delay(i));
                continue;
            }
            throw build_transport_error(*a.failure);
        }
        unsigned status = a.response->status;
        if (status >= 200 && status <= 299) co_return std::move(*a.response);
        int limit = send_request_attempt_limit(status);
        // Transport failures and bad statuses share the index i. If attempt 0 fails to connect and
        // attempt 1 returns 403, the limit is 2 and i + 1 is 2, so that 403 is returned without
        // another try.
        if (i + 1 < limit) {
            SPDLOG_WARN("[Velmor] LLM upstream {} returned HTTP {}; retrying same request ({}/{})", label, status, i + 2,
                        limit);
            a.response.reset();  // dropped unread
            co_await http::timing::sleep_for(retry_delay(i));
            continue;
        }
        co_return std::move(*a.response);
    }
}

asio::awaitable<boost::json::value> send_responses_request(std::string label, RequestBuilder build,
                                                           ResponsesOptions options, ResponsesStreamReader read_stream) {
    for (int i = 0;; ++i) {
        Attempt a = co_await attempt_once(build);
        if (a.failure) {
            if (i + 1 < MAX_ATTEMPTS && is_retried(a.failure->cls)) {
                SPDLOG_WARN("[Velmor] LLM upstream {} transport error {}; retrying full Responses request ({}/3)", label,
                            redact_secrets(a.failure->message), i + 2);
                co_await http::timing::sleep_for(retry_delay(i));
                continue;
            }
            throw build_transport_error(*a.failure);
        }
        hc::StreamingResponse& response = *a.response;
        auto retry_after = usable_retry_after(response);
        // A requested wait above 30 seconds rules out the retry altogether rather than being
        // shortened. The wait computed next is used only while wait_allowed holds, so it stays at
        // or below 30000 ms.
        bool wait_allowed = !retry_after || *retry_after <= MAX_RETRY_AFTER_SECONDS;
        auto wait = retry_after ? std::chrono::milliseconds(*retry_after * 1000) : retry_delay(i);
        unsigned status = response.status;
        std::optional<AppError> stream_error;
        if (status >= 200 && status <= 299) {
            try {
                co_return co_await read_stream(response);
            } catch (AppError& e) {
                // The error is carried out of the handler because co_await is not allowed inside a
                // catch block, and the retry path below has to sleep.
                stream_error = std::move(e);
            }
        } else {
            std::string body = co_await read_body_lossy(response);
            std::optional<boost::json::value> parsed;
            try {
                parsed = json::parse(body);
            } catch (const std::exception&) {
            }
            // This check has to precede the retry decision. A 429 with insufficient_quota would
            // otherwise be sent up to three times, although waiting does not restore a used-up
            // quota.
            if (parsed && quota_code(*parsed)) throw responses_error::event_error(*parsed, body);
            int limit = responses_attempt_limit(status);
            if (i + 1 < limit && wait_allowed) {
                SPDLOG_WARN("[Velmor] LLM upstream {} returned HTTP {}; retrying full Responses request ({}/{})", label,
                            status, i + 2, limit);
                a.response.reset();
                co_await http::timing::sleep_for(wait);
                continue;
            }
            // Both statuses have an attempt limit of 1, so they arrive here without a retry. The
            // body text decides whether web search was the reason; any other 400 or 501 falls
            // through to the general status error.
            if (options.web_search && (status == 400 || status == 501) &&
                is_openai_web_search_compat_error_text(body))
                throw agent_web_search_unsupported("OpenAI Responses web search was rejected: " +
                                                                  truncate_for_log(redact_secrets(body), 300));
            throw build_status_error(status, body, 200);
        }
        // The reference points into stream_error, not into the response, so it remains valid after
        // the reset below.
        AppError& e = *stream_error;
        // All conditions must hold: attempts left, a retryable code, no output received yet unless
        // the caller allows repeating it, and an acceptable Retry-After. The whole request is sent
        // again, so a retry after output has started produces that output a second time.
        if (i + 1 < MAX_ATTEMPTS && is_retryable_responses_stream_error(e) &&
            (options.retry_after_started || !started_details(e)) && wait_allowed) {
            SPDLOG_WARN("[Velmor] LLM upstream {} stream error code={}; retrying full Responses request ({}/3)", label,
                        e.code.value_or("unknown"), i + 2);
            a.response.reset();
            co_await http::timing::sleep_for(wait);
            continue;
        }
        throw std::move(e);
    }
}

asio::awaitable<UpstreamStream> UpstreamStream::open(const hc::Client& client, hc::Request request) {
    // The URL and headers are checked before sending, so a malformed request is reported as a
    // build failure and no connection is tried.
    if (auto bad = check_buildable(request)) throw build_transport_error(*bad);
    std::optional<hc::StreamingResponse> response;
    try {
        response.emplace(co_await client.send_streaming(std::move(request)));
    } catch (const hc::Error& e) {
        throw build_transport_error(classify(e, false));
    }
    if (response->status < 200 || response->status > 299) {
        std::string body = co_await read_body_lossy(*response);
        throw build_status_error(response->status, server::logger::lossy_utf8(body), 200);
    }
    // The constructor is private and this is its only call, so a stream obtained from open starts
    // with a 2xx answer.
    co_return UpstreamStream(std::move(*response));
}

asio::awaitable<std::optional<std::string>> UpstreamStream::next() {
    try {
        co_return co_await response_.next_chunk();
    } catch (const hc::Error& e) {
        // Passing true makes an unspecific client error count as a broken response body. Nothing
        // is retried here, as earlier chunks may already have been handed to the caller.
        throw build_transport_error(classify(e, true));
    }
}

}  // namespace velmor::server::routes::llm::upstream
