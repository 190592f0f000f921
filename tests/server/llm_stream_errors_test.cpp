// LLM reply and stream errors, finish classes, Responses error events and the chat stream's error
// event.
#include <gtest/gtest.h>

#include "server/routes/llm/stream/errors.hpp"
#include "server/routes/llm/stream/responses_error.hpp"
#include "server/routes/llm/stream/upstream.hpp"
#include "llm_stream_support.hpp"

namespace velmor::testing {
namespace {

namespace llm = server::routes::llm;
using llm::LlmStreamFinish;

// Each row builds its error inside the table, so the loop only compares. The six errors share
// status 502 and leave details and user_message unset; a caller that wants either fills it in
// afterwards, as the SSE test below does.
TEST(LlmStreamErrors, ConstructorsCarryStatusCodeMessageAndHint) {
    struct Case {
        server::AppError error;
        const char* code;
        const char* message;
        const char* hint;
    };
    // The finish reason ends up at the tail of the message: "MAX_TOKENS" is appended as given, and
    // nullopt becomes "unknown". Building a vector from a braced list copies its elements, so
    // AppError has to stay copyable.
    for (const auto& c : std::vector<Case>{
             {llm::build_llm_parse_error("expected value at line 1"), "llm_response_parse_failed",
              "Failed to parse LLM response: expected value at line 1", "上游返回了无法解析的响应，请检查兼容接口或稍后重试。"},
             {llm::build_llm_empty_response_error(), "llm_response_empty", "Empty response from LLM",
              "上游 LLM 未返回可用内容，请稍后重试。"},
             {llm::build_llm_stream_decode_error({"\xff", "invalid utf-8 sequence from index 0"}), "llm_stream_decode_error",
              "LLM stream contained invalid UTF-8: invalid utf-8 sequence from index 0", "上游 LLM 流式响应编码异常，请稍后重试。"},
             {llm::build_llm_stream_incomplete_error(), "llm_stream_incomplete",
              "LLM stream ended before a completion marker", "上游 LLM 流式响应未完整结束，请稍后重试。"},
             {llm::build_llm_stream_finish_error(LlmStreamFinish::Truncated, "MAX_TOKENS"), "llm_output_truncated",
              "LLM stream stopped because output was truncated: MAX_TOKENS",
              "上游模型因输出长度限制提前结束，应用将按完整内容边界重试。"},
             {llm::build_llm_stream_finish_error(LlmStreamFinish::Rejected, std::nullopt), "llm_stream_rejected",
              "LLM stream stopped before normal completion: unknown", "上游模型未正常完成输出，请检查内容策略或稍后重试。"},
         }) {
        EXPECT_EQ(c.error.status(), 502);
        EXPECT_EQ(c.error.code, c.code);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.hint, c.hint);
        EXPECT_FALSE(c.error.details);
        EXPECT_FALSE(c.error.user_message);
    }
    // Completed is not a failure, so asking for its error counts as a programming mistake and
    // throws std::logic_error instead of returning an AppError. Classify first, and build an error
    // only for a finish that is one.
    EXPECT_THROW(llm::build_llm_stream_finish_error(LlmStreamFinish::Completed, "STOP"), std::logic_error);
}

// "stop" in the choices form gives Continue while "STOP" in the candidates form gives Completed. A
// reader of a choices stream therefore can't take the finish reason as the end and needs another
// completion marker.
TEST(LlmStreamErrors, ClassifiesFinishReasons) {
    struct Case {
        const char* event;
        // Selects the shape that is read: choices with finish_reason, or candidates with
        // finishReason. A choices event read with true gives Continue and no reason, although it
        // says "stop".
        bool gemini;
        LlmStreamFinish finish;
        // Keeps the provider's own spelling, even when the class is Continue; nullopt means that
        // no reason was found.
        std::optional<std::string> reason;
    };
    // Only the first candidate counts: an empty object followed by one with STOP gives Continue
    // without a reason. An empty candidates array gives the same result and does not throw.
    for (const auto& c : std::vector<Case>{
             {R"({"choices":[{"finish_reason":"stop"}]})", false, LlmStreamFinish::Continue, "stop"},
             {R"({"choices":[{"finish_reason":"tool_calls"}]})", false, LlmStreamFinish::Continue, "tool_calls"},
             {R"({"choices":[{"finish_reason":"length"}]})", false, LlmStreamFinish::Truncated, "length"},
             {R"({"choices":[{"finish_reason":"content_filter"}]})", false, LlmStreamFinish::Rejected, "content_filter"},
             {R"({"choices":[{"delta":{}}]})", false, LlmStreamFinish::Continue, std::nullopt},
             {R"({"choices":[{"finish_reason":"stop"}]})", true, LlmStreamFinish::Continue, std::nullopt},
             {R"({"candidates":[{"finishReason":"STOP"}]})", true, LlmStreamFinish::Completed, "STOP"},
             {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", true, LlmStreamFinish::Truncated, "MAX_TOKENS"},
             {R"({"candidates":[{"finishReason":"SAFETY"}]})", true, LlmStreamFinish::Rejected, "SAFETY"},
             {R"({"candidates":[{"finishReason":"FINISH_REASON_UNSPECIFIED"}]})", true, LlmStreamFinish::Continue,
              "FINISH_REASON_UNSPECIFIED"},
             {R"({"candidates":[{},{"finishReason":"STOP"}]})", true, LlmStreamFinish::Continue, std::nullopt},
             {R"({"candidates":[]})", true, LlmStreamFinish::Continue, std::nullopt},
         }) {
        auto got = llm::classify_llm_stream_finish(J(c.event), c.gemini);
        EXPECT_EQ(got.finish, c.finish) << c.event;
        EXPECT_EQ(got.reason, c.reason) << c.event;
    }
}

TEST(LlmStreamErrors, ReadsResponsesErrorEventMessages) {
    namespace re = llm::responses_error;
    struct Case {
        const char* event;
        // nullopt means the event reports no error, while an empty string is still an error whose
        // text is blank. Callers must test the optional, not whether the text is empty.
        std::optional<std::string> message;
    };
    // For response.failed, the error inside response wins over the outer one, so "resp" beats
    // "no". A null inner error falls through to the outer one, which may be a bare string. An
    // incomplete response yields its reason, or a fixed sentence when it has none.
    for (const auto& c : std::vector<Case>{
             {R"({"type":"response.completed","response":{}})", std::nullopt},
             {R"({"type":"error","message":"top"})", "top"},
             {R"({"type":"error","error":{"message":"inner"}})", "inner"},
             {R"({"type":"error","error":{"message":""}})", ""},
             {R"({"type":"response.failed","response":{"error":{"message":"resp"}},"error":{"message":"no"}})", "resp"},
             {R"({"type":"response.failed","response":{"error":null},"error":"plain"})", "plain"},
             {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
              "max_output_tokens"},
             {R"({"type":"response.incomplete"})", "上游模型未完成响应。"},
         }) {
        EXPECT_EQ(re::event_message(J(c.event)), c.message) << c.event;
    }
}

TEST(LlmStreamErrors, MapsResponsesErrorCodesCaseSensitively) {
    namespace re = llm::responses_error;
    struct Case {
        const char* event;
        const char* code;
        // Not enough to tell errors apart: an exceeded rate and an exhausted quota both give 429
        // and differ only in code and hint.
        std::uint16_t status;
        const char* hint;
        const char* message;
    };
    // The code may sit at the top level, in error, or in response.error. One that matches no known
    // spelling gets the generic 502 entry but still appears unchanged in the message, as
    // Rate_Limit_Exceeded does.
    for (const auto& c : std::vector<Case>{
             {R"({"type":"error","code":"rate_limit_exceeded"})", "llm_upstream_rate_limited", 429,
              "当前模型请求过于频繁，请稍后重试。", "LLM Responses stream error: rate_limit_exceeded: m"},
             {R"({"type":"error","code":"Rate_Limit_Exceeded"})", "llm_responses_stream_error", 502,
              "上游模型未能完成本轮响应，请稍后重试。", "LLM Responses stream error: Rate_Limit_Exceeded: m"},
             {R"({"type":"error","error":{"code":"invalid_api_key"}})", "llm_upstream_unauthorized", 401,
              "当前模型线路鉴权失败，请检查 API Key 或重新登录。", "LLM Responses stream error: invalid_api_key: m"},
             {R"({"type":"response.failed","response":{"error":{"code":"server_is_overloaded"}}})",
              "llm_upstream_overloaded", 503, "当前模型服务繁忙，请稍后重试，或切换其他模型线路。",
              "LLM Responses stream error: server_is_overloaded: m"},
             {R"({"type":"error","error":{"code":"insufficient_quota"}})", "llm_upstream_quota_exceeded", 429,
              "当前模型线路额度不足，请检查额度或切换线路后重试。", "LLM Responses stream error: insufficient_quota: m"},
             {R"({"type":"error","code":"context_length_exceeded"})", "llm_context_length_exceeded", 400,
              "本轮内容超过模型上下文上限，请缩短内容或新建对话。", "LLM Responses stream error: context_length_exceeded: m"},
             {R"({"type":"error","code":"internal_error"})", "llm_upstream_server_error", 502,
              "当前模型服务暂时不可用，请稍后重试。", "LLM Responses stream error: internal_error: m"},
             // A member that exists but is no string counts as no code, even with a later one.
             {R"({"type":"error","error":{"code":42},"code":"rate_limit_exceeded"})", "llm_responses_stream_error", 502,
              "上游模型未能完成本轮响应，请稍后重试。", "LLM Responses stream error: : m"},
             {R"({"type":"error"})", "llm_responses_stream_error", 502, "上游模型未能完成本轮响应，请稍后重试。",
              "LLM Responses stream error: : m"},
         }) {
        // The text is passed in by the caller and not read from the event, so "m" shows where it
        // lands after the code.
        auto e = re::event_error(J(c.event), "m");
        EXPECT_EQ(e.code, c.code) << c.event;
        EXPECT_EQ(e.status(), c.status) << c.event;
        EXPECT_EQ(e.hint, c.hint) << c.event;
        // The hint is repeated as the user message here, unlike in the errors of the first test,
        // which leave it unset.
        EXPECT_EQ(e.user_message, c.hint) << c.event;
        EXPECT_EQ(e.message(), c.message) << c.event;
    }
    // Only the supplied text is shortened: 600 characters become 500 plus the marker, and the
    // prefix does not count towards the limit. With no code in the event, the two colons stand
    // side by side.
    auto long_message = std::string(600, 'x');
    auto e = re::event_error(J(R"({"type":"error"})"), long_message);
    EXPECT_EQ(e.message(), "LLM Responses stream error: : " + std::string(500, 'x') + "...[truncated]");
}

// The serialised text is compared because member order matters and unset values must be written as
// null, not dropped. The message appears under "error" and details under "detail".
TEST(LlmStreamErrors, SseErrorEventHasFiveMembersInOrder) {
    auto plain = llm::llm_sse_error_event(server::AppError::bad_request("bad \"input\""));
    EXPECT_EQ(plain.data, R"({"code":null,"detail":null,"error":"bad \"input\"","hint":null,"user_message":null})");
    // With no event name or id, a client has to recognise the error by its data.
    EXPECT_TRUE(plain.event.empty());
    EXPECT_TRUE(plain.id.empty());

    auto full = llm::build_llm_stream_incomplete_error();
    full.details = "response_started=true";
    full.with_user_message("用户");
    EXPECT_EQ(llm::llm_sse_error_event(full).data,
              R"({"code":"llm_stream_incomplete","detail":"response_started=true","error":"LLM stream ended before a completion marker","hint":"上游 LLM 流式响应未完整结束，请稍后重试。","user_message":"用户"})");
}

TEST(LlmUpstream, TruncatesByCharactersAndMapsTransportFailures) {
    namespace up = llm::upstream;
    // A text exactly at the limit stays whole; the marker appears only when something was cut, so
    // an empty text with limit 0 gets none.
    EXPECT_EQ(up::truncate_for_log("abc", 3), "abc");
    EXPECT_EQ(up::truncate_for_log("abcd", 3), "abc...[truncated]");
    // Four characters take 12 bytes in UTF-8. Limit 2 keeps two characters, or 6 bytes; counting
    // bytes would cut inside the first one.
    EXPECT_EQ(up::truncate_for_log("上游服务", 2), "上游...[truncated]");
    EXPECT_EQ(up::truncate_for_log("", 0), "");

    using K = http::client::Error::Kind;
    struct Case {
        K kind;
        std::uint16_t status;
        const char* code;
        const char* details_prefix;
    };
    // Resolve is reported as connect, and BodyWrite as response_body. TooManyRedirects comes out
    // as unknown, the one row here marked as not retryable.
    for (const auto& c : std::vector<Case>{
             {K::Timeout, 504, "llm_upstream_timeout", "transport_error_kind=timeout retryable=true cause="},
             {K::Connect, 502, "llm_upstream_connect_failed", "transport_error_kind=connect retryable=true cause="},
             {K::Resolve, 502, "llm_upstream_connect_failed", "transport_error_kind=connect retryable=true cause="},
             {K::BodyWrite, 502, "llm_upstream_response_body_error", "transport_error_kind=response_body retryable=true cause="},
             {K::TooManyRedirects, 502, "llm_upstream_transport_error", "transport_error_kind=unknown retryable=false cause="},
         }) {
        // The cause text must reach both the message and the end of details unchanged, including
        // the part in parentheses.
        auto e = up::build_transport_error(http::client::Error(c.kind, "boom (http://h/x)"));
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message(), "LLM API request failed: boom (http://h/x)");
        EXPECT_EQ(e.details, std::string(c.details_prefix) + "boom (http://h/x)");
        EXPECT_FALSE(e.user_message);
    }
    EXPECT_EQ(up::status_text(429), "429 Too Many Requests");
    EXPECT_EQ(up::status_text(418), "418 I'm a teapot");
    // A number without a standard phrase keeps its digits and gets a placeholder, so the result is
    // never just a bare number.
    EXPECT_EQ(up::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace velmor::testing
