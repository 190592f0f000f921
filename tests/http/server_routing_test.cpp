// Route table behaviour: matching, parameters, 404/405, HEAD, duplicates, layer scoping.
#include <gtest/gtest.h>

#include "http/http.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace velmor::http {
namespace {

using testing::call;

// Checks how the route table picks a handler and what surrounds that choice. The helper below
// makes a handler that answers with its tag and the captured parameters, so one body string shows
// both which route won and what it captured. table() joins such handlers into the App that several
// tests share, while others assemble small routers to check duplicates, layer scope and state. The
// HEAD test goes through a server, because the announced length and the absent body show up there.
Handler reply(std::string tag) {
    return [tag](Request& req) -> asio::awaitable<Response> {
        std::string out = tag;
        // Names that the matched route does not declare yield no value and are skipped. The fixed
        // order of the list keeps the text predictable.
        for (const char* name : {"id", "n", "rest"})
            if (auto v = req.path_param(name)) out += std::string(" ") + name + "=" + *v;
        co_return text(200, out);
    };
}

// The literal `new` is registered after `{id}`, so a table that simply took the first match would
// answer `open id=new` and fail the test.
App table() {
    return App(Router()
                   .get("/", reply("root"))
                   .get("/velmor/projects", reply("list"))
                   .post("/velmor/projects", reply("create"))
                   .get("/velmor/project/{id}", reply("open"))
                   .get("/velmor/project/new", reply("literal"))
                   .get("/velmor/project/{id}/episode/{n}", reply("episode"))
                   .del("/velmor/project/{id}", reply("delete"))
                   .get("/files/{*rest}", reply("files")));
}

TEST(Routing, MatchesBySegmentWithLiteralsBeforeParameters) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;
    };
    App app = table();
    // Captured values arrive decoded, so `a%20b` gives `a b`. `{*rest}` spans slashes but, like
    // `{id}`, needs at least one character, which makes `/files/` a 404. A trailing slash makes a
    // different path, and the query takes no part in matching.
    for (auto c : std::initializer_list<Case>{
             {"GET", "/", 200, "root"},
             {"GET", "/velmor/projects", 200, "list"},
             {"POST", "/velmor/projects", 200, "create"},
             {"GET", "/velmor/projects?x=1", 200, "list"},
             {"GET", "/velmor/project/new", 200, "literal"},
             {"GET", "/velmor/project/abc", 200, "open id=abc"},
             {"GET", "/velmor/project/a%20b", 200, "open id=a b"},
             {"DELETE", "/velmor/project/abc", 200, "delete id=abc"},
             {"GET", "/velmor/project/p1/episode/3", 200, "episode id=p1 n=3"},
             {"GET", "/files/a/b/c.png", 200, "files rest=a/b/c.png"},
             {"GET", "/velmor/projects/", 404, ""},
             {"GET", "/velmor/project/", 404, ""},
             {"GET", "/nothing", 404, ""},
             {"GET", "/files/", 404, ""},
         }) {
        Response r = call(app, c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(*r.text_body(), c.body) << c.method << " " << c.target;
    }
}

TEST(Routing, OtherMethodOnKnownPathIs405WithAllow) {
    App app = table();
    Response r = call(app, "PUT", "/velmor/project/abc");
    EXPECT_EQ(r.status, 405u);
    // HEAD is listed although nobody registered it, because a GET route serves it too.
    EXPECT_EQ(r.headers.get("allow"), "GET,HEAD,DELETE");
    EXPECT_EQ(*r.text_body(), "");
    // The path also fits `{id}`, which has DELETE, but the literal route wins and its methods
    // alone are listed.
    EXPECT_EQ(call(app, "POST", "/velmor/project/new").headers.get("allow"), "GET,HEAD");
}

TEST(Routing, DuplicateRouteIsAnAssemblyError) {
    // Parameter names do not tell routes apart: both patterns match the same paths, so adding the
    // second throws.
    EXPECT_THROW(Router().get("/a/{id}", reply("x")).get("/a/{name}", reply("y")), std::logic_error);
    Router a;
    a.get("/a", reply("x"));
    EXPECT_THROW(a.merge(Router().get("/a", reply("y"))), std::logic_error);
    // Same path, other method: fine.
    EXPECT_NO_THROW(Router().get("/a", reply("x")).merge(Router().post("/a", reply("y"))));
}

TEST(Routing, RouteLayerCoversOnlyRoutesAlreadyPresent) {
    Middleware stamp = [](Request& req, Next next) -> asio::awaitable<Response> {
        Response r = co_await next(req);
        r.headers.set("x-layer", "1");
        co_return r;
    };
    Router inner;
    // The order of the chain matters. layer() wraps the routes present at that moment, so /later
    // stays without the stamp, and merging does not spread it to /beside.
    inner.get("/guarded", reply("g")).layer(stamp).get("/later", reply("l"));
    App app(Router().merge(std::move(inner)).get("/beside", reply("b")));
    EXPECT_TRUE(call(app, "GET", "/guarded").headers.has("x-layer"));
    EXPECT_FALSE(call(app, "GET", "/later").headers.has("x-layer"));
    EXPECT_FALSE(call(app, "GET", "/beside").headers.has("x-layer"));
}

TEST(Routing, StateAndExtensionsReachTheHandler) {
    struct AppState {
        int answer;
    };
    Middleware put = [](Request& req, Next next) -> asio::awaitable<Response> {
        req.set_extension(std::string("caller"));
        co_return co_await next(req);
    };
    App app(Router()
                .get("/s",
                     [](Request& req) -> asio::awaitable<Response> {
                         // State and extension are both looked up by type. The dereference relies
                         // on the `put` layer having run first.
                         co_return text(200, std::to_string(req.state<AppState>().answer) + " " +
                                                 *req.extension<std::string>());
                     })
                .layer(put)
                .with_state(AppState{42}));
    EXPECT_EQ(*call(app, "GET", "/s").text_body(), "42 caller");
}

TEST(Routing, HeadRunsTheGetHandlerWithoutBodyOverTheWire) {
    testing::TestServer server(table());
    auto head = testing::request("HEAD", server.base_url() + "/velmor/projects");
    EXPECT_EQ(head.status, 200u);
    // The length is that of `list`, the body the GET handler produced.
    EXPECT_EQ(head.headers.get("content-length"), "4");
    EXPECT_EQ(head.body, "");
    auto got = testing::get(server.base_url() + "/velmor/projects");
    EXPECT_EQ(got.body, "list");
    auto missing = testing::get(server.base_url() + "/nope");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "");
}

}  // namespace
}  // namespace velmor::http
