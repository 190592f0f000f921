// The outgoing HTTP client: every call the backend makes to another service (provider APIs, LLM
// streams, uploads, downloads, peers) goes through it.
//
// libcurl's multi interface does the protocol work; Asio does all the waiting. One process-wide
// driver thread runs an io_context that watches every client's sockets and timers, so no caller
// thread ever blocks on the network: a coroutine awaiting send() is suspended and resumed on its
// own executor when the driver posts the result back. Each Client owns one CURLM, so a client's
// connection cache is its pool, shared by all copies of that client.
//
// Thread safety: a Client is a cheap shared handle; copies may be used at once from any thread and
// from coroutines on any io_context. A StreamingResponse belongs to one consumer at a time.
//
// Test seams, read once from the environment at first use and logged when set:
//   VELMOR_TEST_CONNECT_TO       "host:port:127.0.0.1:port,..." (curl CONNECT_TO, loopback only)
//   VELMOR_TEST_EXTRA_CA_FILE    a PEM file trusted in addition to the system roots
// Neither can be set or widened by anything a request carries; peer verification is always on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::http::client {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
    std::optional<std::chrono::milliseconds> total_timeout;
    // curl bounds its connection cache per client, not per host: the cache holds room for this
    // many idle connections on each of a few hosts. 0: curl's default.
    std::size_t max_idle_per_host = 0;
    bool follow_redirects = true;
    int max_redirects = 10;
    std::optional<std::chrono::seconds> idle_timeout;  // pooled connections older than this close
    std::optional<std::chrono::seconds> tcp_keepalive_idle, tcp_keepalive_interval;
};

struct MultipartPart {
    std::string name;
    // In-memory bytes, or a file streamed from disk while uploading.
    std::variant<std::string, std::filesystem::path> content;
    std::optional<std::string> filename;  // a file part defaults to the file's base name
    std::optional<std::string> content_type;
};

struct Multipart {
    std::vector<MultipartPart> parts;
};

struct Request {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::string body;
    std::optional<Multipart> multipart;  // replaces body; Content-Type with boundary is set for it
    std::optional<std::chrono::milliseconds> timeout;  // total for this request, overrides the client's
    bool accept_compressed = false;  // advertise gzip/deflate/... and decode the body
    // curl RESOLVE entries "host:port:address[,address]": pins the addresses a name resolves to, so a
    // caller that vetted those addresses connects to exactly them.
    std::vector<std::string> resolve;
};

// Case-insensitive header lookup shared by both response forms.
struct ResponseHead {
    unsigned status = 0;
    HeaderList headers;
    std::string effective_url;

    // The first value of a header, or none.
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_values(std::string_view name) const;
};

struct Response : ResponseHead {
    std::string body;
};

struct Error : std::runtime_error {
    enum class Kind { Timeout, Connect, Resolve, Tls, TooManyRedirects, BodyWrite, Cancelled, Other };
    Error(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

std::string_view to_string(Error::Kind kind);

// A URL as it may appear in logs and messages: no user information, query or fragment.
std::string redact_url(std::string_view url);

namespace detail {
struct Core;
struct Transfer;
}  // namespace detail

// A response whose body is read piece by piece. The transfer pauses while unread data piles up
// and is aborted when this object is destroyed before the end.
class StreamingResponse : public ResponseHead {
public:
    StreamingResponse(StreamingResponse&&) noexcept;
    StreamingResponse& operator=(StreamingResponse&&) noexcept;
    ~StreamingResponse();

    // The next piece of the body in order, or none at its end. Throws Error on failure, also
    // when the total time-out expires while the body is still arriving.
    asio::awaitable<std::optional<std::string>> next_chunk();
    // The rest of the body at once.
    asio::awaitable<std::string> read_all();

private:
    friend struct detail::Transfer;
    explicit StreamingResponse(std::shared_ptr<detail::Transfer> transfer);
    std::shared_ptr<detail::Transfer> transfer_;
};

class Client {
public:
    // Throws Error (Kind::Other) when curl cannot be set up.
    explicit Client(ClientOptions options = {});

    const ClientOptions& options() const;

    // The whole response; a 4xx or 5xx status is a response, not an error. Cancelling the
    // awaiting coroutine (its cancellation slot) aborts the transfer with Kind::Cancelled.
    asio::awaitable<Response> send(Request request) const;
    // Returns once the final response's headers have arrived.
    asio::awaitable<StreamingResponse> send_streaming(Request request) const;

private:
    std::shared_ptr<detail::Core> core_;
};

}  // namespace velmor::http::client
