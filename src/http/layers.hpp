// The outer layers: cross-origin rules, body limit, tracing, panic catcher, and the loopback
// guard of the desktop targets. Each returns a Middleware; the caller lays them on an App in
// the one order it chooses. The returned functions are immutable and thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace velmor::http {

struct CorsOptions {
    // Gets the raw Origin header text; true admits it.
    std::function<bool(std::string_view origin)> admit;
    std::vector<std::string> allow_methods;
    std::vector<std::string> allow_headers;  // sent in this order
    bool allow_credentials = false;
    bool allow_private_network = false;
};

// Answers every OPTIONS request itself (200, empty); adds the allow-origin header to answers
// for admitted origins only; always varies on the origin and request headers.
Middleware cors_layer(CorsOptions options);

// Sets the limit for bodies that handlers read whole; nullopt switches it off.
Middleware body_limit_layer(std::optional<std::size_t> limit);

// Method, path (never the query, headers or body), status and latency: debug, 5xx at error.
Middleware trace_layer();

// Anything escaping the inner layers: the App's translator first, else 500 "Service panicked".
Middleware catch_panic_layer();

// 403 "Forbidden" for a Host that is not a loopback name, and for a request other than GET,
// HEAD or OPTIONS whose Origin is present but not admitted.
Middleware local_guard_layer(std::function<bool(std::string_view origin)> admitted);

// True when every byte is a tab or lies in 0x20..0x7E.
bool is_visible_ascii(std::string_view text);
// localhost, 127.0.0.1, [::1] or *.localhost, with an optional port.
bool is_loopback_host(std::string_view host);

}  // namespace velmor::http
