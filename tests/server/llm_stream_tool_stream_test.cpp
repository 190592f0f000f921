// Streamed chat-completions and Gemini replies rebuilt into their unstreamed shape.
#include <gtest/gtest.h>

#include "http/client/client.hpp"
#include "server/routes/llm/stream/tool_stream.hpp"
#include "support/fake_upstream.hpp"
#include "llm_stream_support.hpp"

namespace velmor::testing {
namespace {

namespace ts = server::routes::llm::tool_stream;
namespace llm = server::routes::llm;

// Plays scripted event-stream bodies from a fake upstream through the real HTTP client into the
// stream reader, then compares the rebuilt JSON, the error and the forwarded text with literals.
// The serve helper registers the body in small pieces, runs the read coroutine to its end and only
// then drains the text channel, so a case sees the text sent before a failure too. Small pieces
// make lines, JSON tokens and delimiters fall across network chunks.
struct Read {
    // After serve returns, either this or error is set: run returns a value or throws, and an
    // exception other than AppError escapes to the test.
    std::optional<bj::value> reply;
    std::optional<server::AppError> error;
    std::vector<std::string> texts;
};

// The coroutine body starts only when run spawns it, so url is taken by value; tx is a plain
// pointer and must outlive the run. Client and response live in the coroutine frame until the read
// is over.
asio::awaitable<bj::value> read_from(std::string url, const ts::TextSender* tx, bool gemini) {
    http::client::Client client;
    http::client::Request req;
    req.url = std::move(url);
    auto response = co_await client.send_streaming(std::move(req));
    co_return co_await ts::read(response, tx, gemini);
}

// Serves `body` in pieces of `piece` bytes and reads it back.
Read serve(FakeUpstream& fake, const std::string& body, bool gemini, std::size_t piece = 5,
           std::string content_type = "text/event-stream") {
    Reply reply;
    if (!content_type.empty()) reply.headers = {{"Content-Type", content_type}};
    // substr shortens the last piece: 12 bytes with piece 5 go out as 5, 5 and 2. A piece of 0
    // would never advance the loop.
    for (std::size_t at = 0; at < body.size(); at += piece) reply.pieces.emplace_back(std::chrono::milliseconds(0), body.substr(at, piece));
    if (body.empty()) reply.body = "";
    fake.on("GET", "/stream", reply);
    auto [tx, rx] = llm::unbounded_channel<std::string>();
    Read out;
    try {
        out.reply = run(read_from(fake.base_url() + "/stream", &tx, gemini));
    } catch (const server::AppError& e) {
        // Kept rather than rethrown, so the loop below still collects what was forwarded before
        // the failure.
        out.error = e;
    }
    while (auto t = rx.try_recv()) out.texts.push_back(*t);
    return out;
}

// Ends events with CRLF and adds no [DONE]; cases that need the marker or bare LF lines append
// them by hand.
std::string sse(std::initializer_list<std::string_view> datas) {
    std::string body;
    for (auto d : datas) body += "data: " + std::string(d) + "\r\n\r\n";
    return body;
}

TEST(ToolStream, RebuildsChatReplyWithToolCalls) {
    FakeUpstream fake;
    // Mixes in lines that must not disturb the result: a comment, an event name, a bare JSON line
    // without "data:". The marker at the end has neither a space nor a newline. Call 1 arrives
    // split, "lo" + "ok" giving "look"; the call without an index is listed second but must come
    // out ahead of index 1.
    auto body = ": keep-alive\nevent: delta\n" + sse({
        R"({"choices":[{"delta":{"content":"Hel"}}]})",
        R"({"choices":[{"delta":{"content":"lo","tool_calls":[{"index":1,"id":"c1","function":{"name":"lo","arguments":"{\"a\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"ok","arguments":":1}"}},{"id":"c0","function":{"name":"f","arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":null})",
        R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
    }) + "{\"bare\":1}\ndata:[DONE]";
    // One byte at a time splits each delimiter; 1000 exceeds the body length, so it all arrives at
    // once.
    for (std::size_t piece : {1u, 5u, 1000u}) {
        auto r = serve(fake, body, false, piece);
        ASSERT_TRUE(r.reply) << r.error->message();
        // The stream said "tool_calls", yet the rebuilt reply says "stop". The usage comes from
        // the chunk after the finish reason, so reading must not end at that reason.
        EXPECT_EQ(json::write_in_order(*r.reply),
                  R"({"usage":{"prompt_tokens":3,"completion_tokens":2},"choices":[{"message":{"role":"assistant","content":"Hello","tool_calls":[{"id":"c0","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"c1","type":"function","function":{"name":"look","arguments":"{\"a\":1}"}}]},"finish_reason":"stop"}]})")
            << piece;
        // Text is forwarded per content delta, not per network piece, so the list is the same for
        // all three sizes.
        EXPECT_EQ(r.texts, (std::vector<std::string>{"Hel", "lo"}));
    }
}

TEST(ToolStream, EndsAndFailsAsTheStreamSays) {
    FakeUpstream fake;
    auto only_done = serve(fake, "data: [DONE]", false);
    ASSERT_TRUE(only_done.reply);
    EXPECT_EQ(json::write_in_order(*only_done.reply),
              R"({"choices":[{"message":{"role":"assistant","content":"","tool_calls":[]},"finish_reason":"stop"}]})");
    // A "stop" finish reason completes the reply even when the body ends without [DONE].
    EXPECT_TRUE(serve(fake, sse({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"}), false).reply);

    struct Case {
        std::string body;
        std::optional<std::string> code;
        std::string message_start;
    };
    // A finish reason alone is not enough for tool calls: empty arguments, an array instead of an
    // object, or a missing id count as incomplete. In the last row "data: " fills bytes 0 to 5,
    // which puts the invalid byte at index 6.
    for (const auto& c : std::vector<Case>{
             {sse({R"({"choices":[{"delta":{"content":"x"}}]})"}), "llm_stream_incomplete", "LLM stream ended"},
             {sse({R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":""}}]},"finish_reason":"tool_calls"}]})"}),
              "llm_stream_incomplete", "LLM stream ended"},
             {sse({R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})"}),
              "llm_stream_incomplete", "LLM stream ended"},
             {sse({R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"}),
              "llm_stream_incomplete", "LLM stream ended"},
             {sse({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})"}), "llm_output_truncated", "LLM stream stopped"},
             {sse({R"({"error":{"message":"quota"}})"}), std::nullopt, R"({"message":"quota"})"},
             {sse({R"({"error":"plain"})"}), std::nullopt, R"("plain")"},
             {sse({"{oops"}), std::nullopt, "Agent 流式响应格式异常："},
             {"data: \xFF\n", std::nullopt, "invalid utf-8 sequence from index 6"},
         }) {
        auto r = serve(fake, c.body, false);
        ASSERT_TRUE(r.error) << c.body;
        EXPECT_EQ(r.error->status(), 502) << c.body;
        EXPECT_EQ(r.error->code, c.code) << c.body;
        EXPECT_TRUE(r.error->message().starts_with(c.message_start)) << r.error->message();
    }
}

TEST(ToolStream, RebuildsGeminiReplyAndStopsAtStop) {
    FakeUpstream fake;
    // The thought text is dropped while the part with a signature stays. The third event follows
    // STOP and must leave no trace.
    auto body = sse({
        R"({"candidates":[{"content":{"parts":[{"text":"thinking","thought":true},{"thought":true,"thoughtSignature":"s"},{"text":"Hi "}]}}],"modelVersion":"m"})",
        R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{}}},{"text":"there"}]},"finishReason":"STOP","groundingMetadata":{"x":1}},{"ignored":true}],"usageMetadata":{"promptTokenCount":2}})",
        R"({"candidates":[{"content":{"parts":[{"text":"never read"}]}}]})",
    });
    auto r = serve(fake, body, true, 7);
    ASSERT_TRUE(r.reply) << r.error->message();
    // Fields from different chunks are merged: modelVersion from the first, usageMetadata from the
    // second. The second candidate is left out, and text parts around the function call keep their
    // order.
    EXPECT_EQ(json::write_in_order(*r.reply),
              R"({"candidates":[{"content":{"parts":[{"thought":true,"thoughtSignature":"s"},{"text":"Hi "},{"functionCall":{"name":"f","args":{}}},{"text":"there"}]},"finishReason":"STOP","groundingMetadata":{"x":1}}],"modelVersion":"m","usageMetadata":{"promptTokenCount":2}})");
    EXPECT_EQ(r.texts, (std::vector<std::string>{"Hi ", "there"}));

    auto truncated = serve(fake, sse({R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})",
                                      R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"}),
                           true);
    ASSERT_TRUE(truncated.error);
    EXPECT_EQ(truncated.error->code, "llm_output_truncated");
    // Text goes out as it arrives, so "a" was already sent when MAX_TOKENS turned the read into an
    // error.
    EXPECT_EQ(truncated.texts, std::vector<std::string>{"a"});

    auto done_only = serve(fake, "data: [DONE]\n", true);
    ASSERT_TRUE(done_only.reply);
    EXPECT_EQ(json::write_in_order(*done_only.reply), R"({"candidates":[{"content":{"parts":[]}}]})");
    EXPECT_EQ(serve(fake, sse({R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"}), true).error->code,
              "llm_stream_incomplete");
}

TEST(ToolStream, PassesUnstreamedJsonThrough) {
    FakeUpstream fake;
    // The charset parameter must not hide the JSON type, which selects plain parsing; no text is
    // forwarded on this path.
    auto r = serve(fake, R"({"choices":[{"message":{"content":"whole"}}]})", false, 1000, "application/json; charset=utf-8");
    ASSERT_TRUE(r.reply);
    EXPECT_EQ(json::write_in_order(*r.reply), R"({"choices":[{"message":{"content":"whole"}}]})");
    EXPECT_TRUE(r.texts.empty());
    auto bad = serve(fake, "not json", false, 1000, "application/json");
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->code, "llm_response_parse_failed");
    // Without a Content-Type the body is read as a stream.
    EXPECT_EQ(serve(fake, "data: [DONE]\n", false, 1000, "").reply.has_value(), true);
}

}  // namespace
}  // namespace velmor::testing
