/*
 * Collects routes, compiles them into a tree of path segments and runs requests through it. A
 * Router is a flat list whose handlers are wrapped in place by body buffering and layers; building
 * an App copies that list into the tree, so the router's routes and layers must be complete by
 * then. A request enters App::handle(), passes the App's layers and reaches dispatch(), which
 * matches the path, picks the method, stores the decoded parameters and awaits the handler. A
 * Rejection thrown on the way becomes a response, and other exceptions are offered to the
 * translator or rethrown.
 */
#include "http/router.hpp"

#include <map>
#include <set>

#include "http/internal.hpp"

namespace velmor::http {

namespace {

// Returns views into the caller's text and at least one segment: "/" gives one empty segment, and
// "/a/" gives "a" and "", so a trailing slash makes a different route.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path[0] == '/') path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

struct Segment {
    enum Kind { Literal, Param, CatchAll } kind;
    std::string text;  // literal text or parameter name
};

// Validates while parsing and throws std::logic_error on a bad pattern. A parameter must fill a
// whole segment: "/{id}" is accepted, "/x{id}" is refused. "{*name}" is accepted only as the last
// segment.
std::vector<Segment> parse_pattern(std::string_view path) {
    if (path.empty() || path[0] != '/') throw std::logic_error("route path must start with '/': " + std::string(path));
    std::vector<Segment> out;
    auto parts = split_path(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view p = parts[i];
        if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
            std::string_view name = p.substr(1, p.size() - 2);
            if (!name.empty() && name[0] == '*') {
                if (i + 1 != parts.size() || name.size() == 1)
                    throw std::logic_error("catch-all must be the last segment: " + std::string(path));
                out.push_back({Segment::CatchAll, std::string(name.substr(1))});
            } else {
                if (name.empty()) throw std::logic_error("empty parameter name: " + std::string(path));
                out.push_back({Segment::Param, std::string(name)});
            }
        } else {
            if (p.find('{') != std::string_view::npos || p.find('}') != std::string_view::npos)
                throw std::logic_error("malformed path segment: " + std::string(path));
            out.push_back({Segment::Literal, std::string(p)});
        }
    }
    return out;
}

// The shape of a path with parameter names blanked: two routes of the same shape and method
// would shadow each other.
std::string route_key(std::string_view method, std::string_view path) {
    std::string key(method);
    key.push_back(' ');
    for (const auto& s : parse_pattern(path)) {
        key.push_back('/');
        if (s.kind == Segment::Literal) key += s.text;
        else key += s.kind == Segment::Param ? "{}" : "{*}";
    }
    return key;
}

// Names belong to the method, not the node, because GET /u/{id} and DELETE /u/{name} share one
// node.
struct MethodRoute {
    std::string method;
    Handler handler;
    std::vector<std::string> names;
};

// The children follow the match order: an exact literal, then a parameter, then a catch-all. A
// node with no methods is a mere step on the way to longer routes.
struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::unique_ptr<Node> catch_all;
    std::vector<MethodRoute> methods;
};

// The values are views into the request path, one for each parameter or catch-all passed, in path
// order.
struct Match {
    const Node* node = nullptr;
    std::vector<std::string_view> values;
};

// Depth-first search with backtracking; when it returns false, m is as it was on entry. With
// routes /a/b and /{x}/c, the path /a/c first enters the literal "a", finds no "c" there, then
// backs up and matches with x = "a".
bool match_node(const Node& n, const std::vector<std::string_view>& segs, std::size_t i,
                std::string_view rest_of_path, Match& m) {
    if (i == segs.size()) {
        if (n.methods.empty()) return false;
        m.node = &n;
        return true;
    }
    if (auto it = n.literals.find(segs[i]); it != n.literals.end())
        if (match_node(*it->second, segs, i + 1, rest_of_path, m)) return true;
    // An empty segment never fills a parameter, so /u/ does not match /u/{id}.
    if (n.param && !segs[i].empty()) {
        m.values.push_back(segs[i]);
        if (match_node(*n.param, segs, i + 1, rest_of_path, m)) return true;
        // Undoes the push so that a failed branch leaves no stray value to shift later ones
        // against their names.
        m.values.pop_back();
    }
    // Spans from this segment to the end of the path, slashes included, so /files/a/b gives "a/b"
    // for /files/{*p}. The pointer arithmetic requires segs and rest_of_path to view the same
    // buffer.
    if (n.catch_all && !n.catch_all->methods.empty()) {
        // The rest of the path from this segment on.
        std::string_view rest(segs[i].data(), static_cast<std::size_t>(
                                                  rest_of_path.data() + rest_of_path.size() - segs[i].data()));
        if (!rest.empty()) {
            m.values.push_back(rest);
            m.node = n.catch_all.get();
            return true;
        }
    }
    return false;
}

// The mark streamed_body() leaves on a handler; the router looks for it by type.
struct StreamedBodyHandler {
    Handler inner;
    asio::awaitable<Response> operator()(Request& req) const { return inner(req); }
};

// The handler is taken by value so the coroutine frame owns it while suspended; a reference could
// dangle. The request is held by reference and must outlive the call.
asio::awaitable<Response> with_buffered_body(Handler h, Request& req) {
    co_await req.buffer_body();
    co_return co_await h(req);
}

asio::awaitable<Response> through(Middleware mw, Next next, Request& req) {
    co_return co_await mw(req, std::move(next));
}

}  // namespace

Handler streamed_body(Handler handler) { return StreamedBodyHandler{std::move(handler)}; }

Router& Router::route(std::string_view method, std::string_view path, Handler h) & {
    // Building the key also validates the pattern, so a bad path throws before the route list is
    // touched.
    std::string key = route_key(method, path);
    for (const auto& r : routes_)
        if (route_key(r.method, r.path) == key)
            throw std::logic_error("duplicate route: " + std::string(method) + " " + std::string(path));
    // The body is read just before the handler, inside any middleware laid later.
    Handler wrapped = h.target<StreamedBodyHandler>()
                          ? std::move(h)
                          : Handler([h = std::move(h)](Request& req) { return with_buffered_body(h, req); });
    routes_.push_back({std::string(method), std::string(path), std::move(wrapped)});
    return *this;
}

Router& Router::merge(Router other) & {
    // The set grows as routes are added, so duplicates inside the other router are caught too.
    std::set<std::string> keys;
    for (const auto& r : routes_) keys.insert(route_key(r.method, r.path));
    for (auto& r : other.routes_) {
        if (!keys.insert(route_key(r.method, r.path)).second)
            throw std::logic_error("duplicate route: " + r.method + " " + r.path);
        routes_.push_back(std::move(r));
    }
    // This router's own state wins; the other's is adopted only when there is none here.
    if (!state_.has_value()) state_ = std::move(other.state_);
    return *this;
}

// Wraps the routes present now; ones added later are not covered. The layer laid last is outermost
// and runs first.
Router& Router::layer(Middleware mw) & {
    for (auto& r : routes_)
        r.handler = [mw, inner = std::move(r.handler)](Request& req) { return through(mw, inner, req); };
    return *this;
}

Router& Router::with_state(std::any state) & {
    state_ = std::move(state);
    return *this;
}

struct App::Impl {
    Node root;
    std::any state;
    Handler entry;
    ExceptionTranslator translator;

    asio::awaitable<Response> dispatch(Request& req) const;
};

namespace {

// A path that matched without the method gets 405. GET also advertises HEAD, since dispatch()
// answers HEAD through the GET handler: a lone GET route yields "GET,HEAD".
Response allow_response(const Node& n) {
    std::string allow;
    auto add = [&](std::string_view m) {
        if (allow.find(m) != std::string::npos) return;
        if (!allow.empty()) allow += ',';
        allow += m;
    };
    for (const auto& mr : n.methods) {
        add(mr.method);
        if (mr.method == "GET") add("HEAD");
    }
    Response r = empty(405);
    r.headers.set("Allow", allow);
    return r;
}

Response rejection_response(const Rejection& r) { return text(r.status, r.text); }

}  // namespace

asio::awaitable<Response> App::Impl::dispatch(Request& req) const {
    std::string_view path = req.path();
    auto segs = split_path(path);
    std::string_view rest = path.empty() ? path : path.substr(1);
    Match m;
    if (!match_node(root, segs, 0, rest, m)) co_return empty(404);

    const MethodRoute* chosen = nullptr;
    for (const auto& mr : m.node->methods)
        if (mr.method == req.method()) chosen = &mr;
    // An explicit HEAD route was already preferred above; this falls back to GET.
    if (!chosen && req.method() == "HEAD")
        for (const auto& mr : m.node->methods)
            if (mr.method == "GET") chosen = &mr;
    if (!chosen) co_return allow_response(*m.node);

    std::vector<std::pair<std::string, std::string>> params;
    std::string error;
    for (std::size_t i = 0; i < chosen->names.size() && i < m.values.size(); ++i) {
        // Decoding comes after splitting, so an encoded slash stays inside its parameter: a%2Fb is
        // one value, "a/b".
        auto decoded = detail::percent_decode(m.values[i]);
        if (!decoded || !detail::is_valid_utf8(*decoded)) {
            // A bad value does not stop the request here: the first error is recorded with the
            // request, the raw text is kept, and the handler still runs.
            if (error.empty()) error = "Invalid UTF-8 in `" + chosen->names[i] + "`";
            params.emplace_back(chosen->names[i], std::string(m.values[i]));
        } else {
            params.emplace_back(chosen->names[i], std::move(*decoded));
        }
    }
    detail::RequestAccess::set_params(req, std::move(params), std::move(error));

    std::exception_ptr ep;
    try {
        co_return co_await chosen->handler(req);
    } catch (const Rejection& r) {
        co_return rejection_response(r);
    } catch (...) {
        ep = std::current_exception();
    }
    // Translating here lets the App's layers see a finished response instead of an exception. An
    // empty result falls through to the rethrow.
    if (translator)
        if (auto r = translator(ep)) co_return std::move(*r);
    std::rethrow_exception(ep);
}

App::App(Router router) : impl_(std::make_shared<Impl>()) {
    for (const auto& def : router.routes()) {
        Node* n = &impl_->root;
        std::vector<std::string> names;
        for (const auto& seg : parse_pattern(def.path)) {
            if (seg.kind == Segment::Literal) {
                // operator[] creates an empty slot on first use, so routes with a common prefix
                // share nodes.
                auto& child = n->literals[seg.text];
                if (!child) child = std::make_unique<Node>();
                n = child.get();
            } else {
                auto& child = seg.kind == Segment::Param ? n->param : n->catch_all;
                if (!child) child = std::make_unique<Node>();
                n = child.get();
                names.push_back(seg.text);
            }
        }
        n->methods.push_back({def.method, def.handler, std::move(names)});
    }
    impl_->state = router.state();
    // A raw pointer, because entry is stored inside the Impl it points to; a shared_ptr captured
    // here would form a cycle and never be freed.
    const Impl* self = impl_.get();
    impl_->entry = [self](Request& req) { return self->dispatch(req); };
}

// Wraps the whole dispatch, so these layers also see 404 and 405 answers, unlike Router layers,
// which run after a route is chosen.
App& App::layer(Middleware mw) & {
    impl_->entry = [mw = std::move(mw), inner = std::move(impl_->entry)](Request& req) {
        return through(mw, inner, req);
    };
    return *this;
}

App& App::on_exception(ExceptionTranslator t) & {
    impl_->translator = std::move(t);
    return *this;
}

asio::awaitable<Response> App::handle(Request& req) const {
    // The request refers to the state and the translator, so it must not outlive the App.
    detail::RequestAccess::set_state(req, impl_->state.has_value() ? &impl_->state : nullptr);
    detail::RequestAccess::set_app(req, impl_.get());
    std::exception_ptr ep;
    try {
        // Rejections from the App's layers arrive here, outside dispatch(). Other exceptions leave
        // handle() untranslated.
        co_return co_await impl_->entry(req);
    } catch (const Rejection& r) {
        co_return rejection_response(r);
    } catch (...) {
        ep = std::current_exception();
    }
    std::rethrow_exception(ep);
}

// Lets code holding the request apply the App's translator to an exception that escaped handle().
// Gives nullopt when the request never entered an App or no translator is set.
std::optional<Response> translate_exception(const Request& req, std::exception_ptr ep) {
    const auto* impl = static_cast<const App::Impl*>(detail::RequestAccess::app(req));
    if (!impl || !impl->translator) return std::nullopt;
    return impl->translator(ep);
}

}  // namespace velmor::http
