// Extractors and request reading: typed path parameters, body limits, multipart forms, and the
// wire details of request bodies (Expect: 100-continue, chunked, header limit, keep-alive).
#include <gtest/gtest.h>

#include "http/http.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace velmor::http {
namespace {

using testing::call;

// Drives the extractors in two ways: path and multipart cases call an App directly, while body
// limits and wire details run against a TestServer, because they depend on how bytes arrive on the
// connection. The handler below answers with the number of body bytes it was given, so a limit
// test can tell a body that arrived whole from one that was cut short.
Handler body_size() {
    return [](Request& req) -> asio::awaitable<Response> { co_return text(200, std::to_string(req.body().size())); };
}

TEST(PathExtractor, EpisodeNumberIsAnI32) {
    struct Case {
        const char* segment;
        unsigned status;
        const char* body;
    };
    // The number is parsed and printed again, so `+5` coming back as `5` shows that the segment
    // went through the integer parser and was not copied as text.
    App app(Router().get("/velmor/project/{id}/episode/{n}", [](Request& req) -> asio::awaitable<Response> {
        co_return text(200, req.path<std::string>("id") + ":" + std::to_string(req.path<std::int32_t>("n")));
    }));
    // The i32 range ends at 2147483647 and -2147483648, and one step beyond either end gets the
    // same message as a non-number. One sign is accepted, but it needs digits after it and nothing
    // else behind them, so `+`, `+-5` and `5x` are refused. `%FF` decodes to a byte that is not
    // valid UTF-8, and that message names the parameter `n` instead of the type.
    for (auto c : std::initializer_list<Case>{
             {"7", 200, "p:7"},
             {"+5", 200, "p:5"},
             {"-5", 200, "p:-5"},
             {"2147483647", 200, "p:2147483647"},
             {"-2147483648", 200, "p:-2147483648"},
             {"abc", 400, "Invalid URL: Cannot parse `abc` to a `i32`"},
             {"2147483648", 400, "Invalid URL: Cannot parse `2147483648` to a `i32`"},
             {"-2147483649", 400, "Invalid URL: Cannot parse `-2147483649` to a `i32`"},
             {"5x", 400, "Invalid URL: Cannot parse `5x` to a `i32`"},
             {"+", 400, "Invalid URL: Cannot parse `+` to a `i32`"},
             {"+-5", 400, "Invalid URL: Cannot parse `+-5` to a `i32`"},
             {"%FF", 400, "Invalid URL: Invalid UTF-8 in `n`"},
         }) {
        Response r = call(app, "GET", std::string("/velmor/project/p/episode/") + c.segment);
        EXPECT_EQ(r.status, c.status) << c.segment;
        EXPECT_EQ(*r.text_body(), c.body) << c.segment;
        if (c.status == 400) {
            EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(PathExtractor, UnsignedRefusesMinus) {
    App app(Router().get("/u/{n}", [](Request& req) -> asio::awaitable<Response> {
        co_return text(200, std::to_string(req.path<std::uint64_t>("n")));
    }));
    // 18446744073709551615 is 2^64 - 1, the largest u64, so the plus sign costs no range. `-1` is
    // refused instead of wrapping round to that same value.
    EXPECT_EQ(*call(app, "GET", "/u/+18446744073709551615").text_body(), "18446744073709551615");
    EXPECT_EQ(*call(app, "GET", "/u/-1").text_body(), "Invalid URL: Cannot parse `-1` to a `u64`");
}

// Both limited servers are probed at the limit and one byte above it, which fixes the limit as
// inclusive: 2 * 1024 * 1024 = 2097152 bytes pass and 2097153 get 413.
TEST(BodyLimit, DefaultIsTwoMebibytesAndLayerChangesIt) {
    const std::string limit_text = "Failed to buffer the request body: length limit exceeded";
    {
        testing::TestServer server(App(Router().post("/b", body_size())));
        EXPECT_EQ(testing::post(server.base_url() + "/b", std::string(2 * 1024 * 1024, 'x'), "text/plain").body,
                  "2097152");
        auto over = testing::post(server.base_url() + "/b", std::string(2 * 1024 * 1024 + 1, 'x'), "text/plain");
        EXPECT_EQ(over.status, 413u);
        EXPECT_EQ(over.body, limit_text);
    }
    {
        testing::TestServer server(App(Router().post("/b", body_size())).layer(body_limit_layer(1000)));
        EXPECT_EQ(testing::post(server.base_url() + "/b", std::string(1000, 'x'), "text/plain").body, "1000");
        EXPECT_EQ(testing::post(server.base_url() + "/b", std::string(1001, 'x'), "text/plain").status, 413u);
        // Without a length up front the limit is found while reading.
        std::string chunked = "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "400\r\n" + std::string(1024, 'y') + "\r\n0\r\n\r\n";
        // Chunk sizes are hexadecimal, so `400` announces 1024 bytes, 24 more than the limit of
        // 1000.
        auto raw = testing::raw_exchange(server.port(), chunked);
        // rfind with position 0 can match just at the start of the string, which makes this a
        // prefix test on the status line.
        EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw;
        EXPECT_NE(raw.find(limit_text), std::string::npos);
    }
    {
        // An empty optional switches the limit off and does not fall back to the default: 20000000
        // bytes is far above 2097152.
        testing::TestServer server(App(Router().post("/b", body_size())).layer(body_limit_layer(std::nullopt)));
        EXPECT_EQ(testing::post(server.base_url() + "/b", std::string(20 * 1000 * 1000, 'z'), "text/plain").body,
                  "20000000");
    }
}

TEST(Multipart, ReadsPartsAndRefusesMissingBoundary) {
    // Absent optionals print as `-`, so a part without a filename or type is told apart from one
    // whose value is empty.
    App app(Router().post("/up", [](Request& req) -> asio::awaitable<Response> {
        auto form = req.multipart();
        std::string out;
        for (const auto& p : form.parts)
            out += p.name + "|" + p.filename.value_or("-") + "|" + p.content_type.value_or("-") + "|" + p.body + ";";
        co_return text(200, out);
    }));
    // The file data contains CRLF CRLF, the same bytes that end a part's headers, so the part has
    // to run on to the next delimiter. The CRLF directly before a delimiter belongs to the
    // delimiter, which is why `bytes` comes back without it.
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"project\"\r\n\r\ndemo\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.png\"\r\n"
        "Content-Type: image/png\r\n\r\n\x89PNG\r\n\r\nbytes\r\n--XyZ--\r\n";
    Headers h;
    h.set("Content-Type", "multipart/form-data; boundary=XyZ");
    Response ok = call(app, "POST", "/up", h, body);
    EXPECT_EQ(*ok.text_body(), "project|-|-|demo;file|a b.png|image/png|\x89PNG\r\n\r\nbytes;");

    // The body stays the same as in the accepted request, so the changed header alone causes this
    // refusal and the next one.
    h.set("Content-Type", "multipart/form-data");
    EXPECT_EQ(*call(app, "POST", "/up", h, body).text_body(), "Invalid `boundary` for `multipart/form-data` request");
    h.set("Content-Type", "application/json");
    EXPECT_EQ(call(app, "POST", "/up", h, body).status, 400u);
    // A quoted boundary is valid syntax. This body opens with the delimiter but breaks off among
    // the part's headers, with no blank line and no closing delimiter.
    h.set("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
    EXPECT_EQ(call(app, "POST", "/up", h, "--XyZ\r\nbroken").status, 400u);
}

TEST(Wire, ContinueChunkedKeepAliveAndHeaderLimit) {
    testing::TestServer server(App(Router().post("/echo", [](Request& req) -> asio::awaitable<Response> {
        co_return text(200, std::string(req.body()));
    })));
    // The body is sent along with the headers, without waiting, and the interim 100 must still
    // come before the final 200.
    auto cont = testing::raw_exchange(server.port(),
                                      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                      "Expect: 100-continue\r\nConnection: close\r\n\r\nhello");
    EXPECT_EQ(cont.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << cont;
    EXPECT_NE(cont.find("\r\n\r\nhello"), std::string::npos);

    // Two requests are written back to back on one connection. HTTP/1.1 keeps it open by default,
    // so the second must be read from right after the zero chunk of the first. The chunks of 3 and
    // 2 bytes join to `abcde`, hence content-length 5.
    auto chunked = testing::raw_exchange(server.port(),
                                         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                                         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nfg");
    EXPECT_NE(chunked.find("content-length: 5\r\n\r\nabcde"), std::string::npos) << chunked;
    EXPECT_NE(chunked.find("connection: close\r\n\r\nfg"), std::string::npos) << chunked;

    // The header value alone is 70 * 1024 = 71680 bytes. /echo has no GET route, yet the answer is
    // 431 and not 405, so the header limit takes effect ahead of routing.
    auto big = testing::raw_exchange(server.port(), "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                                        std::string(70 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.rfind("HTTP/1.1 431", 0), 0u) << big.substr(0, 100);
}

}  // namespace
}  // namespace velmor::http
