/*
 * Implements each outer layer as a coroutine that either answers the request itself or awaits
 * next(req) and then works on the response. The public factories settle the configuration once and
 * return lambdas that start these coroutines; the settings are shared read-only between requests.
 * Control goes inward through next and comes back as a response or an exception, so the order of
 * the layers matters: trace_call logs an exception and passes it on, while panic_call turns it
 * into a response.
 */
#include "http/layers.hpp"

#include <chrono>
#include <cstdio>
#include <memory>

#include "http/log.hpp"

namespace velmor::http {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

// The answer depends on these request headers, so a cache must not hand one origin's answer to
// another.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

struct Cors {
    CorsOptions options;
    std::string methods;
    std::string headers;
};

// Headers this layer adds to every answer, preflight or not.
Headers cors_headers(const Cors& cors, const Request& req) {
    Headers out;
    out.add("Vary", std::string(kVary));
    auto origin = req.headers().get("origin");
    // An empty admit function admits no origin. The origin is echoed rather than sent as a
    // wildcard, which browsers refuse together with credentials.
    if (origin && cors.options.admit && cors.options.admit(*origin))
        out.add("Access-Control-Allow-Origin", std::string(*origin));
    if (cors.options.allow_credentials) out.add("Access-Control-Allow-Credentials", "true");
    if (cors.options.allow_private_network &&
        req.headers().get("access-control-request-private-network") == std::optional<std::string_view>("true"))
        out.add("Access-Control-Allow-Private-Network", "true");
    return out;
}

asio::awaitable<Response> cors_call(std::shared_ptr<const Cors> cors, Request& req, Next next) {
    Headers extra = cors_headers(*cors, req);
    if (req.method() == "OPTIONS") {
        Response r = empty(200);
        r.headers = std::move(extra);
        if (!cors->methods.empty()) r.headers.add("Access-Control-Allow-Methods", cors->methods);
        if (!cors->headers.empty()) r.headers.add("Access-Control-Allow-Headers", cors->headers);
        co_return r;
    }
    Response r = co_await next(req);
    for (const auto& [name, value] : extra) {
        // A Vary set by the handler has to survive, so ours is added beside it; the others replace
        // an earlier value, because browsers refuse a repeated allow-origin header.
        if (iequals(name, "vary")) r.headers.add(name, value);
        else r.headers.set(name, value);
    }
    co_return r;
}

asio::awaitable<Response> limit_call(std::optional<std::size_t> limit, Request& req, Next next) {
    // Has to be set before going inward, so that it is in place when a handler reads the body.
    req.set_body_limit(limit);
    co_return co_await next(req);
}

std::string latency_since(std::chrono::steady_clock::time_point start) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    char latency[32];
    // 12345 us prints as 12.345 ms and 7 us as 0.007 ms; the padding to three digits keeps the
    // fraction right.
    std::snprintf(latency, sizeof latency, "%lld.%03lld ms", static_cast<long long>(us / 1000),
                  static_cast<long long>(us % 1000));
    return latency;
}

asio::awaitable<Response> trace_call(Request& req, Next next) {
    auto start = std::chrono::steady_clock::now();
    // Copied now: a handler may consume the request. The query is left out, it can carry tokens.
    std::string what = escape_for_log(req.method()) + " " + escape_for_log(req.path());
    std::exception_ptr ep;
    try {
        Response r = co_await next(req);
        if (log_enabled()) {
            std::string line = what + " status=" + std::to_string(r.status) + " latency=" + latency_since(start);
            if (r.status >= 500 && r.status <= 599) log(Level::Error, "response failed: " + line);
            else log(Level::Debug, "finished processing request: " + line);
        }
        co_return r;
    } catch (...) {
        ep = std::current_exception();
    }
    log(Level::Error, "response failed: " + what + " raised an exception latency=" + latency_since(start));
    std::rethrow_exception(ep);
}

std::string describe(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

asio::awaitable<Response> panic_call(Request& req, Next next) {
    std::exception_ptr ep;
    try {
        co_return co_await next(req);
    } catch (const Rejection& r) {
        co_return text(r.status, r.text);
    } catch (...) {
        // Handled after the catch block, so that a throwing translator meets the second try.
        ep = std::current_exception();
    }
    try {
        if (auto r = translate_exception(req, ep)) co_return std::move(*r);
    } catch (...) {
        ep = std::current_exception();  // the translator itself failed
    }
    // The details go to the log only; the client gets a fixed text.
    log(Level::Error, "service panicked: " + escape_for_log(describe(ep)));
    co_return text(500, std::string(rejection::kPanicked));
}

// Cuts off the port and returns a view into host, or an empty view if the form is bad:
// localhost:3000 gives localhost, [::1]:80 gives [::1], and localhost: with no digits gives
// nothing.
std::string_view host_name_of(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return {};
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return {};
        if (!rest.empty()) {
            rest.remove_prefix(1);
            if (rest.empty()) return {};
            for (char c : rest)
                if (c < '0' || c > '9') return {};
        }
        return host.substr(0, close + 1);
    }
    // An unbracketed ::1 splits at its last colon into the name : and port 1, so it does not count
    // as loopback.
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return host;
    std::string_view port = host.substr(colon + 1);
    if (port.empty()) return {};
    for (char c : port)
        if (c < '0' || c > '9') return {};
    return host.substr(0, colon);
}

asio::awaitable<Response> guard_call(std::shared_ptr<const std::function<bool(std::string_view)>> admitted,
                                     Request& req, Next next) {
    auto host = req.headers().get("host");
    if (!host || !is_loopback_host(*host)) co_return text(403, "Forbidden");
    std::string_view m = req.method();
    if (m != "GET" && m != "HEAD" && m != "OPTIONS") {
        auto origin = req.headers().get("origin");
        // A request without Origin passes, as from a command-line client; an empty predicate
        // admits no origin.
        if (origin && !(*admitted && (*admitted)(*origin))) co_return text(403, "Forbidden");
    }
    co_return co_await next(req);
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

bool is_loopback_host(std::string_view host) {
    std::string_view name = host_name_of(host);
    if (name.empty()) return false;
    if (iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]") return true;
    constexpr std::string_view suffix = ".localhost";
    // Something must stand before the suffix: app.localhost passes, .localhost alone is refused.
    return name.size() > suffix.size() && iequals(name.substr(name.size() - suffix.size()), suffix);
}

Middleware cors_layer(CorsOptions options) {
    auto cors = std::make_shared<Cors>();
    // Both joins must come before options is moved from.
    cors->methods = join(options.allow_methods, ",");
    cors->headers = join(options.allow_headers, ",");
    cors->options = std::move(options);
    // The coroutine takes its own shared_ptr, so the settings stay alive even if this lambda is
    // destroyed while a request is suspended.
    return [cors = std::shared_ptr<const Cors>(cors)](Request& req, Next next) {
        return cors_call(cors, req, std::move(next));
    };
}

Middleware body_limit_layer(std::optional<std::size_t> limit) {
    return [limit](Request& req, Next next) { return limit_call(limit, req, std::move(next)); };
}

Middleware trace_layer() {
    return [](Request& req, Next next) { return trace_call(req, std::move(next)); };
}

Middleware catch_panic_layer() {
    return [](Request& req, Next next) { return panic_call(req, std::move(next)); };
}

Middleware local_guard_layer(std::function<bool(std::string_view origin)> admitted) {
    auto shared = std::make_shared<const std::function<bool(std::string_view)>>(std::move(admitted));
    return [shared](Request& req, Next next) { return guard_call(shared, req, std::move(next)); };
}

}  // namespace velmor::http
