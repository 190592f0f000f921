// What every LLM call does when it talks to an outside LLM service over HTTP: the plain retry
// loop, the Responses retry loop, the mapping of failed statuses and transports to AppErrors with
// stable codes and Chinese hints, Retry-After reading and the cutting of texts for logs.
//
// The loops run inside the caller's coroutine; attempts never overlap and waits are asynchronous
// (scaled by the HTTP timing seam). Everything else is a pure function apart from its log lines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/client.hpp"
#include "server/routes/llm/stream/upstream.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::llm::upstream {

namespace hc = ::velmor::http::client;

inline constexpr int MAX_ATTEMPTS = 3;
inline constexpr std::uint64_t MAX_RETRY_AFTER_SECONDS = 30;

enum class TransportClass { timeout, connect, builder, request, response_body, unknown };

// A failure to obtain an answer (or to read its body), as the loops classify it.
struct TransportFailure {
    TransportClass cls = TransportClass::unknown;
    std::string message;              // the failure's own text
    std::vector<std::string> causes;  // underlying causes, nearest first
};

std::string_view kind_word(TransportClass cls);
bool is_retried(TransportClass cls);
// A client error raised while sending (before an answer) or while reading a body.
TransportFailure classify(const hc::Error& error, bool while_reading_body);

// Attempt limit of a non-2xx status in each loop.
int send_request_attempt_limit(unsigned status);
int responses_attempt_limit(unsigned status);
// Delay before the attempt after attempt index i (0-based): 300 ms, then 900 ms.
std::chrono::milliseconds retry_delay(int attempt_index);


AppError build_status_error(unsigned status, std::string_view body, std::size_t limit);
// Also writes one error-level log line.
AppError build_transport_error(const TransportFailure& failure);
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
bool is_retryable_responses_stream_error(const AppError& error);

using RequestBuilder = std::function<hc::Request()>;

// The plain retry loop: the last answer received (any status; the caller reads its body), or an
// AppError of build_transport_error.
boost::asio::awaitable<hc::StreamingResponse> send_request(std::string label, RequestBuilder build);

// Reads one 2xx Responses answer into the assistant message, or throws its AppError.
using ResponsesStreamReader = std::function<boost::asio::awaitable<boost::json::value>(hc::StreamingResponse&)>;

struct ResponsesOptions {
    bool web_search = false;
    // False: a stream failure after output has been received ends the call.
    bool retry_after_started = false;
};

// The Responses retry loop: retries the whole streamed request on retryable statuses and stream
// failures, honours Retry-After up to 30 s, never retries quota codes.
boost::asio::awaitable<boost::json::value> send_responses_request(std::string label, RequestBuilder build,
                                                                  ResponsesOptions options,
                                                                  ResponsesStreamReader read_stream);

// The body of a non-2xx answer as text; a read failure counts as empty.
boost::asio::awaitable<std::string> read_body_lossy(hc::StreamingResponse& response);

// The streamed request: sent once. A transport failure or a non-2xx status becomes one AppError
// (thrown from open); chunks then follow, a read failure thrown as build_transport_error.
class UpstreamStream {
public:
    static boost::asio::awaitable<UpstreamStream> open(const hc::Client& client, hc::Request request);
    boost::asio::awaitable<std::optional<std::string>> next();
    const hc::ResponseHead& head() const { return response_; }

private:
    explicit UpstreamStream(hc::StreamingResponse r) : response_(std::move(r)) {}
    hc::StreamingResponse response_;
};

}  // namespace velmor::server::routes::llm::upstream
