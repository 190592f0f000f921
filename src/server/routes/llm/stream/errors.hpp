// The shared vocabulary of LLM reply failures: errors for replies that cannot be read or are
// empty and for streams that break, stop early or end without a completion marker; the finish
// class of one chat-completions or Gemini stream event; and the chat stream's error event.
// Pure functions over values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "http/response.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::llm {

enum class LlmStreamFinish { Continue, Completed, Truncated, Rejected };

struct LlmStreamFinishClass {
    LlmStreamFinish finish = LlmStreamFinish::Continue;
    std::optional<std::string> reason;  // the examined finish member when it is a string
};

// A line of a streamed body that is not valid UTF-8.
struct Utf8DecodeError {
    std::string bytes;
    std::string description;  // names the byte offset of the fault
};

AppError build_llm_parse_error(std::string_view error);
AppError build_llm_empty_response_error();
AppError build_llm_stream_decode_error(const Utf8DecodeError& error);
AppError build_llm_stream_incomplete_error();
// Only Truncated and Rejected end a stream with an error; the other classes are a caller fault.
AppError build_llm_stream_finish_error(LlmStreamFinish finish, const std::optional<std::string>& reason);

// Gemini: the first candidate's "finishReason"; otherwise the first choice's "finish_reason".
LlmStreamFinishClass classify_llm_stream_finish(const boost::json::value& event, bool gemini);

// One nameless event whose data is {"code","detail","error","hint","user_message"}.
http::SseEvent llm_sse_error_event(const AppError& error);

}  // namespace velmor::server::routes::llm
