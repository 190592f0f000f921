// What each provider receives (headers, URL, body) and how its replies become text or errors;
// the Responses retry loop; the client, leased and server-provided line choice.
#include "server/routes/llm/client.hpp"
#include "server/routes/llm/endpoint_runtime.hpp"
#include "llm_test_support.hpp"

namespace velmor::testing::llm {
namespace {

using namespace server::routes::llm;
namespace bj = boost::json;

// The temperature is there to be followed: the Gemini conversion has to move it into
// generationConfig unchanged.
bj::object chat_payload() {
    return bj::object{{"model", "m"}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}}, {"temperature", 0.7}};
}

// The Authorization value is fixed, whatever key the client holds. Tests with another key can
// therefore tell which of the two reached the upstream.
LlmTextResponse send(const LlmClient& c, std::string endpoint) {
    return run(c.send_request_with_usage(std::move(endpoint), "Bearer sk-test", chat_payload()));
}

// With no style or mode given, the endpoint path alone selects the chat form, and the payload goes
// out with its messages intact. Usage counts reported by the upstream are marked "actual".
TEST(LlmSend, ChatCompletionsWireFormAndUsage) {
    FakeUpstream fake;
    fake.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"hello"}}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"));
    auto c = LlmClient::new_with_endpoint_mode("sk-test", "m", std::nullopt, std::nullopt, std::nullopt);
    LogCapture logs;
    auto r = send(c, fake.base_url() + "/v1/chat/completions");
    EXPECT_EQ(r.text, "hello");
    EXPECT_EQ(r.usage_facts.input_tokens, 3u);
    EXPECT_EQ(r.usage_facts.usage_quality, "actual");
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
    EXPECT_FALSE(req.header("x-goog-api-key"));
    // The header may be missing altogether, so the check falls back to an empty string and accepts
    // any agent that does not start with kimi.
    EXPECT_FALSE(req.header("User-Agent").value_or("").starts_with("kimi"));
    EXPECT_EQ(body_json(req).as_object().at("messages").as_array().size(), 1u);
    // One contract line is logged for the request. Limits missing from the payload are spelled out
    // as absent, and a client without a chain id counts as unclassified.
    EXPECT_EQ(logs.count("llm_request_contract chain_id=unclassified endpoint_mode=chat_completions stream=false "
                         "max_tokens=absent max_output_tokens=absent generation_max_output_tokens=absent"),
              1u);
}

// The Google style rewrites the chat payload into contents and generationConfig. Thinking tokens
// count as output: 3 candidate tokens plus 4 thought tokens give the 7 expected below.
TEST(LlmSend, GoogleNativeStyleSendsGeminiBodyWithKeyHeader) {
    FakeUpstream fake;
    fake.enqueue(Reply::json(200, R"({"candidates":[{"content":{"parts":[{"text":"gem"}]}}],"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3,"thoughtsTokenCount":4,"totalTokenCount":14}})"));
    auto c = LlmClient::new_with_endpoint_mode("gkey", "m", fake.base_url(), LlmApiStyle::google_native, std::nullopt);
    auto r = send(c, fake.base_url() + "/models/m:generateContent");
    EXPECT_EQ(r.text, "gem");
    EXPECT_EQ(r.usage_facts.output_tokens, 7u);
    auto req = fake.requests().at(0);
    // The key comes from the client. The bearer value that send passed in is dropped and not
    // forwarded beside it.
    EXPECT_EQ(req.header("x-goog-api-key"), "gkey");
    EXPECT_FALSE(req.header("Authorization"));
    auto body = body_json(req).as_object();
    EXPECT_TRUE(body.contains("contents"));
    EXPECT_EQ(body.at("generationConfig").as_object().at("temperature").as_double(), 0.7);
}

// The endpoint is recognised despite the capital R and the two trailing slashes. The input member
// in the body proves that the payload was converted, and the reply is read in the Responses shape.
TEST(LlmSend, ResponsesEndpointIsRecognisedAndKimiAddsItsAgent) {
    FakeUpstream fake;
    fake.enqueue(Reply::json(200, R"({"output":[{"type":"message","content":[{"type":"output_text","text":"resp"}]}]})"));
    auto c = LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, LlmApiStyle::kimi_code, std::nullopt);
    auto r = send(c, fake.base_url() + "/v1/Responses//");
    EXPECT_EQ(r.text, "resp");
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.header("User-Agent"), "kimi-code-cli/0.14.2");
    EXPECT_TRUE(body_json(req).as_object().contains("input"));
}

// The endpoint suffix picks the reply parser, while the client style picks the body and the key
// header. The two clients share one endpoint to show these choices are independent.
TEST(LlmSend, ResponsesWireFormAndGeminiBodiesToResponsesEndpoints) {
    FakeUpstream fake;
    fake.enqueue(Reply::json(200, R"({"output":[{"type":"message","content":[{"type":"output_text","text":"r1"}]}],"usage":{"input_tokens":4,"output_tokens":1}})"));
    fake.enqueue(Reply::json(200, R"({"output":[{"type":"message","content":[{"type":"output_text","text":"r2"}]}]})"));
    auto plain = LlmClient::new_with_endpoint_mode("sk-test", "m", std::nullopt, std::nullopt, std::nullopt);
    auto r = send(plain, fake.base_url() + "/v1/responses");
    EXPECT_EQ(r.text, "r1");
    EXPECT_EQ(r.usage_facts.input_tokens, 4u);
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.target, "/v1/responses");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(req.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(req.header("x-goog-api-key"));
    auto body = body_json(req).as_object();
    EXPECT_TRUE(body.contains("input"));
    // The conversion must replace messages, not add input next to it.
    EXPECT_FALSE(body.contains("messages"));
    // A Gemini line whose endpoint ends in /responses sends the Gemini body and reads a Responses reply.
    auto gemini = LlmClient::new_with_endpoint_mode("gkey", "m", std::nullopt, LlmApiStyle::google_native, std::nullopt);
    EXPECT_EQ(send(gemini, fake.base_url() + "/v1/responses").text, "r2");
    auto greq = fake.requests().at(1);
    EXPECT_EQ(greq.header("x-goog-api-key"), "gkey");
    EXPECT_FALSE(greq.header("Authorization"));
    EXPECT_TRUE(body_json(greq).as_object().contains("contents"));
}

// The agent header depends on the configured base as well as on the style: the coding base
// triggers it even for a client declared as OpenAI-compatible.
TEST(LlmSend, KimiCodeBaseAddsItsAgentWhateverTheStyle) {
    FakeUpstream fake;
    for (int i = 0; i < 2; ++i) fake.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"k"}}]})"));
    // The base serves here for recognition alone. The request itself goes to the endpoint passed
    // to send, which is the local fake, so no outside host is contacted.
    auto by_base = LlmClient::new_with_endpoint_mode("k", "m", "https://api.kimi.com/coding/v1", LlmApiStyle::open_ai_compat, std::nullopt);
    send(by_base, fake.base_url() + "/v1/chat/completions");
    auto other = LlmClient::new_with_endpoint_mode("k", "m", "https://api.kimi.com/v1", std::nullopt, std::nullopt);
    send(other, fake.base_url() + "/v1/chat/completions");
    EXPECT_EQ(fake.requests().at(0).header("User-Agent"), "kimi-code-cli/0.14.2");
    // Same host without the coding path: the host name by itself does not bring the header.
    EXPECT_NE(fake.requests().at(1).header("User-Agent").value_or(""), "kimi-code-cli/0.14.2");
}

// A 200 reply that yields no text is reported as 502, with a code that separates unreadable JSON
// from readable JSON without text. A 429 from the upstream keeps its status.
TEST(LlmSend, RepliesWithoutTextOrJsonFail) {
    // The status and code are what the caller sees, not what the upstream sent; the upstream
    // status sits in the reply.
    struct Case {
        std::string endpoint_path;
        Reply reply;
        unsigned status;
        const char* code;
    };
    // The Responses case is blank in both places where text could be found, so falling back from
    // output_text to the output list does not rescue it. An error object inside a 200 reply counts
    // as a reply without text.
    for (auto& c : std::vector<Case>{
             {"/v1/chat/completions", Reply::text(200, "<html>hi</html>", "text/html"), 502, "llm_response_parse_failed"},
             {"/v1/chat/completions", Reply::json(200, R"({"choices":[{"message":{"content":""}}]})"), 502, "llm_response_empty"},
             {"/v1/chat/completions", Reply::json(200, R"({"error":{"message":"x"}})"), 502, "llm_response_empty"},
             {"/v1/responses", Reply::json(200, R"({"output_text":"  ","output":[{"type":"message","content":[{"type":"output_text","text":"  "}]}]})"), 502, "llm_response_empty"},
             {"/v1/chat/completions", Reply::json(429, R"({"error":"slow"})"), 429, "llm_upstream_rate_limited"},
         }) {
        FakeUpstream fake;
        fake.enqueue(c.reply);
        auto client = LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, std::nullopt, std::nullopt);
        auto e = error_of(client.send_request_with_usage(fake.base_url() + c.endpoint_path, "Bearer k", chat_payload()));
        EXPECT_EQ(e.status(), c.status) << c.reply.body;
        EXPECT_EQ(e.code, c.code) << c.reply.body;
        // A direct send makes one attempt, even for the 429. Repeating requests belongs to the
        // JSON call on the Responses route, tested further down.
        EXPECT_EQ(fake.requests().size(), 1u);
    }
    FakeUpstream fake;
    fake.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"   "}}]})"));
    auto client = LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, std::nullopt, std::nullopt);
    LogCapture logs;
    // Three spaces count as no text, just like an empty string.
    EXPECT_EQ(error_of(client.send_request_with_usage(fake.base_url() + "/v1/chat/completions", "Bearer k", chat_payload())).code,
              "llm_response_empty");
    EXPECT_EQ(logs.count("send_request: empty extracted response; endpoint="), 1u);
    // The warning names the top-level keys of the reply, which tells a maintainer what shape came
    // back.
    EXPECT_EQ(logs.count("top_level_keys=[choices]"), 1u);
}

// Both clients ask for the same pipeline, yet the bodies differ by style: one turns "premium" into
// a group, the other leaves the group out and sends temperature 1.0.
TEST(LlmJsonCall, ComflyGeminiAndKimiPayloads) {
    FakeUpstream fake;
    // A registered route answers every matching request, so the two calls below need no queue of
    // replies.
    fake.on("POST", "/v1/chat/completions", Reply::json(200, R"({"choices":[{"message":{"content":"```json\n{\"a\":1}\n```"}}]})"));
    auto comfly = LlmClient::new_with_endpoint_mode("k", "gemini-2.5-pro", fake.base_url() + "/v1", LlmApiStyle::comfly, std::nullopt);
    auto r = run(comfly.call_llm_json_with_usage("sys", "user", "premium"));
    // The reply wraps its JSON in a Markdown fence, which has to be stripped before parsing.
    EXPECT_EQ(json::write(r.value), R"({"a":1})");
    auto body = body_json(fake.requests().at(0)).as_object();
    EXPECT_EQ(body.at("group"), "AZ-优质");
    EXPECT_EQ(body.at("stream"), false);
    auto kimi = LlmClient::new_with_endpoint_mode("k", "m", fake.base_url() + "/v1", LlmApiStyle::kimi_code, std::nullopt);
    run(kimi.call_llm_json_with_usage("sys", "user", "premium"));
    auto kb = body_json(fake.requests().at(1)).as_object();
    EXPECT_EQ(kb.at("temperature").as_double(), 1.0);
    EXPECT_FALSE(kb.contains("group"));
}

// The same prose reply is a result for one call and an error for the other. With preservation on,
// the caller gets an empty shots list plus the raw text in recovery, so the model's words are not
// lost.
TEST(LlmJsonCall, PreservedRawOutputSurvivesProse) {
    FakeUpstream fake;
    fake.on("POST", "/v1/chat/completions", Reply::json(200, R"({"choices":[{"message":{"content":"just prose"}}]})"));
    auto c = LlmClient::new_with_endpoint_mode("k", "m", fake.base_url() + "/v1", std::nullopt, std::nullopt);
    auto r = run(c.call_llm_json_preserving_output("s", "u", "premium", true));
    EXPECT_EQ(json::write(r.value), R"({"shots":[]})");
    ASSERT_TRUE(r.recovery);
    EXPECT_EQ(r.recovery->raw_response, "just prose");
    auto e = error_of(c.call_llm_json_with_usage("s", "u", "premium"));
    EXPECT_EQ(e.message(), "No JSON found in response");
}

// Builds a complete stream: one delta, then a completed event that repeats the text and carries
// usage of 4 and 2 tokens. The blank line after each event ends it. The text is pasted into JSON
// strings unescaped, so callers must pass quotes already escaped.
std::string sse_done(const std::string& text) {
    return "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" + text +
           "\"}\n\ndata: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"type\":\"message\",\"content\":"
           "[{\"type\":\"output_text\",\"text\":\"" + text + "\"}]}],\"usage\":{\"input_tokens\":4,\"output_tokens\":2}}}\n\n";
}

// The body is an empty object, so the wait can come from nowhere but the header.
Reply retry_after(const char* seconds) {
    Reply r = Reply::json(429, "{}");
    r.headers.emplace_back("Retry-After", seconds);
    return r;
}

// The loop makes at most three attempts. A wait of up to thirty seconds is honoured, a longer one
// ends the call at once, an exhausted quota is not retried, and a stream that ends early is.
TEST(LlmResponsesLoop, RetryAfterQuotaAndIncompleteStreams) {
    // Comes first because the cases below ask for waits of up to thirty seconds.
    fast_waits();
    // The base has no endpoint path and the model name does not decide the route; the explicit
    // mode sends these calls to Responses.
    auto client = [](FakeUpstream& f) {
        return LlmClient::new_with_endpoint_mode("k", "gpt-4o", f.base_url() + "/v1", std::nullopt, LlmEndpointMode::responses);
    };
    {
        FakeUpstream fake;
        fake.enqueue(retry_after("2"));
        // The escapes survive the C++ literal as backslash and quote, so the text inside the
        // stream's JSON decodes to an object with a equal to 2.
        fake.enqueue(Reply::text(200, sse_done("{\\\"a\\\":2}"), "text/event-stream"));
        auto r = run(client(fake).call_llm_json_with_usage("s", "u", "premium"));
        EXPECT_EQ(json::write(r.value), R"({"a":2})");
        EXPECT_EQ(r.usage_facts.input_tokens, 4u);
        EXPECT_EQ(fake.requests().size(), 2u);
        // The caller gets one finished value, yet the request asks for a stream, unlike the chat
        // route, which sends false.
        EXPECT_EQ(body_json(fake.requests()[0]).as_object().at("stream"), true);
    }
    {
        // Thirty seconds is still a wait the loop honours.
        FakeUpstream fake;
        fake.enqueue(retry_after("30"));
        fake.enqueue(Reply::text(200, sse_done("[3]"), "text/event-stream"));
        LogCapture logs;
        EXPECT_EQ(json::write(run(client(fake).call_llm_json_with_usage("s", "u", "premium")).value), "[3]");
        EXPECT_EQ(fake.requests().size(), 2u);
        // The counter names the attempt about to start: after the first failure it reads 2 of 3.
        EXPECT_EQ(logs.count("[Velmor] LLM upstream responses_json returned HTTP 429; retrying full Responses request (2/3)"), 1u);
    }
    {
        FakeUpstream fake;
        // One second past the limit: the rate-limit error goes straight to the caller and no
        // second request is made.
        fake.enqueue(retry_after("31"));
        auto e = error_of(client(fake).call_llm_json_with_usage("s", "u", "premium"));
        EXPECT_EQ(e.code, "llm_upstream_rate_limited");
        EXPECT_EQ(fake.requests().size(), 1u);
    }
    {
        FakeUpstream fake;
        // The code in the body outweighs the status. A 500 would otherwise read as a server error,
        // but waiting does not refill a quota, so there is a single request and a different error
        // code.
        fake.enqueue(Reply::json(500, R"({"error":{"code":"insufficient_quota","message":"no money"}})"));
        auto e = error_of(client(fake).call_llm_json_with_usage("s", "u", "premium"));
        EXPECT_EQ(fake.requests().size(), 1u);
        EXPECT_NE(e.code, "llm_upstream_server_error");
    }
    {
        FakeUpstream fake;
        // Three replies for three attempts. Status 200 is not enough, because an empty stream
        // lacks the done marker, and each attempt logs that once.
        for (int i = 0; i < 3; ++i) fake.enqueue(Reply::text(200, "", "text/event-stream"));
        LogCapture logs;
        auto e = error_of(client(fake).call_llm_json_with_usage("s", "u", "premium"));
        EXPECT_EQ(e.code, "llm_responses_stream_incomplete");
        // No event arrived before the end, and the details pass that on to the caller.
        EXPECT_EQ(e.details, "response_started=false");
        EXPECT_EQ(fake.requests().size(), 3u);
        EXPECT_EQ(logs.count("responses stream ended without done marker"), 3u);
    }
}

// Empty content is acceptable when the message carries tool calls; a reply without choices is not.
// The call returns the assistant message itself and not its text.
TEST(LlmToolCall, ChatCompletionsPayloadAndEmptyChoices) {
    FakeUpstream fake;
    fake.enqueue(Reply::json(200, R"({"choices":[{"message":{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})"));
    fake.enqueue(Reply::json(200, R"({"id":"x"})"));
    auto c = LlmClient::new_with_endpoint_mode("k", "gpt-4o", fake.base_url() + "/v1", std::nullopt, std::nullopt);
    std::vector<bj::value> msgs{bj::object{{"role", "user"}, {"content", "go"}}};
    auto m = run(c.call_llm_with_tools(msgs, {}, "premium", std::nullopt, std::nullopt));
    EXPECT_TRUE(m.at("tool_calls").is_array());
    // The usage is read back out of the returned message, so it travels with it and needs no
    // separate result.
    EXPECT_EQ(llm_usage_facts_from_message(bj::value(m)).input_tokens, 1u);
    auto body = body_json(fake.requests().at(0)).as_object();
    EXPECT_EQ(body.at("stream"), false);
    EXPECT_EQ(body.at("parallel_tool_calls"), false);
    // An empty tool list is left out of the body instead of being sent as an empty array.
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("stream_options"));
    EXPECT_EQ(error_of(c.call_llm_with_tools(msgs, {}, "premium", std::nullopt, std::nullopt)).code, "llm_response_empty");
    // A search transport that needs Responses conflicts with this chat client. The conflict is
    // found before sending, which is why the request count stays at 2.
    auto e = error_of(c.call_llm_with_tools(msgs, {}, "premium", web_search::AgentWebSearchTransport::OpenaiResponses, std::nullopt));
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.message(), "openai_responses search requires a Responses endpoint");
    EXPECT_EQ(fake.requests().size(), 2u);
}

// The payload has no tools member at all, so the search tool must be added by the flag and not by
// converting existing tools.
TEST(LlmToolCall, GoogleSearchWithoutFunctionToolsStillSendsTheSearchTool) {
    auto body = LlmClient::convert_to_google_tool_payload(json::parse(R"({"messages":[{"role":"user","content":"q"}]})"), true);
    EXPECT_EQ(json::write(body.at("tools")), R"([{"googleSearch":{}}])");
    EXPECT_EQ(json::write(body.at("toolConfig")), R"({"includeServerSideToolInvocations":true})");
}

// Writes down the order of billing steps as plain strings, so a test can compare the whole
// sequence. The two settle methods leave different words, which shows whether actual usage was
// passed on.
struct RecordingBilling final : server::billing_store::BillingBackend {
    std::vector<std::string> calls;
    asio::awaitable<std::optional<server::billing_store::BillingReservation>> begin(
        const std::optional<server::auth_store::AuthSessionRecord>& caller, std::string id, std::string task,
        const server::gateway::GatewayExecutionProfile&, std::string mode, BillingUsageFacts) override {
        // Recorded before the caller is checked, so an attempt without a session shows up too,
        // although it gets no reservation.
        calls.push_back("begin " + task + " " + mode);
        if (!caller) co_return std::nullopt;
        co_return server::billing_store::BillingReservation{id, task, ""};
    }
    asio::awaitable<void> settle_usage(server::billing_store::BillingReservation, std::string s) override {
        calls.push_back("settle " + s);
        co_return;
    }
    asio::awaitable<void> settle_usage_with_actual(server::billing_store::BillingReservation, std::string s, BillingUsageFacts) override {
        calls.push_back("settle_actual " + s);
        co_return;
    }
    asio::awaitable<void> refund_usage(server::billing_store::BillingReservation, std::string r) override {
        calls.push_back("refund " + r);
        co_return;
    }
};

// Offers one line to every caller and task. The profile is copied out on each call, so a test can
// change it between two resolutions and the next one sees the change.
struct OneProfile final : server::gateway::GatewayBackend {
    server::gateway::GatewayExecutionProfile profile;
    asio::awaitable<std::vector<server::gateway::GatewayExecutionProfile>> resolve_profiles(
        const server::auth_store::AuthSessionRecord&, std::optional<std::string>, std::string) override {
        co_return std::vector{profile};
    }
    asio::awaitable<server::gateway::GatewayUnavailable> diagnose(const server::auth_store::AuthSessionRecord&,
                                                                  std::optional<std::string>, std::string) override {
        co_return server::gateway::GatewayUnavailable{"x", "y", 404};
    }
};

// Parses the request the way it arrives as JSON, so the tests cover the accepted spellings of its
// fields as well as the choice of line.
LlmEndpointRuntime resolve(std::optional<server::auth_store::AuthSessionRecord> caller, const char* body, std::string task) {
    auto fields = json::read<LlmProviderRequestFields>(body);
    return run(resolve_llm_endpoint_runtime(std::move(caller), std::nullopt, fields, std::move(task)));
}

// If nothing is thrown, the test is marked as failed and a dummy error is returned, so the
// remaining checks still run. Exceptions of another type pass through.
server::AppError resolve_error(std::optional<server::auth_store::AuthSessionRecord> caller, const char* body, std::string task) {
    try {
        resolve(std::move(caller), body, std::move(task));
    } catch (const server::AppError& e) {
        return e;
    }
    ADD_FAILURE() << body;
    return server::AppError("none", 0);
}

// A client that brings its own key needs no session and opens no reservation. Key and model are
// trimmed, and the pipeline falls back to premium.
TEST(LlmEndpointRuntime, ChoosesTheLineAndRefusesMixedSettings) {
    auto rt = resolve(std::nullopt, R"({"api_key":" k ","model":" m "})", "script.write");
    EXPECT_EQ(rt.client.api_key, "k");
    EXPECT_EQ(rt.gemini_pipeline, "premium");
    EXPECT_FALSE(rt.billing_reservation);
    // A task named in the request must agree with the one the route passes in.
    EXPECT_EQ(resolve_error(std::nullopt, R"({"api_key":"k","model":"m","task":"LLM.CHAT"})", "script.write").code, "llm_task_mismatch");
    EXPECT_EQ(resolve_error(std::nullopt, R"({"provider":"server-provided-llm"})", "llm.chat").code, "auth_required");
    // There is no session here either, yet the mixed settings are reported and not the missing
    // login, so that check comes first.
    EXPECT_EQ(resolve_error(std::nullopt, R"({"provider":"server-provided-llm","api_key":"k"})", "llm.chat").code,
              "server_gateway_rejects_client_provider_config");
    // An empty session record is enough to get past the login check; the request then fails for
    // want of a line to run on.
    EXPECT_EQ(resolve_error(server::auth_store::AuthSessionRecord{}, R"({"provider":"server-provided-llm"})", "llm.chat").code,
              "provider_execution_unavailable");
    EXPECT_EQ(resolve_error(std::nullopt, R"({"desktopCredentialLeaseId":"nope"})", "llm.chat").message(),
              "桌面端云服务密钥租约不可用，请重新发起 LLM 请求。");
    EXPECT_EQ(resolve_error(std::nullopt, R"({"api_key":"k"})", "llm.chat").message(), "model is required");
    // A blank lease id counts as none, so the request uses its own key instead of failing on an
    // unknown lease.
    EXPECT_EQ(resolve(std::nullopt, R"({"api_key":"k","model":"m","desktop_credential_lease_id":"  "})", "llm.chat").client.model, "m");
}

// A lease supplies key, model and pipeline, and it wins over the server-provided marker: no
// session is given and none is asked for.
TEST(LlmEndpointRuntime, LeaseIsUsedOnceAndItsOverridesApply) {
    server::desktop_credentials::DesktopCredentialMaterial m;
    m.route_id = "r1";
    m.task_type = "llm.chat";
    m.api_key = "lease-key";
    m.model = "gpt-4o";
    // The first spelling is blank and has to be skipped, otherwise it would hide the usable value
    // "fast" under the second.
    m.admin_overrides = json::parse(R"({"gemini_pipeline":"  ","geminiPipeline":"fast"})").as_object();
    server::desktop_credentials::put_desktop_credential_material("L1", m, std::chrono::steady_clock::now() + std::chrono::minutes(1));
    auto rt = resolve(std::nullopt, R"({"desktop_credential_lease_id":"L1","provider":"server-provided-llm"})", "llm.chat");
    EXPECT_EQ(rt.client.api_key, "lease-key");
    EXPECT_EQ(rt.gemini_pipeline, "fast");
    // The lease still has most of its minute left, so the refusal comes from the earlier use and
    // not from expiry.
    EXPECT_EQ(resolve_error(std::nullopt, R"({"desktop_credential_lease_id":"L1"})", "llm.chat").status(), 400);
}

// Billing begins before the client is built. Whatever fails in between has to give the reservation
// back, with the error code as the reason.
TEST(LlmEndpointRuntime, ServerLineBillsAndRefundsAtOnceWhenTheClientCannotBeBuilt) {
    auto billing = std::make_shared<RecordingBilling>();
    auto gateway = std::make_shared<OneProfile>();
    gateway->profile.api_key = "srv";
    gateway->profile.api_base = "https://api.example/v1";
    gateway->profile.model = "gpt-4o";
    // A reasoning effort needs the Responses route, which this profile does not select, so
    // building the client fails after billing has begun.
    gateway->profile.metadata = json::parse(R"({"reasoning":{"effort":"high"}})").as_object();
    server::billing_store::set_billing_backend(billing);
    server::gateway::set_gateway_backend(gateway);
    auto e = resolve_error(server::auth_store::AuthSessionRecord{}, R"({"provider":"server-provided-llm"})", "llm.chat");
    EXPECT_EQ(e.code, "server_llm_reasoning_effort_requires_responses");
    EXPECT_EQ(billing->calls, (std::vector<std::string>{"begin llm.chat server_provided",
                                                         "refund server_llm_reasoning_effort_requires_responses"}));

    // The gateway holds the same object, so clearing the metadata here repairs the line for the
    // resolutions that follow.
    gateway->profile.metadata = {};
    billing->calls.clear();
    auto rt = resolve(server::auth_store::AuthSessionRecord{}, R"({"credentialMode":"server_provided"})", "llm.chat");
    EXPECT_EQ(rt.client.api_key, "srv");
    ASSERT_TRUE(rt.billing_reservation);
    using Outcome = std::variant<std::pair<int, BillingUsageFacts>, server::AppError>;
    // Finishing with a value hands back the 7 and settles. The runtime is moved in, so each one
    // can be finished once. Empty usage facts lead to the plain settle and not to the one with
    // actual usage.
    EXPECT_EQ(run(std::move(rt).finish_with_usage<int>(Outcome{std::pair{7, BillingUsageFacts{}}})), 7);
    auto rt2 = resolve(server::auth_store::AuthSessionRecord{}, R"({"credentialMode":"server_provided"})", "llm.chat");
    server::AppError failed("x", 502);
    // A blank code would make a useless refund reason, so a general one takes its place. The
    // original error is still thrown to the caller.
    failed.code = "  ";
    EXPECT_THROW(run(std::move(rt2).finish_with_usage<int>(Outcome{failed})), server::AppError);
    EXPECT_EQ(billing->calls.back(), "refund llm_endpoint_failed");
    // After the clear the list reads begin, settle, begin, refund, so index 1 is the settlement of
    // the first runtime.
    EXPECT_EQ(billing->calls.at(1), "settle success");
    // The backends are shared by the process. Left in place, they would serve later tests that
    // expect no server line.
    server::billing_store::set_billing_backend(nullptr);
    server::gateway::set_gateway_backend(nullptr);
}

}  // namespace
}  // namespace velmor::testing::llm
