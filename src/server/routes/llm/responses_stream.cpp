/*
 * Runs the Responses stream reader to its end and checks that the finished message is usable. The
 * accumulator lives here, outside the reader, so searches still open can be closed after reading
 * is over.
 */
#include "server/routes/llm/responses_stream.hpp"

#include <spdlog/spdlog.h>

#include "server/routes/llm/stream/errors.hpp"
#include "server/routes/llm/stream/responses_api.hpp"
#include "server/routes/llm/text_util.hpp"

namespace velmor::server::routes::llm {

boost::asio::awaitable<boost::json::value> parse_stream_response(http::client::StreamingResponse& response,
                                                                 const SearchEventSender* search_tx,
                                                                 const TextDeltaSender* text_tx, bool web_search) {
    responses_api::StreamAccumulator acc;
    std::optional<boost::json::object> read;
    std::optional<AppError> failure;
    try {
        read = co_await responses_api::read_stream(response, acc, search_tx, text_tx, web_search);
    } catch (AppError& e) {
        failure = std::move(e);
    }
    if (failure) {
        // Only the log line depends on the code; this failure is rethrown unchanged like the
        // others.
        if (failure->code == "llm_responses_stream_incomplete")
            SPDLOG_WARN("[Velmor] responses stream ended without done marker");
        throw std::move(*failure);
    }
    boost::json::object message = std::move(*read);
    auto* content = message.if_contains("content");
    auto* calls = message.if_contains("tool_calls");
    bool has_text = content && content->is_string() && !is_blank(content->as_string());
    bool has_calls = calls && calls->is_array() && !calls->as_array().empty();
    if (has_text || has_calls) co_return boost::json::value(std::move(message));
    // The stream completed normally, so stream_failure never ran; without this step, listeners
    // would see a started search that never ends. The events must go out before the throw.
    for (auto& e : acc.fail_pending_searches("llm_empty_response"))
        if (search_tx) search_tx->send(std::move(e));
    throw build_llm_empty_response_error();
}

}  // namespace velmor::server::routes::llm
