// Reading a streamed chat-completions or Gemini reply back into the provider's unstreamed shape
// (one chat-completions choice, or one Gemini generate-content answer), so that a tool-calling
// caller handles streamed and unstreamed replies alike. Text pieces go out on the caller's
// channel as soon as their line is complete. A ToolStream belongs to the one task that reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "http/client/client.hpp"
#include "server/routes/llm/stream/channel.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::llm::tool_stream {

using TextSender = UnboundedSender<std::string>;

struct ToolStream {
    std::string text;
    boost::json::array parts;  // Gemini: every content part kept, in order
    boost::json::value response = boost::json::object();
    std::map<std::uint64_t, boost::json::value> tool_calls;  // chat: by tool call index
    bool finished = false;

    // One parsed data event. Throws AppError for an "error" member or an abnormal finish.
    void ingest(const boost::json::value& chunk, const TextSender* text_tx, bool gemini);
    // Appends a non-empty piece and sends a copy; a failed send is ignored.
    void add_text(std::string_view piece, const TextSender* text_tx);
    // The rebuilt reply. Throws build_llm_stream_incomplete_error without a finish, or for a tool
    // call without id or name or whose arguments are not a JSON object.
    boost::json::value finish(bool gemini) &&;
};

// Reads an accepted (2xx) reply. A JSON Content-Type means the upstream did not stream: the body
// is returned as parsed, nothing is sent. Throws AppError.
boost::asio::awaitable<boost::json::value> read(http::client::StreamingResponse& response, const TextSender* text_tx,
                                                bool gemini);

}  // namespace velmor::server::routes::llm::tool_stream
