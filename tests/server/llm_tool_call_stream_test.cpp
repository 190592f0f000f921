// The tool-calling call on a chat-completions line with a text-delta sender: the streamed
// request as the provider receives it, the reply rebuilt from its chunks (text forwarded as it
// comes, tool calls in index order, the trailing usage), and the ways such a stream fails.
#include "server/routes/llm/client.hpp"
#include "llm_test_support.hpp"

namespace velmor::testing::llm {
namespace {

using namespace server::routes::llm;
namespace bj = boost::json;

// Drives the tool-calling client method against a fake upstream and checks both ends: the request
// the provider received, and the message, forwarded text, usage and log line that come out of the
// streamed reply. A test queues one scripted reply, and the call helper builds a client with a
// text sender, runs the coroutine and drains the channel, turning an AppError into data. Unlike
// the reader's own tests, these go through the full client, so headers, retries and status errors
// count too.
std::string sse(std::initializer_list<std::string_view> datas) {
    std::string body;
    for (auto d : datas) body += "data: " + std::string(d) + "\n\n";
    return body;
}

// The body in pieces of `piece` bytes.
Reply streamed(const std::string& body, std::size_t piece, std::string content_type = "text/event-stream") {
    // Pieces are cut by bytes and the last may be shorter; piece must be above 0 or the loop would
    // not advance.
    Reply r;
    if (!content_type.empty()) r.headers = {{"Content-Type", std::move(content_type)}};
    for (std::size_t at = 0; at < body.size(); at += piece) r.pieces.emplace_back(std::chrono::milliseconds(0), body.substr(at, piece));
    return r;
}

// Holds a message or an error, never both; texts is filled in either case.
struct Outcome {
    std::optional<bj::object> message;
    std::optional<server::AppError> error;
    std::vector<std::string> texts;
};

// The reply has to be queued before this runs, because the call blocks until the coroutine is
// done.
Outcome call(FakeUpstream& fake, std::vector<bj::value> tools = {}, std::string style_base = "/v1") {
    auto [tx, rx] = unbounded_channel<std::string>();
    auto client = LlmClient::new_with_endpoint_mode("sk-test", "gpt-4o", fake.base_url() + style_base, std::nullopt, std::nullopt)
                      .with_text_delta_sender(tx);
    std::vector<bj::value> msgs{bj::object{{"role", "user"}, {"content", "go"}}};
    Outcome out;
    try {
        out.message = run(client.call_llm_with_tools(msgs, tools, "premium", std::nullopt, std::nullopt));
    } catch (const server::AppError& e) {
        // Caught here so that the text sent before the failure can still be drained and compared.
        out.error = e;
    }
    while (auto t = rx.try_recv()) out.texts.push_back(*t);
    return out;
}

// Index 1 starts before index 0 and has its name and arguments split: "sea" + "rch", and "{"q":" +
// ""x"}". The usage follows the finish reason in a chunk with no choices.
const std::string TOOL_STREAM = sse({
    R"({"choices":[{"delta":{"role":"assistant","content":"Let me "}}]})",
    R"({"choices":[{"delta":{"content":"check.","tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"sea","arguments":"{\"q\":"}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"rch","arguments":"\"x\"}"}},{"index":0,"id":"call_a","function":{"name":"read","arguments":"{}"}}]}}]})",
    R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":null})",
    R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":6,"total_tokens":17}})",
    "[DONE]",
});

TEST(LlmToolCallStream, StreamedRequestAndRebuiltToolCalls) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{13}, TOOL_STREAM.size()}) {
        SCOPED_TRACE(piece);
        // A new upstream per size keeps requests().at(0) the request of this round.
        FakeUpstream fake;
        fake.enqueue(streamed(TOOL_STREAM, piece));
        // The capture subscribes when it is built, so it must exist before the call or the log
        // line could be missed.
        LogCapture logs;
        std::vector<bj::value> tools{json::parse(R"({"type":"function","function":{"name":"search","parameters":{}}})")};
        auto out = call(fake, tools);
        ASSERT_TRUE(out.message) << out.error->message();
        auto req = fake.requests().at(0);
        EXPECT_EQ(req.path, "/v1/chat/completions");
        EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
        EXPECT_EQ(req.header("Content-Type"), "application/json; charset=utf-8");
        auto body = body_json(req).as_object();
        EXPECT_EQ(body.at("stream"), true);
        // Chat-completions providers send the trailing usage chunk only when asked for it, and the
        // token facts checked below depend on that chunk.
        EXPECT_EQ(json::write(body.at("stream_options")), R"({"include_usage":true})");
        EXPECT_EQ(body.at("parallel_tool_calls"), false);
        EXPECT_EQ(body.at("tools").as_array().size(), 1u);

        EXPECT_EQ(out.texts, (std::vector<std::string>{"Let me ", "check."}));
        const auto& m = *out.message;
        EXPECT_EQ(m.at("role"), "assistant");
        EXPECT_EQ(m.at("content"), "Let me check.");
        // Order follows the index, not arrival: call_a came last but has index 0.
        EXPECT_EQ(json::write_in_order(m.at("tool_calls")),
                  R"([{"id":"call_a","type":"function","function":{"name":"read","arguments":"{}"}},)"
                  R"({"id":"call_b","type":"function","function":{"name":"search","arguments":"{\"q\":\"x\"}"}}])");
        // Usage travels on the message itself, as the method returns nothing else that could carry
        // it.
        auto facts = llm_usage_facts_from_message(bj::value(m));
        EXPECT_EQ(facts.input_tokens, 11u);
        EXPECT_EQ(facts.output_tokens, 6u);
        // The rebuilt reply always finishes with "stop".
        EXPECT_EQ(logs.count("[Velmor] call_llm_with_tools: finish_reason=stop, has_tool_calls=true"), 1u);
    }
}

TEST(LlmToolCallStream, AnUnstreamedAnswerPassesThrough) {
    FakeUpstream fake;
    fake.enqueue(Reply::json(200, R"({"choices":[{"message":{"role":"assistant","content":"whole"},"finish_reason":"length"}]})"));
    LogCapture logs;
    auto out = call(fake);
    ASSERT_TRUE(out.message);
    // In an unstreamed answer "length" is no error: the content is returned and the reason only
    // shows in the log. No text is forwarded either, as there were no deltas.
    EXPECT_EQ(out.message->at("content"), "whole");
    EXPECT_TRUE(out.texts.empty());
    EXPECT_EQ(logs.count("finish_reason=length, has_tool_calls=false"), 1u);
}

TEST(LlmToolCallStream, BrokenStreamsFail) {
    struct Case {
        const char* name;
        std::string body;
        const char* code;     // "" for none
        const char* message;  // start of the message
        std::vector<std::string> texts;
    };
    // Each row breaks one rule: valid JSON per chunk, a finish reason before the end, no error
    // object, arguments that form an object, an id per call. Where the reader gives no code, the
    // message start tells the rows apart.
    for (const auto& c : std::vector<Case>{
             {"bad chunk", sse({R"({"choices":[{"delta":{"content":"a"}}]})", "{not json"}), "", "Agent 流式响应格式异常：", {"a"}},
             {"no finish", sse({R"({"choices":[{"delta":{"content":"a"}}]})"}), "llm_stream_incomplete", "", {"a"}},
             {"error chunk", sse({R"({"error":{"message":"overloaded"}})"}), "", R"({"message":"overloaded"})", {}},
             {"bad arguments",
              sse({R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})", "[DONE]"}),
              "llm_stream_incomplete", "", {}},
             {"call without id",
              sse({R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"}),
              "llm_stream_incomplete", "", {}},
         }) {
        SCOPED_TRACE(c.name);
        FakeUpstream fake;
        fake.enqueue(streamed(c.body, 4));
        auto out = call(fake);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->status(), 502);
        EXPECT_EQ(out.error->code.value_or(""), c.code);
        EXPECT_TRUE(out.error->message().starts_with(c.message)) << out.error->message();
        // Text from before the break has already left and is not taken back: the bad chunk still
        // leaves "a".
        EXPECT_EQ(out.texts, c.texts);
        // A stream that breaks after a good status is not requested again; a second attempt would
        // send the same text twice.
        EXPECT_EQ(fake.requests().size(), 1u);
    }
    // A non-2xx status is the plain status error with the body cut to 300 characters.
    FakeUpstream fake;
    // The body opens with 10 characters before the e's, so the cut at 300 keeps 290 of them and
    // loses the closing quote and brace.
    fake.enqueue(Reply::json(400, R"({"error":")" + std::string(400, 'e') + R"("})"));
    auto out = call(fake);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, "llm_upstream_bad_request");
    std::string expected_body = (R"({"error":")" + std::string(400, 'e')).substr(0, 300) + "...[truncated]";
    EXPECT_EQ(out.error->message(), "LLM API error: HTTP 400 Bad Request - " + expected_body);
}

TEST(LlmToolCallStream, ChatStreamWithOnlyDoneHasAnEmptyAnswer) {
    FakeUpstream fake;
    // Sent without a Content-Type, which must still be read as a stream.
    fake.enqueue(streamed(sse({"[DONE]"}), 3, ""));
    auto out = call(fake);
    ASSERT_TRUE(out.message);
    EXPECT_EQ(out.message->at("content"), "");
    // The list is present but empty, so a caller can iterate over it without a check.
    EXPECT_EQ(json::write(out.message->at("tool_calls")), "[]");
    // No usage chunk arrived, so the count is absent and not zero.
    EXPECT_FALSE(llm_usage_facts_from_message(bj::value(*out.message)).input_tokens);
}

}  // namespace
}  // namespace velmor::testing::llm
