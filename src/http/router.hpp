// Route tables and the application that serves them. A Router collects routes
// (`{name}` segments and a trailing `{*rest}`), merges other tables and lays middleware over
// the routes it holds so far; an App compiles a Router into a matcher, adds the outer layers
// and the exception translator, and handles requests. Building is single-threaded; a built App
// is immutable and handles requests from any number of threads.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace velmor::http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Next = std::function<asio::awaitable<Response>(Request&)>;
using Middleware = std::function<asio::awaitable<Response>(Request&, Next)>;
// Turns an escaped exception into a response, or declines with nullopt.
using ExceptionTranslator = std::function<std::optional<Response>(std::exception_ptr)>;

// Marks a route's handler as one that reads its own body as it arrives
// (Request::read_body_chunk, Request::multipart_stream): the router then does not buffer the body
// before it, so memory stays flat whatever the body's size. The body limit laid by the layers
// still applies to the bytes the handler reads. Use it where the handler is bound:
//   Router().post("/upload", http::streamed_body(upload))
// Middleware laid on the route wraps it as usual.
Handler streamed_body(Handler handler);

class Router {
public:
    Router() = default;

    Router& route(std::string_view method, std::string_view path, Handler h) &;
    Router&& route(std::string_view method, std::string_view path, Handler h) && {
        return std::move(route(method, path, std::move(h)));
    }
#define VELMOR_HTTP_VERB(fn, verb)                                                              \
    Router& fn(std::string_view path, Handler h) & { return route(verb, path, std::move(h)); } \
    Router&& fn(std::string_view path, Handler h) && {                                         \
        return std::move(route(verb, path, std::move(h)));                                     \
    }
    VELMOR_HTTP_VERB(get, "GET")
    VELMOR_HTTP_VERB(post, "POST")
    VELMOR_HTTP_VERB(put, "PUT")
    VELMOR_HTTP_VERB(patch, "PATCH")
    VELMOR_HTTP_VERB(del, "DELETE")
    VELMOR_HTTP_VERB(options, "OPTIONS")
#undef VELMOR_HTTP_VERB

    // Takes every route of other. The same method on the same path twice throws std::logic_error.
    Router& merge(Router other) &;
    Router&& merge(Router other) && { return std::move(merge(std::move(other))); }

    // Wraps the routes held now; routes added or merged later are not affected.
    Router& layer(Middleware mw) &;
    Router&& layer(Middleware mw) && { return std::move(layer(std::move(mw))); }

    Router& with_state(std::any state) &;
    Router&& with_state(std::any state) && { return std::move(with_state(std::move(state))); }

    struct RouteDef {
        std::string method;
        std::string path;
        Handler handler;
    };
    const std::vector<RouteDef>& routes() const { return routes_; }
    const std::any& state() const { return state_; }

private:
    std::vector<RouteDef> routes_;
    std::any state_;
};

class App {
public:
    // Compiles the table. Throws std::logic_error on a malformed path.
    explicit App(Router router);

    // Wraps everything (routing, 404 and 405 included). The last layer laid is the outermost.
    App& layer(Middleware mw) &;
    App&& layer(Middleware mw) && { return std::move(layer(std::move(mw))); }

    // Consulted for exceptions other than Rejection, first at the route and again in the panic
    // catcher; a declined exception goes on outward.
    App& on_exception(ExceptionTranslator t) &;
    App&& on_exception(ExceptionTranslator t) && { return std::move(on_exception(std::move(t))); }

    asio::awaitable<Response> handle(Request& req) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The translator attached to the App that is handling req; the panic catcher uses it.
std::optional<Response> translate_exception(const Request& req, std::exception_ptr ep);

}  // namespace velmor::http
