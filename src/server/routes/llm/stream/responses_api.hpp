// Reading an OpenAI Responses event stream: the line buffer that cuts a streamed body into lines
// (the chat stream and the chat-completions reader use it too), the accumulator that turns the
// stream's events into one chat-completions assistant message with tool calls, web search
// metadata and usage facts, and the errors that close a failed stream. Text deltas and search
// events go out on the caller's channels as soon as their line is read.
// A line buffer and an accumulator belong to the one task that reads the stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/client/client.hpp"
#include "server/routes/llm/stream/channel.hpp"
#include "server/routes/llm/stream/errors.hpp"
#include "server/routes/llm/stream/web_search.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::llm::responses_api {

using web_search::AgentSearchEvent;
using web_search::AgentWebSearchMetadata;
using web_search::AgentWebSearchState;
using TextSender = UnboundedSender<std::string>;
using SearchEventSender = UnboundedSender<AgentSearchEvent>;

// A decoded line, or the bytes of one that is not valid UTF-8.
using SseLine = std::variant<std::string, Utf8DecodeError>;

class SseLineBuffer {
public:
    void push(std::string_view chunk);
    // The next LF-terminated line without its LF (and one CR before it); none until one is whole.
    std::optional<SseLine> next_line();
    // The unterminated rest (one trailing CR dropped); none when nothing is left.
    std::optional<SseLine> take_remaining();

private:
    std::string buffer_;
    std::size_t read_offset_ = 0;
    // Bytes from read_offset_ up to here hold no LF: a long line fed in small pieces is scanned once.
    std::size_t scanned_ = 0;
};

// Lines of an event stream as they arrive from a response body: the next whole line (or decode
// error), the unterminated rest once the body ends, then none. A transport failure while reading
// is thrown as the upstream transport error.
class SseLineReader {
public:
    explicit SseLineReader(http::client::StreamingResponse& body) : body_(body) {}
    boost::asio::awaitable<std::optional<SseLine>> next();

private:
    http::client::StreamingResponse& body_;
    SseLineBuffer lines_;
    bool ended_ = false;
};

// True for a URL whose path ends in "/responses" (ASCII case and trailing slashes ignored).
bool is_endpoint(std::string_view url);

struct StreamFunctionCall {
    std::string item_id;
    std::string call_id;
    std::string name;
    std::string arguments;  // JSON text, possibly incomplete while streaming
};

struct StreamAccumulator {
    std::string text;
    std::vector<AgentSearchEvent> events;  // at most one per (call id, state)
    std::vector<web_search::AgentCitation> citations;
    std::optional<boost::json::value> response;  // "response" of the completion event
    std::map<std::uint64_t, StreamFunctionCall> calls;  // by output index

    // The call of the event's "output_index" (0 when absent or unusable), created when absent.
    StreamFunctionCall& upsert_call(const boost::json::value& event);
    // Records the event (inheriting queries and sources from the call's latest event); true when
    // the recorded list changed.
    bool record_search_event(AgentSearchEvent event);
    // Closes every started search that never completed or failed; returns the failed events
    // that were recorded.
    std::vector<AgentSearchEvent> fail_pending_searches(const std::string& error_code);
    AgentWebSearchMetadata search_metadata() const;
    // The assistant message: the completed response's output when it has text or tool calls,
    // otherwise the streamed text and calls.
    boost::json::object to_message() const;
};

// The search event an output item or web search event stands for, or none.
std::optional<AgentSearchEvent> response_search_event(const boost::json::value& value, AgentWebSearchState state);

// Takes one line of the stream. True when the stream is done ("[DONE]", "response.completed",
// "response.done"). Throws AppError (already passed through stream_failure) for invalid JSON and
// error events. A null channel means none.
bool process_stream_line(std::string_view line, StreamAccumulator& acc, const SearchEventSender* search_tx,
                         const TextSender* text_tx, bool web_search_requested);

// Fails the pending searches with the error's code and sets the details to
// "response_started=true|false".
AppError stream_failure(StreamAccumulator& acc, AppError error, const SearchEventSender* search_tx);

AppError build_responses_stream_decode_error(const Utf8DecodeError& error);
AppError build_responses_stream_incomplete_error();

// The whole reading loop over an accepted (2xx) upstream body: lines into the accumulator until
// a done flag, then to_message(). Throws AppError (passed through stream_failure) for transport
// failures, undecodable lines, stream errors and a body that ends before completion.
boost::asio::awaitable<boost::json::object> read_stream(http::client::StreamingResponse& body, StreamAccumulator& acc,
                                                        const SearchEventSender* search_tx, const TextSender* text_tx,
                                                        bool web_search_requested);

}  // namespace velmor::server::routes::llm::responses_api
