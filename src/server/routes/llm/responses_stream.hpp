// Reading one accepted (2xx) Responses stream into the assistant message, for the LLM client's
// Responses retry loop. Runs on the caller's task; text deltas and search events go out on the
// given channels (null: none) while the stream runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/client/client.hpp"
#include "server/routes/llm/client.hpp"

namespace velmor::server::routes::llm {

// The message, or an AppError: stream failures come with "response_started=" details; a
// completed stream without text or tool calls fails its pending searches with
// "llm_empty_response" and gives llm_response_empty.
boost::asio::awaitable<boost::json::value> parse_stream_response(http::client::StreamingResponse& response,
                                                                 const SearchEventSender* search_tx,
                                                                 const TextDeltaSender* text_tx, bool web_search);

}  // namespace velmor::server::routes::llm
