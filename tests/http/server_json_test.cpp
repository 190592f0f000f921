// JSON and query extractors: the refusals clients match on, and JSON answers.
#include <gtest/gtest.h>

#include "http/http.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace velmor::http::test_json {

// Checks how JSON bodies and query strings are read into plain structs, and how failures are
// reported. Each struct gets a specialisation of the json form template that ties key names to
// members, and json_app offers one route that reads a Reindex and writes it back and another that
// prints a Since. The tests send good and bad input to those routes and compare status and text,
// in one case against the error that a direct json::read of the same body throws.
struct Reindex {
    std::string project;
    std::vector<std::int32_t> order;
    bool operator==(const Reindex&) const = default;
};

// Both members are optional, so a query with neither key still reads. Reindex has no optional
// members, and a missing `project` there is an error.
struct Since {
    std::optional<std::int64_t> since;
    std::optional<std::string> search;
};

}  // namespace velmor::http::test_json

namespace velmor::json {
// A specialisation has to be declared before the first use that would instantiate the template for
// this type, so these stay above json_app.
template <> inline constexpr auto form<http::test_json::Reindex> = record(
    field("project", &http::test_json::Reindex::project), field("order", &http::test_json::Reindex::order));
template <> inline constexpr auto form<http::test_json::Since> = record(
    field("since", &http::test_json::Since::since), field("search", &http::test_json::Since::search));
}  // namespace velmor::json

namespace velmor::http::test_json {
namespace {

using testing::call;

App json_app() {
    return App(Router()
                   .post("/velmor/reindex_shots",
                         [](Request& req) -> asio::awaitable<Response> {
                             auto body = req.json<Reindex>();
                             co_return json_response(body);
                         })
                   .get("/q", [](Request& req) -> asio::awaitable<Response> {
                       auto q = req.query<Since>();
                       // `-` marks an absent value, so an empty search prints as nothing after the
                       // bar and stays distinct from a missing one.
                       co_return text(200, (q.since ? std::to_string(*q.since) : "-") + "|" + q.search.value_or("-"));
                   }));
}

Response post_json(const App& app, const char* content_type, std::string body) {
    Headers h;
    // A null content_type sends no header at all, which is a different case from a header with an
    // empty value.
    if (content_type) h.add("Content-Type", content_type);
    return call(app, "POST", "/velmor/reindex_shots", h, std::move(body));
}

TEST(JsonExtractor, ContentTypeMustBeJson) {
    App app = json_app();
    const std::string good = R"({"project":"p","order":[2,1]})";
    struct Case {
        const char* content_type;
        unsigned status;
    };
    // Matching ignores letter case and parameters such as charset, and it accepts a `+json`
    // suffix. `application/jsonx` would slip through a plain prefix match, and `text/json` through
    // a match on the subtype alone.
    for (auto c : std::initializer_list<Case>{{"application/json", 200},
                                              {"application/json; charset=utf-8", 200},
                                              {"Application/JSON", 200},
                                              {"application/vnd.velmor+json", 200},
                                              {"text/plain", 415},
                                              {"application/jsonx", 415},
                                              {"text/json", 415},
                                              {nullptr, 415}}) {
        Response r = post_json(app, c.content_type, good);
        EXPECT_EQ(r.status, c.status) << (c.content_type ? c.content_type : "(none)");
        if (c.status == 415) {
            EXPECT_EQ(*r.text_body(), "Expected request with `Content-Type: application/json`");
            EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
        }
    }
    Response ok = post_json(app, "application/json", good);
    // The answer must equal the input byte for byte, so the writer has to keep project ahead of
    // order and add no spaces.
    EXPECT_EQ(*ok.text_body(), good);
    EXPECT_EQ(ok.headers.get("content-type"), "application/json");
}

TEST(JsonExtractor, SyntaxIs400AndMismatchIs422WithLocatedPath) {
    App app = json_app();
    struct Case {
        const char* body;
        unsigned status;
        const char* prefix;
    };
    // Broken syntax gives 400: two inputs end too soon and one has text after the closing brace.
    // Well-formed JSON of the wrong shape gives 422. In `[1,"two"]` the string sits at index 1, so
    // the path reads `order[1]`; the missing `project` belongs to the top-level object, so no path
    // precedes its message.
    for (auto c : std::initializer_list<Case>{
             {"{\"project\":", 400, "Failed to parse the request body as JSON: "},
             {"{\"project\":\"p\",\"order\":[]} x", 400, "Failed to parse the request body as JSON: "},
             {"{\"project\":\"p\",\"order\":[1,\"two\"]}", 422,
              "Failed to deserialize the JSON body into the target type: order[1]: "},
             {"{\"order\":[]}", 422, "Failed to deserialize the JSON body into the target type: missing field `project`"},
             {"[", 400, "Failed to parse the request body as JSON: "},
         }) {
        Response r = post_json(app, "application/json", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.text_body()->rfind(c.prefix, 0), 0u) << *r.text_body();
        // The located text is the reader's own.
        try {
            json::read<Reindex>(c.body);
            // The comparisons sit in the catch block, so without this line a body that read
            // accepts would skip them unnoticed.
            ADD_FAILURE() << c.body;
        } catch (const json::Error& e) {
            // The extractor's own prefix ends at the first `: `, and skipping those two characters
            // leaves the located text, for example from `order[1]: ` onwards. Colons further on do
            // no harm because find stops at the first match, but a prefix with an earlier `: `
            // would break this comparison.
            EXPECT_EQ(r.text_body()->substr(r.text_body()->find(": ") + 2), e.with_path());
            EXPECT_NE(e.with_path().find(" at line 1 column "), std::string::npos) << e.with_path();
        }
    }
}

TEST(JsonExtractor, OversizedBodyIs413BeforeParsing) {
    testing::TestServer server(App(json_app()).layer(body_limit_layer(16)));
    Headers h;
    h.add("Content-Type", "application/json");
    // The body is well-formed, has the right shape and is 36 bytes long against a limit of 16, so
    // its size is the one reason to refuse it.
    auto r = testing::request("POST", server.base_url() + "/velmor/reindex_shots",
                              R"({"project":"long enough","order":[]})", h);
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(QueryExtractor, RefusalsNameTheKey) {
    App app = json_app();
    struct Case {
        const char* target;
        unsigned status;
        const char* body;
    };
    // `+` decodes to a space and `%21` to `!`, while `t` matches no member of Since and is
    // ignored. `search=` yields an empty string, not an absent value. A repeated key is refused,
    // so neither the first nor the last value wins silently.
    for (auto c : std::initializer_list<Case>{
             {"/q", 200, "-|-"},
             {"/q?since=5&search=a+b%21&t=123", 200, "5|a b!"},
             {"/q?search=", 200, "-|"},
             {"/q?since=abc", 400, "Failed to deserialize query string: invalid digit found in string"},
             {"/q?since=5&since=6", 400, "Failed to deserialize query string: duplicate field `since`"},
         }) {
        Response r = call(app, "GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(*r.text_body(), c.body) << c.target;
    }
}

}  // namespace
}  // namespace velmor::http::test_json
