// The response a handler returns: status, headers and one of four bodies (bytes in memory, a
// file region streamed from disk, a server-sent event stream, a websocket session), with the
// helpers that build each. The transport writes Content-Length, Date and Connection itself.
// Plain values; an SseStream or WebSocket is used only from the connection's own strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/headers.hpp"
#include "http/request.hpp"

namespace velmor::http {

struct SseEvent {
    std::string event;  // "event:" line when not empty
    std::string data;   // one "data:" line per line of text
    std::string id;     // "id:" line when not empty
};

// The wire form of one event: "event:", one "data:" per line of data, "id:", blank line.
std::string format_sse_event(const SseEvent& event);

// The open event stream of one response. send() resolves to false once the client is gone.
class SseStream {
public:
    virtual ~SseStream() = default;
    // Bind the event to a named local: g++ 12 miscompiles `co_await s.send({...})`.
    asio::awaitable<bool> send(const SseEvent& event) { return send_frame(format_sse_event(event)); }
    virtual bool closed() const = 0;

protected:
    virtual asio::awaitable<bool> send_frame(std::string frame) = 0;
};

struct SseKeepAlive {
    std::chrono::milliseconds interval{15000};
    std::string text;  // written as ":<text>\n\n"
};

// An accepted websocket. One read and one send may be in flight at once (sends are queued).
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // The next text or binary message; nullopt once the peer closed or the connection failed.
    virtual asio::awaitable<std::optional<std::string>> read() = 0;
    // False when the connection is gone.
    virtual asio::awaitable<bool> send_text(std::string text) = 0;
    virtual asio::awaitable<void> close() = 0;
};

// An open file (shared so a response can be copied); closed with the last copy.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct FileBody {
    std::shared_ptr<FileHandle> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct SseBody {
    std::function<asio::awaitable<void>(SseStream&)> producer;
    std::optional<SseKeepAlive> keep_alive;
};

struct WebSocketBody {
    std::function<asio::awaitable<void>(WebSocket&)> session;
};

using Body = std::variant<std::string, FileBody, SseBody, WebSocketBody>;

struct Response {
    unsigned status = 200;
    Headers headers;
    Body body;

    // The in-memory body, or null when the body is a stream.
    std::string* text_body() { return std::get_if<std::string>(&body); }
    const std::string* text_body() const { return std::get_if<std::string>(&body); }
};

Response text(unsigned status, std::string body,
              std::string content_type = "text/plain; charset=utf-8");
Response bytes(unsigned status, std::string body, std::string content_type);
Response empty(unsigned status);
// Already-serialised JSON.
Response json_text(std::string body, unsigned status = 200);

template <class T> Response json_response(const T& value, unsigned status = 200) {
    return json_text(velmor::json::write(value), status);
}

// Serves a file with a single byte range (206 / 416) and Accept-Ranges; streamed, never loaded
// whole. Throws std::system_error when the file cannot be opened.
Response file(const Request& req, const std::filesystem::path& path, std::string content_type);

// A text/event-stream response; the producer runs on the connection once the headers are out.
Response sse(std::function<asio::awaitable<void>(SseStream&)> producer,
             std::optional<SseKeepAlive> keep_alive = SseKeepAlive{});

// 101 and a websocket session when the request is a websocket upgrade; 400 otherwise.
Response websocket(const Request& req, std::function<asio::awaitable<void>(WebSocket&)> session);

}  // namespace velmor::http
