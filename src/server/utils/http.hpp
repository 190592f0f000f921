// The process-wide outgoing HTTP clients, one per time-out class. A call site picks its
// time-outs and redirect behaviour by picking a client: http::HTTP_LONG().send(request).
//
// Each accessor builds its client on first use (concurrent first calls wait for that one build)
// and returns the same client for the rest of the process; copies share its connection pool.
// All are safe to use from any thread. If a client cannot be built the process stops.
#pragma once

#include "http/client/client.hpp"

#include <chrono>
#include <cstddef>

namespace velmor::server::utils::http {

using Client = ::velmor::http::client::Client;

// A client with these settings and the HTTP client's defaults otherwise. With follow_redirects
// false it never follows one: the 3xx response is returned to the caller.
Client build_client(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds total_timeout,
                    std::size_t idle_per_host, bool follow_redirects);

// The client of HTTP_LLM: long time-outs, idle connections closed after 60 s, TCP keep-alive.
Client build_llm_client();

const Client& HTTP_SHORT();                // 5 s connect, 10 s total, 5 idle per host
const Client& HTTP_DEFAULT();              // 10 s, 120 s, 10
const Client& HTTP_LONG();                 // 30 s, 600 s, 5
const Client& HTTP_LONG_NO_REDIRECT();     // as HTTP_LONG, redirects returned
const Client& HTTP_DEFAULT_NO_REDIRECT();  // as HTTP_DEFAULT, redirects returned
const Client& HTTP_LLM();
const Client& HTTP_PER_REQUEST_TIMEOUT();  // no time-outs of its own: every request sets one

}  // namespace velmor::server::utils::http
