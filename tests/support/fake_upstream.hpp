// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of code that calls outside services.
//
// It records every request it receives (method, target, headers, raw body, connection number) and
// answers from a script: routes keyed by method and path, then a queue of one-shot replies, then
// 404. Replies can stream SSE pieces with delays, trickle a slow body, wait before their headers,
// reset the connection, or close keep-alive. Waits take time-outs and fail the running test with a
// message instead of hanging. It runs its own thread; every method is safe to call from any thread.
//
// TLS mode serves a certificate for the given DNS names (and 127.0.0.1) signed by a test CA made
// once per process (test_ca_file()). Point VELMOR_TEST_EXTRA_CA_FILE at that file, before the
// first request of the process, to have the HTTP client trust it; together with
// VELMOR_TEST_CONNECT_TO a provider's real host name can be served by a fake:
//     FakeUpstream fake({.tls = true, .dns_names = {"api.provider.example"}});
//     setenv("VELMOR_TEST_CONNECT_TO", ("api.provider.example:443:127.0.0.1:" +
//            std::to_string(fake.port())).c_str(), 1);
// Both seams are read once per process, so set them in a global test environment (SetUp) that
// owns the fakes, and reset() the fakes between tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    HeaderList headers;
    std::string body;  // raw, multipart bodies included
    std::size_t connection = 0;  // 1 for the first accepted connection, and so on

    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    enum class Reset { None, BeforeHeaders, MidBody };

    unsigned status = 200;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds delay_before_headers{0};
    // Holds the headers until this many requests with such a barrier have arrived since the last
    // reset() (up to 5 s, then 504): proof that a client really has them in flight together.
    std::size_t wait_for_concurrent = 0;
    // When set, the body is these pieces in chunked encoding, each written after its delay.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
    // When slow_bytes > 0, `body` is written slow_bytes at a time with slow_every between writes.
    std::size_t slow_bytes = 0;
    std::chrono::milliseconds slow_every{0};
    Reset reset = Reset::None;  // MidBody: half the body (or pieces), then a TCP reset
    bool close = false;         // "Connection: close" and close after the reply

    static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
    static Reply json(unsigned status, std::string body);
    static Reply redirect(unsigned status, std::string location);
    // Server-sent events: each event is sent as "data: <event>\n\n" after `gap`.
    static Reply sse(const std::vector<std::string>& events, std::chrono::milliseconds gap);
};

using Responder = std::function<Reply(const RecordedRequest&)>;

struct FakeUpstreamOptions {
    bool tls = false;
    std::vector<std::string> dns_names{"localhost"};
};

class FakeUpstream {
public:
    explicit FakeUpstream(FakeUpstreamOptions options = {});
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // http://127.0.0.1:PORT or https://localhost:PORT

    // Method "*" matches any method. A later route for the same key replaces the earlier one.
    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Responder responder);
    // One-shot replies, in order, for requests that match no route.
    void enqueue(Reply reply);
    // prefix/0 -> prefix/1 -> ... -> prefix/(hops-1) -> final_location, each a 302.
    void redirect_chain(const std::string& prefix, int hops, const std::string& final_location);
    // Forgets routes, queued replies, recorded requests and counters (not open connections).
    void reset();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::size_t connections_accepted() const;
    // Connections finished by either side.
    bool wait_for_closed_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::size_t body_bytes_sent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// PEM file of the per-process test CA that signs the TLS fakes' certificates.
const std::string& test_ca_file();

}  // namespace velmor::testing
