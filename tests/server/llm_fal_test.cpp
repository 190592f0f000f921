// LLM lines on a fal queue: the job input made from a chat payload, and the request as the queue
// receives it (submit, status, result) through the plain send and the tool-calling call.
#include <memory>

#include "server/routes/llm/client.hpp"
#include "llm_test_support.hpp"

namespace velmor::testing::llm {
namespace {

using namespace server::routes::llm;
namespace bj = boost::json;

// The rows pin how a chat becomes one prompt. System texts go to system_prompt, the rest are
// trimmed and joined by a blank line; user text and text without a role stand bare, other roles
// get a label, so "A" from the assistant becomes "Assistant: A". A conversation holding just a
// system message uses it as the prompt and sends no system_prompt. The role match is
// case-sensitive, so "System" lands in the prompt as "System: case".
TEST(FalLlmPayload, FlattensTheConversation) {
    struct Case {
        const char* payload;
        const char* job;  // keys sorted
    };
    // The model is trimmed in the first rows, and the bare name gpt-5.5 gains the openai/ prefix
    // while gpt-5.5-mini and an already prefixed name do not. An image-only message adds nothing
    // to the prompt. Sampling keys pass through as they are, even a null temperature, whereas
    // stream and tools are dropped.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"model":"  GPT-5.5 ","messages":[{"role":"user","content":"hi"}]})", R"({"model":"openai/gpt-5.5","prompt":"hi"})"},
             {R"({"model":"gpt-5.5-mini","messages":[{"role":"user","content":"hi"}]})", R"({"model":"gpt-5.5-mini","prompt":"hi"})"},
             {R"({"model":" openai/gpt-5.5 ","messages":[{"role":"user","content":"hi"}]})", R"({"model":"openai/gpt-5.5","prompt":"hi"})"},
             {R"({"model":"m","messages":[{"role":"system","content":" only system "}]})", R"({"model":"m","prompt":"only system"})"},
             {R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":" U1 "},{"role":"assistant","content":[{"type":"text","text":"A"}]},{"role":"user","content":"U2"}]})",
              R"({"model":"m","prompt":"U1\n\nAssistant: A\n\nU2","system_prompt":"S"})"},
             {R"({"model":"m","messages":[{"role":"system","content":"S1"},{"role":"system","content":"S2"},{"role":"tool","content":"r"},{"content":"no role"}]})",
              R"({"model":"m","prompt":"tool: r\n\nno role","system_prompt":"S1\n\nS2"})"},
             {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]},{"role":"user","content":"t"},{"role":"System","content":"case"}]})",
              R"({"model":"m","prompt":"t\n\nSystem: case"})"},
             {R"({"model":"m","messages":[{"role":"user","content":"p"}],"temperature":null,"max_tokens":64,"stream":true,"tools":[]})",
              R"({"max_tokens":64,"model":"m","prompt":"p","temperature":null})"},
             {R"({"model":"m","messages":[{"role":"user","content":"p"}],"top_p":0.9})", R"({"model":"m","prompt":"p","top_p":0.9})"},
         }) {
        // Comparing the whole serialized object makes an unexpected extra key fail as surely as a
        // missing one.
        EXPECT_EQ(json::write(LlmClient::convert_to_fal_llm_payload(json::parse(c.payload))), c.job) << c.payload;
    }
}

// The model is checked before the prompt: the row with model 5 and messages that are no array
// breaks both rules and reports the model. A top-level array has no model either, so it gets the
// same message and not a parse failure.
TEST(FalLlmPayload, RefusesMissingModelOrPrompt) {
    struct Case {
        const char* payload;
        const char* message;
    };
    // Blank, empty and absent contents count as no prompt, so three such messages together are
    // refused just like a payload without messages.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"messages":[{"role":"user","content":"hi"}]})", "model is required"},
             {R"({"model":"  ","messages":[{"role":"user","content":"hi"}]})", "model is required"},
             {R"({"model":5,"messages":"not even an array"})", "model is required"},
             {R"({"model":"m"})", "prompt is required"},
             {R"({"model":"m","messages":[{"role":"user","content":"  "},{"role":"assistant","content":""},{"role":"user"}]})", "prompt is required"},
             {"[]", "model is required"},
         }) {
        auto e = error_of_fn([&] { LlmClient::convert_to_fal_llm_payload(json::parse(c.payload)); });
        EXPECT_EQ(e.status(), 400) << c.payload;
        EXPECT_EQ(e.message(), c.message) << c.payload;
        // These refusals carry a status and a message alone, unlike the queue errors further down,
        // which also set a code.
        EXPECT_FALSE(e.code) << c.payload;
        EXPECT_FALSE(e.hint) << c.payload;
    }
}

// A queue that answers one job: submit, one running and one completed status, then the result.
void script_queue(FakeUpstream& fake, std::string result) {
    // The request_id in this answer has to match the r1 in the two paths below, because the client
    // polls and fetches under the id it was given.
    fake.on("POST", "/fal-ai/any-llm", Reply::json(200, R"({"request_id":"r1","status":"IN_QUEUE"})"));
    // The counter is shared because the handler runs after this function has returned; a captured
    // reference to a local would dangle by then.
    auto polls = std::make_shared<int>(0);
    fake.on("GET", "/fal-ai/any-llm/requests/r1/status", [polls](const RecordedRequest&) {
        // The count goes up before the comparison, so poll 1 answers IN_PROGRESS and poll 2 and
        // later ones answer COMPLETED.
        return Reply::json(200, ++*polls == 1 ? R"({"status":"IN_PROGRESS"})" : R"({"status":"COMPLETED"})");
    });
    fake.on("GET", "/fal-ai/any-llm/requests/r1/response", Reply::json(200, std::move(result)));
}

// One message per role is enough to show the split: S must come out as system_prompt and U as
// prompt, with the temperature carried along.
bj::object chat_payload() {
    return json::parse(R"({"model":"any-model","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],"temperature":0.7})")
        .as_object();
}

TEST(FalLlmSend, RunsTheJobThroughTheQueue) {
    // The last argument makes setenv replace a value already in the environment, so the outcome
    // does not depend on the shell the tests run from.
    setenv("VELMOR_TEST_TIME_SCALE", "0.001", 1);
    FakeUpstream fake;
    script_queue(fake, R"({"output":"the answer","usage":{"prompt_tokens":5,"completion_tokens":3}})");
    // The responses mode and the high reasoning effort are set to show that neither changes a fal
    // job: the submit body checked below has no trace of them.
    auto client = LlmClient::new_with_endpoint_mode("fal-key-1", "any-model", std::nullopt, std::nullopt, LlmEndpointMode::responses);
    client.reasoning_effort = LlmReasoningEffort::high;
    LogCapture logs;
    auto r = run(client.send_request_with_usage(fake.base_url() + "/fal-ai/any-llm", "Bearer ignored", chat_payload()));
    EXPECT_EQ(r.text, "the answer");
    // Usage is not read on this path, whatever the result carries.
    EXPECT_EQ(r.usage_facts, BillingUsageFacts{});

    auto reqs = fake.requests();
    // This is an ASSERT because the lines below index up to reqs[3]. Four requests are one submit,
    // two status polls and one result fetch.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/fal-ai/any-llm");
    EXPECT_EQ(json::write(body_json(reqs[0])), R"({"model":"any-model","prompt":"U","system_prompt":"S","temperature":0.7})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].path, "/fal-ai/any-llm/requests/r1/status");
    EXPECT_EQ(reqs[2].path, "/fal-ai/any-llm/requests/r1/status");
    EXPECT_EQ(reqs[3].path, "/fal-ai/any-llm/requests/r1/response");
    for (const auto& q : reqs) {
        // Not an official fal host: the key goes as a bearer token, never the caller's header.
        EXPECT_EQ(q.header("Authorization"), "Bearer fal-key-1") << q.target;
        EXPECT_EQ(q.header("Accept"), "application/json") << q.target;
    }
    // This path writes no request contract line, and a job that is still running counts as a poll
    // and not as a retry.
    EXPECT_EQ(logs.count("llm_request_contract"), 0u);
    EXPECT_EQ(logs.count("retrying"), 0u);
}

// One client serves all the blocks because the endpoint is passed with each call. Each block
// starts its own upstream, so its request count begins at zero.
TEST(FalLlmSend, FailuresReachTheCaller) {
    setenv("VELMOR_TEST_TIME_SCALE", "0.001", 1);
    auto client = LlmClient::new_with_endpoint_mode("fal-key-1", "any-model", std::nullopt, std::nullopt, std::nullopt);
    {
        // A result without text: warned about, then empty.
        FakeUpstream fake;
        // The output is an object with no text in it, so the job completes normally and the
        // failure arises when the text is extracted.
        script_queue(fake, R"({"output":{"images":[]},"seed":1})");
        LogCapture logs;
        auto e = error_of(client.send_request_with_usage(fake.base_url() + "/fal-ai/any-llm", "", chat_payload()));
        EXPECT_EQ(e.status(), 502);
        EXPECT_EQ(e.code, "llm_response_empty");
        EXPECT_EQ(e.message(), "Empty response from LLM");
        EXPECT_EQ(logs.count("[Velmor] send_fal_llm_request: empty extracted response; endpoint="), 1u);
        // The warning quotes the result itself, which lets a maintainer see from the log what
        // shape the model returned.
        EXPECT_EQ(logs.count(R"(response={"output":{"images":[]},"seed":1})"), 1u);
    }
    {
        // A job the queue reports failed.
        FakeUpstream fake;
        // The submit answer has no status here; the request_id alone is enough for polling to
        // start.
        fake.on("POST", "/fal-ai/any-llm", Reply::json(200, R"({"request_id":"r1"})"));
        fake.on("GET", "/fal-ai/any-llm/requests/r1/status", Reply::json(200, R"({"status":"FAILED","error":"model crashed"})"));
        auto e = error_of(client.send_request_with_usage(fake.base_url() + "/fal-ai/any-llm", "", chat_payload()));
        EXPECT_EQ(e.status(), 502);
        EXPECT_EQ(e.code, "comfly_task_failed");
        // Submit plus one status poll: a FAILED status ends the job at once and the result address
        // is not asked.
        EXPECT_EQ(fake.requests().size(), 2u);
    }
    {
        // A refused submit is not retried.
        FakeUpstream fake;
        fake.on("POST", "/fal-ai/any-llm", Reply::json(429, R"({"detail":"slow down"})"));
        auto e = error_of(client.send_request_with_usage(fake.base_url() + "/fal-ai/any-llm", "", chat_payload()));
        // The upstream 429 is reported as 502, and the original status survives in the message
        // text.
        EXPECT_EQ(e.status(), 502);
        EXPECT_EQ(e.code, "provider_fal_http_error");
        EXPECT_TRUE(e.message().starts_with("Fal queue submit failed: HTTP 429 Too Many Requests")) << e.message();
        EXPECT_EQ(fake.requests().size(), 1u);
    }
    {
        // A payload without prompt never reaches fal.
        FakeUpstream fake;
        auto payload = json::parse(R"({"model":"m","messages":[]})").as_object();
        auto e = error_of(client.send_request_with_usage(fake.base_url() + "/fal-ai/any-llm", "", payload));
        // The converter's own 400 comes through unchanged, in contrast to the 502 used for
        // failures on the queue's side.
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.message(), "prompt is required");
        EXPECT_TRUE(fake.requests().empty());
    }
}

TEST(FalLlmToolCall, AnswersWithATextMessageOnly) {
    setenv("VELMOR_TEST_TIME_SCALE", "0.001", 1);
    FakeUpstream fake;
    // The text sits under data.output here, not under output as in the send test; both shapes must
    // give the same kind of answer.
    script_queue(fake, R"({"data":{"output":"fal says hi"}})");
    auto [tx, rx] = unbounded_channel<std::string>();
    // The endpoint belongs to the client in this test, since call_llm_with_tools takes no address
    // of its own.
    auto client = LlmClient::new_with_endpoint_mode("fal-key-1", "any-model", fake.base_url() + "/fal-ai/any-llm", std::nullopt,
                                                    std::nullopt)
                      .with_text_delta_sender(tx);
    std::vector<bj::value> msgs{bj::object{{"role", "user"}, {"content", "U"}}};
    std::vector<bj::value> tools{json::parse(R"({"type":"function","function":{"name":"f","parameters":{}}})")};
    auto m = run(client.call_llm_with_tools(msgs, tools, "premium", std::nullopt, std::nullopt));
    EXPECT_EQ(m.at("role"), "assistant");
    EXPECT_EQ(m.at("content"), "fal says hi");
    EXPECT_FALSE(m.contains("tool_calls"));
    EXPECT_EQ(llm_usage_facts_from_message(bj::value(m)), BillingUsageFacts{});
    // A sender is attached, yet no delta arrives: the queue hands over the finished text in one
    // piece, which is returned in the message.
    EXPECT_FALSE(rx.try_recv());
    auto submit = fake.requests().at(0);
    EXPECT_EQ(submit.path, "/fal-ai/any-llm");
    // The job input carries the prompt and sampling values only: no tools, no stream flags.
    EXPECT_EQ(json::write(body_json(submit)), R"({"model":"any-model","prompt":"U","temperature":0.7})");
}

}  // namespace
}  // namespace velmor::testing::llm
