// A small blocking HTTP and websocket client for tests, independent of the production client.
// Every call has a time-out, so a test never hangs on a server that does not answer.
// Not thread-safe per object; the free functions may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/headers.hpp"
#include "http/response.hpp"

namespace velmor::testing {

using namespace std::chrono_literals;

struct HttpResult {
    unsigned status = 0;
    http::Headers headers;
    std::string body;
};

// Throw std::runtime_error on a connection failure or time-out.
HttpResult request(const std::string& method, const std::string& url, const std::string& body = {},
                   const http::Headers& headers = {}, std::chrono::milliseconds timeout = 15s);
HttpResult get(const std::string& url, const http::Headers& headers = {});
HttpResult post(const std::string& url, const std::string& body, const std::string& content_type,
                const http::Headers& headers = {});

struct SseResult {
    unsigned status = 0;
    http::Headers headers;
    std::vector<http::SseEvent> events;
    std::vector<std::string> comments;  // keep-alive lines, without the leading ':'
    bool ended = false;                 // the server closed the stream
};

// Reads an event stream until max_events events, or max_comments keep-alive comments, arrived,
// the stream ended, or the time-out passed (what arrived by then is returned). Then disconnects.
SseResult read_sse(const std::string& url, std::size_t max_events, std::chrono::milliseconds timeout,
                   std::size_t max_comments = static_cast<std::size_t>(-1), const http::Headers& headers = {});

// Sends raw bytes to 127.0.0.1:port and returns what came back until the server closed the
// connection, the time-out passed, or `until` appeared in the answer.
std::string raw_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds timeout = 5s,
                         const std::string& until = {});

class WsClient {
public:
    // Throws std::runtime_error when the upgrade fails or times out.
    WsClient(const std::string& url, std::chrono::milliseconds timeout = 5s);
    ~WsClient();
    bool send(const std::string& text, std::chrono::milliseconds timeout = 5s);
    // nullopt on time-out or once the server closed.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s);
    bool closed() const;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::testing
