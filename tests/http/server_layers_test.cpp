// Outer layers: CORS, panic catcher and exception translator, tracing, loopback guard.
#include <gtest/gtest.h>

#include <mutex>

#include "http/http.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace velmor::http {
namespace {

using testing::call;

// Exercises the layers that wrap a router: CORS, the local guard, tracing, and the exception
// translator together with the panic catcher. Small helpers build options, headers and an App
// whose routes fail in different ways, and the tests call it directly or through a TestServer. Log
// checks rely on LogCapture, which is the log sink for as long as it lives, so a test creates it
// before its requests and collects the lines with take() afterwards.
Handler ok() {
    return [](Request&) -> asio::awaitable<Response> { co_return text(200, "handled"); };
}

CorsOptions cors_options(bool credentials) {
    CorsOptions o;
    o.admit = [](std::string_view origin) { return is_visible_ascii(origin) && origin == "http://localhost:5173"; };
    o.allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    o.allow_headers = {"content-type", "authorization", "x-velmor-client-runtime"};
    o.allow_credentials = credentials;
    o.allow_private_network = true;
    return o;
}

Headers with(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers h;
    for (auto [n, v] : fields) h.add(n, v);
    return h;
}

// The route knows POST alone, and the router answers another method on a known path with 405. A
// 200 with an empty body therefore comes from the layer, and the handler has not run.
TEST(Cors, PreflightIsAnsweredByTheLayer) {
    for (bool credentials : {false, true}) {
        App app = App(Router().post("/velmor/x", ok())).layer(cors_layer(cors_options(credentials)));
        Response r = call(app, "OPTIONS", "/velmor/x",
                          with({{"Origin", "http://localhost:5173"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "x-velmor-client-runtime"}}));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(*r.text_body(), "");
        EXPECT_EQ(r.headers.get("access-control-allow-origin"), "http://localhost:5173");
        EXPECT_EQ(r.headers.get("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
        EXPECT_EQ(r.headers.get("access-control-allow-headers"), "content-type,authorization,x-velmor-client-runtime");
        // The answer depends on these three request headers, so caches must keep answers apart by
        // them; otherwise one origin could be handed the answer meant for another.
        EXPECT_EQ(r.headers.get("vary"), "origin, access-control-request-method, access-control-request-headers");
        EXPECT_EQ(r.headers.has("access-control-allow-credentials"), credentials);
        EXPECT_FALSE(r.headers.has("access-control-max-age"));
        // The option is switched on, but this preflight did not ask for private network access, so
        // the header stays out. The next test sends the asking header and expects it.
        EXPECT_FALSE(r.headers.has("access-control-allow-private-network"));
    }
}

TEST(Cors, PrivateNetworkPreflight) {
    App app = App(Router().get("/x", ok())).layer(cors_layer(cors_options(false)));
    Response r = call(app, "OPTIONS", "/x",
                      with({{"Origin", "http://localhost:5173"},
                            {"Access-Control-Request-Method", "GET"},
                            {"Access-Control-Request-Private-Network", "true"}}));
    EXPECT_EQ(r.headers.get("access-control-allow-private-network"), "true");
}

TEST(Cors, SimpleRequestsAreProcessedAndOnlyAdmittedOriginsAllowed) {
    struct Case {
        std::string origin;
        bool allowed;
    };
    App app = App(Router().get("/x", ok())).layer(cors_layer(cors_options(false)));
    // Browsers enforce CORS, so a foreign origin still gets 200 and the handler's body, just
    // without the allow header. The third origin is the admitted one plus a 0x7f byte, a control
    // character outside visible ASCII.
    for (const auto& c : std::vector<Case>{{"http://localhost:5173", true},
                                           {"https://example.com", false},
                                           {"http://localhost:5173\x7f", false},
                                           {"", false}}) {
        Headers h;
        // The empty case stands for a request with no Origin header.
        if (!c.origin.empty()) h.add("Origin", c.origin);
        Response r = call(app, "GET", "/x", h);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(*r.text_body(), "handled");
        EXPECT_EQ(r.headers.has("access-control-allow-origin"), c.allowed) << c.origin;
        // Vary is present even where nothing was allowed, so that a cache does not reuse such an
        // answer for the admitted origin.
        EXPECT_TRUE(r.headers.has("vary"));
        EXPECT_FALSE(r.headers.has("access-control-allow-methods"));
    }
}

// A type of its own lets the translator in failing_app pick out application errors: a handler for
// AppErr passes over the plain runtime_error that /boom throws.
struct AppErr : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The sink captures `this`, so the object has to stay in place while it is installed. The mutex
// covers lines logged on a server thread while the test thread calls take(). Use one instance at a
// time, because the destructor clears the sink whoever set it.
struct LogCapture {
    std::mutex m;
    std::vector<std::pair<Level, std::string>> lines;
    LogCapture() {
        set_log_sink([this](Level l, std::string_view s) {
            std::lock_guard lock(m);
            lines.emplace_back(l, std::string(s));
        });
    }
    // A destructor body runs before the members are destroyed, so the sink is detached while `m`
    // and `lines` still exist.
    ~LogCapture() { set_log_sink(nullptr); }
    std::vector<std::pair<Level, std::string>> take() {
        std::lock_guard lock(m);
        // The exchange moves the lines out and leaves an empty vector, so a second call returns
        // just what was logged since the first.
        return std::exchange(lines, {});
    }
};

App failing_app() {
    // Throws from a middleware and not from a route, to show that both kinds of failure are
    // answered alike. It is added before the trace and panic layers, so that they wrap it.
    Middleware throws_outside = [](Request& req, Next next) -> asio::awaitable<Response> {
        if (req.path() == "/outer") throw AppErr("from a layer");
        if (req.path() == "/outer-reject") throw Rejection(401, "no");
        co_return co_await next(req);
    };
    return App(Router()
                   .get("/boom", [](Request&) -> asio::awaitable<Response> {
                       throw std::runtime_error("disk on fire");
                       // Control does not get here, but the co_return makes the lambda a
                       // coroutine. Without it the exception would leave the plain call instead of
                       // appearing when the result is awaited.
                       co_return text(200, "");
                   })
                   .get("/app-error", [](Request&) -> asio::awaitable<Response> {
                       throw AppErr("not found");
                       co_return text(200, "");
                   })
                   .get("/reject", [](Request&) -> asio::awaitable<Response> {
                       throw Rejection(415, "Expected request with `Content-Type: application/json`");
                       co_return text(200, "");
                   })
                   .get("/ok", ok()))
        .on_exception([](std::exception_ptr ep) -> std::optional<Response> {
            // Rethrowing is the way to sort an exception_ptr by type. AppErr becomes a 404 with
            // JSON text, while nullopt declines and leaves the exception to the default treatment,
            // which for /boom is the 500.
            try {
                std::rethrow_exception(ep);
            } catch (const AppErr& e) {
                return json_text(std::string("{\"error\":\"") + e.what() + "\"}", 404);
            } catch (...) {
                return std::nullopt;
            }
        })
        .layer(throws_outside)
        .layer(trace_layer())
        .layer(catch_panic_layer());
}

TEST(PanicCatcher, TranslatesOrAnswersServicePanicked) {
    LogCapture log;
    // Declared after `log`, so the server is destroyed first and the sink is still there for
    // whatever it logs while shutting down.
    testing::TestServer server(failing_app());
    auto boom = testing::get(server.base_url() + "/boom");
    EXPECT_EQ(boom.status, 500u);
    // The client sees this fixed text; the exception's own message is looked for in the log, at
    // Error level.
    EXPECT_EQ(boom.body, "Service panicked");
    EXPECT_EQ(boom.headers.get("content-type"), "text/plain; charset=utf-8");
    bool logged = false;
    for (auto& [level, line] : log.take())
        if (level == Level::Error && line.find("disk on fire") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);

    struct Case {
        const char* path;
        unsigned status;
        const char* body;
    };
    // AppErr and Rejection are each thrown once from a handler and once from a layer. The
    // translator turns the first into 404, while a Rejection keeps the status and text it was made
    // with.
    for (auto c : std::initializer_list<Case>{
             {"/app-error", 404, "{\"error\":\"not found\"}"},
             {"/outer", 404, "{\"error\":\"from a layer\"}"},
             {"/reject", 415, "Expected request with `Content-Type: application/json`"},
             {"/outer-reject", 401, "no"},
             {"/ok", 200, "handled"},  // still serving
         }) {
        auto r = testing::get(server.base_url() + c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
}

TEST(Trace, LogsMethodPathStatusAndLatencyOnly) {
    LogCapture log;
    App app = failing_app();
    // The word sits in both the query and a header, so the search through the lines below finds a
    // leak from either.
    call(app, "GET", "/ok?token=secret", with({{"Authorization", "Bearer secret"}}));
    call(app, "GET", "/boom");
    call(app, "GET", "/a\nb");
    auto lines = log.take();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].first, Level::Debug);
    EXPECT_NE(lines[0].second.find("GET /ok status=200 latency="), std::string::npos) << lines[0].second;
    EXPECT_NE(lines[0].second.find(" ms"), std::string::npos);
    for (auto& [level, line] : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    bool failure = false;
    for (auto& [level, line] : lines)
        if (level == Level::Error && line.find("GET /boom") != std::string::npos) failure = true;
    EXPECT_TRUE(failure);
    // The raw newline in the target must be logged as the four characters `\x0a`, or one request
    // would spread over two log lines.
    EXPECT_NE(lines.back().second.find("/a\\x0ab"), std::string::npos) << lines.back().second;
}

TEST(LocalGuard, RefusesForeignHostsAndForeignOriginsOnWrites) {
    struct Case {
        const char* method;
        const char* host;
        const char* origin;  // null: no Origin header
        unsigned status;
    };
    App app = App(Router().get("/x", ok()).post("/x", ok()))
                  .layer(local_guard_layer([](std::string_view o) { return o == "http://localhost:5173"; }));
    // The host is compared as a name: the port may be absent but must be numeric, letter case does
    // not count, and names under `.localhost` pass, while one that merely begins with `localhost`
    // does not. A refused Origin blocks POST but not GET, and a POST without any Origin goes
    // through.
    for (auto c : std::initializer_list<Case>{
             {"GET", "127.0.0.1:8023", nullptr, 200},
             {"GET", "localhost", nullptr, 200},
             {"GET", "LocalHost:8023", nullptr, 200},
             {"GET", "[::1]:8023", nullptr, 200},
             {"GET", "velmor.localhost:8023", nullptr, 200},
             {"GET", "evil.example:8023", nullptr, 403},
             {"GET", "localhost.evil.example", nullptr, 403},
             {"GET", "127.0.0.1:80x", nullptr, 403},
             {"GET", "", nullptr, 403},
             {"GET", "127.0.0.1", "https://evil.example", 200},
             {"POST", "127.0.0.1", "https://evil.example", 403},
             {"POST", "127.0.0.1", "http://localhost:5173", 200},
             {"POST", "127.0.0.1", nullptr, 200},
         }) {
        Headers h;
        // An empty host means that no Host header is sent, and that is answered with 403 as well.
        if (*c.host) h.add("Host", c.host);
        if (c.origin) h.add("Origin", c.origin);
        Response r = call(app, c.method, "/x", h);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.host << " " << (c.origin ? c.origin : "");
        if (r.status == 403) {
            EXPECT_EQ(*r.text_body(), "Forbidden");
        }
    }
}

}  // namespace
}  // namespace velmor::http
