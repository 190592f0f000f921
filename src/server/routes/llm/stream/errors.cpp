/*
 * Builds the errors for LLM replies that fail and classifies the finish member of one stream
 * event. A caller classifies an event first and passes a Truncated or Rejected result, with its
 * reason, to the finish error builder. An AppError can then be turned into an SSE event for the
 * client. Nothing is kept between calls.
 */
#include "server/routes/llm/stream/errors.hpp"

#include <stdexcept>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace velmor::server::routes::llm {
namespace {

// Each error built here carries HTTP status 502, because the fault lies with the upstream reply
// and not with the client's request.
AppError llm_error(std::string message, const char* hint, const char* code) {
    auto e = AppError::with_hint(std::move(message), hint, 502);
    e.with_code(code);
    return e;
}

// Gives null for a non-object event, a missing or non-array member and an empty list, so
// usage-only events with "choices": [] pass as having no finish. The pointer refers into the event
// and lives only as long as it.
const boost::json::value* first_element(const boost::json::value& event, std::string_view member) {
    const auto* obj = event.if_object();
    if (!obj) return nullptr;
    const auto* list = obj->if_contains(member);
    if (!list || !list->is_array() || list->get_array().empty()) return nullptr;
    return &list->get_array()[0];
}

// An absent text becomes JSON null, which keeps the key present in the error event.
boost::json::value optional_text(const std::optional<std::string>& s) {
    return s ? boost::json::value(*s) : boost::json::value(nullptr);
}

}  // namespace

AppError build_llm_parse_error(std::string_view error) {
    return llm_error("Failed to parse LLM response: " + std::string(error),
                     "上游返回了无法解析的响应，请检查兼容接口或稍后重试。", "llm_response_parse_failed");
}

AppError build_llm_empty_response_error() {
    return llm_error("Empty response from LLM", "上游 LLM 未返回可用内容，请稍后重试。", "llm_response_empty");
}

AppError build_llm_stream_decode_error(const Utf8DecodeError& error) {
    return llm_error("LLM stream contained invalid UTF-8: " + error.description,
                     "上游 LLM 流式响应编码异常，请稍后重试。", "llm_stream_decode_error");
}

AppError build_llm_stream_incomplete_error() {
    return llm_error("LLM stream ended before a completion marker", "上游 LLM 流式响应未完整结束，请稍后重试。",
                     "llm_stream_incomplete");
}

AppError build_llm_stream_finish_error(LlmStreamFinish finish, const std::optional<std::string>& reason) {
    const std::string why = reason.value_or("unknown");
    switch (finish) {
        case LlmStreamFinish::Truncated:
            return llm_error("LLM stream stopped because output was truncated: " + why,
                             "上游模型因输出长度限制提前结束，应用将按完整内容边界重试。", "llm_output_truncated");
        case LlmStreamFinish::Rejected:
            return llm_error("LLM stream stopped before normal completion: " + why,
                             "上游模型未正常完成输出，请检查内容策略或稍后重试。", "llm_stream_rejected");
        // These cases break out to the throw below instead of returning, so passing a normal
        // finish raises logic_error and not an AppError.
        case LlmStreamFinish::Continue:
        case LlmStreamFinish::Completed: break;
    }
    throw std::logic_error("internal error: entered unreachable code: normal stream finish does not produce an error");
}

LlmStreamFinishClass classify_llm_stream_finish(const boost::json::value& event, bool gemini) {
    LlmStreamFinishClass out;
    const auto* first = first_element(event, gemini ? "candidates" : "choices");
    // The default result is Continue with no reason, so an event without a readable finish never
    // stops a stream.
    if (!first || !first->is_object()) return out;
    const auto* reason = first->get_object().if_contains(gemini ? "finishReason" : "finish_reason");
    if (!reason || !reason->is_string()) return out;
    std::string_view r = reason->get_string();
    // The reason is kept even when the class stays Continue, so a caller can still see which word
    // arrived.
    out.reason = std::string(r);
    // Gemini reasons are refused unless known: "SAFETY" or a word not listed here gives Rejected.
    // Only the unspecified value stays Continue.
    if (gemini) {
        if (r == "STOP") out.finish = LlmStreamFinish::Completed;
        else if (r == "MAX_TOKENS") out.finish = LlmStreamFinish::Truncated;
        else if (r != "FINISH_REASON_UNSPECIFIED") out.finish = LlmStreamFinish::Rejected;
    } else {
        // Here unknown words are let through: "stop" and "tool_calls" leave the class at Continue,
        // so Completed is never returned for this format and the end must be recognised by other
        // means.
        if (r == "length") out.finish = LlmStreamFinish::Truncated;
        else if (r == "content_filter") out.finish = LlmStreamFinish::Rejected;
    }
    return out;
}

http::SseEvent llm_sse_error_event(const AppError& error) {
    // Built in order by hand: free-form values would be written with sorted keys, and the order
    // here is part of the event's contract anyway.
    std::string data = "{\"code\":" + boost::json::serialize(optional_text(error.code)) +
                       ",\"detail\":" + boost::json::serialize(optional_text(error.details)) +
                       ",\"error\":" + boost::json::serialize(boost::json::value(error.message())) +
                       ",\"hint\":" + boost::json::serialize(optional_text(error.hint)) +
                       ",\"user_message\":" + boost::json::serialize(optional_text(error.user_message)) + "}";
    return http::SseEvent{.event = {}, .data = std::move(data), .id = {}};
}

}  // namespace velmor::server::routes::llm
