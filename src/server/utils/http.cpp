/*
 * Builds outgoing HTTP clients from a few time-out and redirect profiles and keeps one of each for
 * the whole process. Each accessor holds a function-local static reference that shared() fills on
 * the first call, by way of build_client, build_llm_client or options of its own. A builder
 * reports failure by throwing, and shared() turns that into a message and an abort, so accessors
 * have no error to return.
 */
#include "server/utils/http.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace velmor::server::utils::http {

namespace {

using namespace std::chrono_literals;
using ::velmor::http::client::ClientOptions;

// Also set on clients that do not follow redirects, where follow_redirects decides.
constexpr int MAX_REDIRECTS = 10;

// Never destroyed: requests may still be in flight while the process exits.
template <class Build>
const Client& shared(Build build, const char* failure) {
    // An exception leaving here would leave the caller's static uninitialised, and the next call
    // would build again. Aborting makes the first failure final.
    try {
        // Ownership is given up here; the accessor's static reference is what keeps the client
        // reachable.
        return *new Client(build());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", failure, e.what());
        std::abort();
    }
}

constexpr const char* SHARED_FAILURE = "Failed to create shared HTTP client";

}  // namespace

Client build_client(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds total_timeout,
                    std::size_t idle_per_host, bool follow_redirects) {
    // Idle time-out and TCP keep-alive are not set here and stay at the ClientOptions defaults,
    // unlike in build_llm_client.
    ClientOptions options;
    options.connect_timeout = connect_timeout;
    options.total_timeout = total_timeout;
    options.max_idle_per_host = idle_per_host;
    options.follow_redirects = follow_redirects;
    options.max_redirects = MAX_REDIRECTS;
    return Client(options);
}

Client build_llm_client() {
    ClientOptions options;
    options.connect_timeout = 30s;
    options.total_timeout = 600s;
    options.max_idle_per_host = 5;
    options.follow_redirects = true;
    options.max_redirects = MAX_REDIRECTS;
    options.idle_timeout = 60s;
    options.tcp_keepalive_idle = 15s;
    options.tcp_keepalive_interval = 15s;
    return Client(options);
}

const Client& HTTP_SHORT() {
    static const Client& c = shared([] { return build_client(5s, 10s, 5, true); }, SHARED_FAILURE);
    return c;
}

const Client& HTTP_DEFAULT() {
    static const Client& c = shared([] { return build_client(10s, 120s, 10, true); }, SHARED_FAILURE);
    return c;
}

const Client& HTTP_LONG() {
    static const Client& c = shared([] { return build_client(30s, 600s, 5, true); }, SHARED_FAILURE);
    return c;
}

const Client& HTTP_LONG_NO_REDIRECT() {
    static const Client& c = shared([] { return build_client(30s, 600s, 5, false); }, SHARED_FAILURE);
    return c;
}

const Client& HTTP_DEFAULT_NO_REDIRECT() {
    static const Client& c = shared([] { return build_client(10s, 120s, 10, false); }, SHARED_FAILURE);
    return c;
}

const Client& HTTP_LLM() {
    static const Client& c = shared([] { return build_llm_client(); }, "Failed to create shared LLM HTTP client");
    return c;
}

const Client& HTTP_PER_REQUEST_TIMEOUT() {
    static const Client& c = shared(
        [] {
            // Only the redirect limit is set, so a change to the other ClientOptions defaults
            // reaches this client directly.
            ClientOptions options;
            options.max_redirects = MAX_REDIRECTS;
            return Client(options);
        },
        SHARED_FAILURE);
    return c;
}

}  // namespace velmor::server::utils::http
