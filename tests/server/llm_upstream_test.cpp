// The retry table, the status and transport error mapping, Retry-After and truncation.
#include <boost/asio/ip/tcp.hpp>

#include "server/routes/llm/upstream.hpp"
#include "server/routes/llm/text_util.hpp"
#include "llm_test_support.hpp"

namespace velmor::testing::llm {
namespace {

using namespace server::routes::llm;
namespace hc = velmor::http::client;

// Covers the layer that sends an LLM request: how often it tries again, and how statuses and
// transport failures become an AppError. The retry tests queue replies on a fake upstream, or use
// a port nobody listens on, and count requests and log lines; the others call the mapping and
// parsing functions directly. A status that exhausts its attempts comes back as a response,
// whereas a transport failure is thrown, so the tests use final_status for one and error_of for
// the other.
upstream::RequestBuilder post_to(std::string url) {
    // The url is captured by value because the builder outlives this call. Each invocation makes a
    // complete request, so a retry does not depend on what an earlier attempt consumed.
    return [url] {
        hc::Request r;
        r.method = "POST";
        r.url = url;
        r.body = "{}";
        return r;
    };
}

// Returns error statuses as well, since send_request hands the last response back instead of
// throwing.
unsigned final_status(FakeUpstream& fake) {
    auto response = run(upstream::send_request("chat", post_to(fake.base_url() + "/v1/chat/completions")));
    return response.status;
}

TEST(LlmUpstreamRetries, AttemptsFollowTheStatusTable) {
    fast_waits();
    struct Case {
        std::vector<unsigned> statuses;
        // Counts all requests including the first, so the number of warnings is one less.
        std::size_t attempts;
        unsigned final;
        std::vector<std::string> warnings;
    };
    // The limit follows the latest status, not the first. In the third row 503 allows three
    // attempts, but the second answers 401, whose limit is two, so it ends there; the warning
    // still says 2/3 because it was written after the 503.
    for (const auto& c : std::vector<Case>{
             {{503, 503, 503}, 3, 503, {"returned HTTP 503; retrying same request (2/3)", "(3/3)"}},
             {{401, 401}, 2, 401, {"returned HTTP 401; retrying same request (2/2)"}},
             {{503, 401}, 2, 401, {"(2/3)"}},
             {{429}, 1, 429, {}},
             {{400}, 1, 400, {}},
             {{501}, 1, 501, {}},
             {{502, 200}, 2, 200, {"(2/3)"}},
         }) {
        FakeUpstream fake;
        for (unsigned s : c.statuses) fake.enqueue(Reply::json(s, R"({"error":"x"})"));
        LogCapture logs;
        EXPECT_EQ(final_status(fake), c.final);
        EXPECT_EQ(fake.requests().size(), c.attempts) << c.statuses.front();
        // One warning per retry and none for the final answer: three 503 replies give two lines.
        EXPECT_EQ(logs.count("[Velmor] LLM upstream chat returned HTTP"), c.warnings.size());
        for (const auto& w : c.warnings) EXPECT_EQ(logs.count(w), 1u) << w;
    }
}

TEST(LlmUpstreamRetries, DelaysAndLimitsPerStatus) {
    // The argument counts from zero, so 0 is the wait before the second attempt. The wait triples
    // from one step to the next.
    EXPECT_EQ(upstream::retry_delay(0), std::chrono::milliseconds(300));
    EXPECT_EQ(upstream::retry_delay(1), std::chrono::milliseconds(900));
    struct Case {
        unsigned status;
        int plain;
        int responses;
    };
    // The two limits differ only for 429: one attempt on the plain path, three on the responses
    // path. Among the 5xx codes, 501 and 505 are not retried.
    for (auto c : std::initializer_list<Case>{{401, 2, 2}, {403, 2, 2}, {408, 3, 3}, {500, 3, 3}, {502, 3, 3}, {503, 3, 3},
                                              {504, 3, 3}, {429, 1, 3}, {400, 1, 1}, {404, 1, 1}, {501, 1, 1}, {505, 1, 1}}) {
        EXPECT_EQ(upstream::send_request_attempt_limit(c.status), c.plain) << c.status;
        EXPECT_EQ(upstream::responses_attempt_limit(c.status), c.responses) << c.status;
    }
}

TEST(LlmUpstreamRetries, ConnectionRefusedIsRetriedThenMapped) {
    fast_waits();
    asio::io_context io;
    // Port 0 lets the system pick a free port; closing the acceptor leaves a number where a
    // connection is refused at once, with no timeout to wait for.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = a.local_endpoint().port();
    a.close();  // nothing listens there now
    LogCapture logs;
    auto e = error_of(upstream::send_request("chat", post_to("http://127.0.0.1:" + std::to_string(port) + "/v1")));
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.code, "llm_upstream_connect_failed");
    EXPECT_EQ(e.hint, "无法连接到上游 LLM 服务，请检查 API Base URL 和网络连通性。");
    EXPECT_TRUE(e.message().starts_with("LLM API request failed: "));
    EXPECT_TRUE(e.details->starts_with("transport_error_kind=connect retryable=true cause=")) << *e.details;
    // Two lines belong to the retries, while the classified error below is logged once, not per
    // attempt.
    EXPECT_EQ(logs.count("transport error"), 2u);
    EXPECT_EQ(logs.count("[Velmor] LLM API Error (connect)"), 1u);
}

TEST(LlmUpstreamRetries, InvalidUrlIsABuilderFailureWithoutRetry) {
    LogCapture logs;
    // A malformed URL would fail in the same way each time, so nothing is retried and no shortened
    // wait is needed here.
    auto e = error_of(upstream::send_request("chat", post_to("not a url")));
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.code, "llm_request_build_failed");
    EXPECT_EQ(e.hint, "构造 LLM 请求失败，请检查接口配置。");
    EXPECT_EQ(logs.count("retrying"), 0u);
}

TEST(LlmUpstreamRetries, ResetBeforeHeadersIsARequestFailureRetried) {
    fast_waits();
    FakeUpstream fake;
    Reply reset;
    // The connection drops before any status arrives, so the status table cannot apply; the
    // failure itself has to lead to the second request.
    reset.reset = Reply::Reset::BeforeHeaders;
    fake.enqueue(reset);
    fake.enqueue(Reply::json(200, "{}"));
    EXPECT_EQ(final_status(fake), 200u);
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(LlmUpstreamErrors, StatusErrorsCarryCodeHintAndDetails) {
    struct Case {
        unsigned status;
        const char* code;
        const char* hint;
        const char* retryable;
    };
    // The retryable flag agrees with the plain attempt limits: 401, 403, 500 and 502 to 504 are
    // true, while 429 and 501 are false. A status without its own row, such as 418, falls back to
    // the generic code and hint.
    for (auto c : std::initializer_list<Case>{
             {400, "llm_upstream_bad_request", "上游服务拒绝了当前请求，请检查模型、接口格式和请求参数。", "false"},
             {401, "llm_upstream_unauthorized", "上游服务鉴权失败，请检查 API Key。", "true"},
             {403, "llm_upstream_forbidden", "上游服务拒绝访问，请检查账号权限、模型权限或接口白名单。", "true"},
             {429, "llm_upstream_rate_limited", "上游服务触发限流，请稍后重试。", "false"},
             {502, "llm_upstream_bad_gateway", "上游 LLM 服务暂时不可用，请稍后重试。", "true"},
             {503, "llm_upstream_unavailable", "上游 LLM 服务暂时不可用，请稍后重试。", "true"},
             {504, "llm_upstream_timeout", "上游 LLM 服务暂时不可用，请稍后重试。", "true"},
             {500, "llm_upstream_server_error", "上游 LLM 服务返回服务器错误，请稍后重试。", "true"},
             {501, "llm_upstream_server_error", "上游 LLM 服务返回服务器错误，请稍后重试。", "false"},
             {418, "llm_upstream_http_error", "上游 LLM 服务返回错误响应，请检查配置和请求内容。", "false"},
         }) {
        auto e = upstream::build_status_error(c.status, "", 200);
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.hint, c.hint);
        EXPECT_EQ(e.details, "upstream_status=" + std::to_string(c.status) + " retryable=" + c.retryable);
        EXPECT_FALSE(e.user_message);
    }
    // With an empty body the " - " separator is left out too.
    EXPECT_EQ(upstream::build_status_error(418, "", 200).message(), "LLM API error: HTTP 418 I'm a teapot");
    // An unregistered status gets a placeholder in place of a reason phrase.
    EXPECT_EQ(upstream::build_status_error(599, "", 200).message(), "LLM API error: HTTP 599 <unknown status code>");
    // The limit covers the body alone: 200 of the 250 characters stay, and the marker is added on
    // top.
    std::string body(250, 'x');
    EXPECT_EQ(upstream::build_status_error(503, body, 200).message(),
              "LLM API error: HTTP 503 Service Unavailable - " + std::string(200, 'x') + "...[truncated]");
}

TEST(LlmUpstreamErrors, KeysEchoedByAnUpstreamNeverReachTheError) {
    // The same key appears twice in different forms, as plain text and as a bearer token; both
    // have to go.
    auto e = upstream::build_status_error(
        401, R"({"error":"Incorrect API key provided: sk-abcdef1234567890. Authorization: Bearer sk-abcdef1234567890"})", 200);
    EXPECT_EQ(e.message().find("abcdef1234567890"), std::string::npos) << e.message();
    // A key in a query string needs its own check, as it has neither of the prefixes above.
    EXPECT_EQ(redact_secrets("https://x/v1?key=AIzaSyA1234567890abcdefghij&alt=sse").find("AIza"), std::string::npos);
}

TEST(LlmUpstreamErrors, TransportClassesMapToCodes) {
    struct Case {
        upstream::TransportClass cls;
        unsigned status;
        const char* code;
        const char* kind;
    };
    using TC = upstream::TransportClass;
    // Only a timeout becomes 504; the other classes share 502 and are told apart by code and kind.
    for (auto c : std::initializer_list<Case>{{TC::timeout, 504, "llm_upstream_timeout", "timeout"},
                                              {TC::connect, 502, "llm_upstream_connect_failed", "connect"},
                                              {TC::builder, 502, "llm_request_build_failed", "builder"},
                                              {TC::request, 502, "llm_upstream_request_failed", "request"},
                                              {TC::response_body, 502, "llm_upstream_response_body_error", "response_body"},
                                              {TC::unknown, 502, "llm_upstream_transport_error", "unknown"}}) {
        // The cause chain repeats "inner" in a row, and the details must show it once.
        auto e = upstream::build_transport_error({c.cls, "boom", {"boom", "inner", "inner", "root"}});
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message(), "LLM API request failed: boom");
        EXPECT_TRUE(e.details->starts_with(std::string("transport_error_kind=") + c.kind)) << *e.details;
        EXPECT_TRUE(e.details->ends_with("cause=boom: inner: root")) << *e.details;
    }
}

TEST(LlmUpstreamRetryAfter, ParsesSecondsAndDates) {
    EXPECT_EQ(upstream::parse_retry_after(" 120 "), 120u);
    EXPECT_EQ(upstream::parse_retry_after("+5"), 5u);
    // A sign needs digits after it, fractions are refused, and the long number overflows 64 bits;
    // each gives no value instead of a clamped one.
    for (const char* bad : {"-5", "1.5", "", "+", "-", "99999999999999999999999", "soon"})
        EXPECT_EQ(upstream::parse_retry_after(bad), std::nullopt) << bad;
    auto fmt = [](std::chrono::system_clock::time_point t) {
        std::time_t tt = std::chrono::system_clock::to_time_t(t);
        char buf[64];
        // Writes the HTTP date form, which has whole seconds and is in GMT, hence gmtime.
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&tt));
        return std::string(buf);
    };
    auto ahead = upstream::parse_retry_after(fmt(std::chrono::system_clock::now() + std::chrono::seconds(10)));
    ASSERT_TRUE(ahead);
    // The format drops the fraction: at 0.7 s past a second the date lies 9.3 s ahead, so 9 is as
    // correct as 10.
    EXPECT_GE(*ahead, 9u);
    EXPECT_LE(*ahead, 10u);
    // A date in the past means no wait, which differs from a value that cannot be parsed.
    EXPECT_EQ(upstream::parse_retry_after("Sun, 06 Nov 1994 08:49:37 GMT"), 0u);
}

TEST(LlmUpstreamText, TruncatesByCharactersAndKnowsRetryableStreamCodes) {
    // A text exactly at the limit is left alone, without the marker.
    EXPECT_EQ(upstream::truncate_for_log("abcde", 5), "abcde");
    // The limit counts characters, not bytes: two of these take six bytes in UTF-8, and a byte cut
    // would split one.
    EXPECT_EQ(upstream::truncate_for_log("上游服务触发", 2), "上游...[truncated]");
    auto with_code = [](const char* code) {
        server::AppError e("x", 502);
        if (code) e.code = code;
        return upstream::is_retryable_responses_stream_error(e);
    };
    EXPECT_TRUE(with_code("llm_responses_stream_incomplete"));
    EXPECT_TRUE(with_code("llm_upstream_overloaded"));
    EXPECT_FALSE(with_code("llm_upstream_bad_request"));
    // An error without a code is not retried.
    EXPECT_FALSE(with_code(nullptr));
}

}  // namespace
}  // namespace velmor::testing::llm
