// The fal queue JSON client against a fake queue: submit, poll, result, and every way it ends.
#include <gtest/gtest.h>

#include <cstdlib>

#include "server/routes/online_media/fal_queue.hpp"
#include "support/fake_upstream.hpp"
#include "llm_stream_support.hpp"

namespace velmor::testing {
namespace {

namespace fq = server::routes::online_media::fal_queue;
using server::routes::online_media::OnlineGenerateResponse;

// Gives each test its own fake server and runs the client against it to the end. The time scale
// has to be in the environment before the first poll, so it is set in SetUp and not in a single
// test.
class FalQueueClient : public ::testing::Test {
protected:
    // Poll waits of 2-8 s become 2-8 ms; read once per process.
    void SetUp() override { ::setenv("VELMOR_TEST_TIME_SCALE", "0.001", 1); }

    fq::FalQueueOutcome submit(std::optional<std::string> key = "secret", std::optional<std::string> job = std::nullopt) {
        return run(fq::submit_and_poll_json(std::move(key), std::move(job), endpoint(), J(R"({"prompt":"p"})")));
    }
    std::string endpoint() const { return fake.base_url() + "/fal-ai/model"; }
    // Reports a completed job as a test failure without stopping, then returns an empty response.
    // Callers that go on to dereference a field must first assert that it is set.
    static OnlineGenerateResponse failure_of(const fq::FalQueueOutcome& o) {
        if (auto* f = std::get_if<OnlineGenerateResponse>(&o)) return *f;
        ADD_FAILURE() << "job completed";
        return {};
    }

    FakeUpstream fake;
};

TEST_F(FalQueueClient, SubmitsPollsAndFetches) {
    // The blanks around r1 are deliberate input: the id is trimmed before it goes into the status
    // path and the result.
    fake.on("POST", "/fal-ai/model", Reply::json(200, R"({"request_id":" r1 ","status":"IN_QUEUE"})"));
    int polls = 0;
    fake.on("GET", "/fal-ai/model/requests/r1/status", [&](const RecordedRequest&) {
        ++polls;
        // The first answer has no status at all and must count as still running. Polls 2 and 3 say
        // IN_PROGRESS, and the fourth completes the job.
        if (polls < 4) return Reply::json(200, polls == 1 ? R"({})" : R"({"status":"IN_PROGRESS"})");
        // A response_url in the status answer replaces the usual result path, so no handler for
        // `/requests/r1/response` is set up.
        return Reply::json(200, R"({"status":"COMPLETED","response_url":")" + fake.base_url() + R"(/elsewhere"})");
    });
    fake.on("GET", "/elsewhere", Reply::json(200, R"({"output":{"text":"hi"}})"));

    auto outcome = submit("  secret  ", "job-1");
    auto* done = std::get_if<fq::FalQueueJsonResult>(&outcome);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->request_id, "r1");
    EXPECT_EQ(json::write_in_order(done->response), R"({"output":{"text":"hi"}})");
    EXPECT_FALSE(fq::active_request_for_key("job-1"));  // the registration ended with the job

    auto requests = fake.requests();
    // One submit, four status polls and one result fetch make six.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"prompt":"p"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The key is trimmed once and sent with every request, including the one to the address taken
    // from response_url.
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Authorization"), "Bearer secret") << r.target;
        EXPECT_EQ(r.header("Accept"), "application/json") << r.target;
    }
    EXPECT_EQ(requests[5].path, "/elsewhere");
}

// Without a request id there is nothing to poll, so the submit answer itself is the result. Its
// message is not taken for a failure, as there is no error key beside it.
TEST_F(FalQueueClient, ReturnsSubmitAnswerWithoutRequestId) {
    fake.on("POST", "/fal-ai/model", Reply::json(200, R"({"status":"done","data":{"x":1},"message":"fine"})"));
    auto outcome = submit(std::nullopt);
    auto* done = std::get_if<fq::FalQueueJsonResult>(&outcome);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->request_id);
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_FALSE(fake.requests()[0].header("Authorization"));
}

TEST_F(FalQueueClient, EndsWithTheFailureOfEachStage) {
    struct Case {
        const char* name;
        Reply submit;
        // Left empty when the job ends before this stage; no handler is then registered for it.
        std::optional<Reply> status;
        std::optional<Reply> result;
        std::string error;
        // Compared exactly, so an empty value demands that no code is set. An empty hint_start, by
        // contrast, leaves the hint unchecked.
        std::optional<std::string> code;
        std::optional<std::string> hint_start;
        bool has_task_id;
    };
    std::vector<Case> cases;
    cases.push_back({"submit 503", Reply::text(503, "  down  "), {}, {}, "Fal queue submit failed: HTTP 503 Service Unavailable",
                     "provider_fal_http_error", "down", false});
    cases.push_back({"submit not json", Reply::text(200, "<html>"), {}, {}, "Failed to parse Fal queue submit response: ",
                     std::nullopt, "<html>", false});
    // The error key is present but null, and the text is then taken from message. Compare the
    // accepted submit answer that has a message and no error key.
    cases.push_back({"submit error", Reply::json(200, R"({"error":null,"message":"bad model"})"), {}, {}, "bad model",
                     std::nullopt, std::nullopt, false});
    // The empty hint start still requires a hint to be set; any text, even an empty one, passes
    // the prefix check.
    cases.push_back({"status 502", Reply::json(200, R"({"request_id":"r"})"), Reply::text(502, ""), {},
                     "Fal queue status request failed: HTTP 502 Bad Gateway", "provider_fal_status_http_error", "", true});
    cases.push_back({"status not json", Reply::json(200, R"({"request_id":"r"})"), Reply::text(200, "oops"), {},
                     "Failed to parse Fal queue status response: ", "comfly_poll_failed", "endpoint=http", true});
    // Without a reason in the answer, the error is built from the status as received and the body
    // becomes the hint. The next row supplies a message, which takes the place of the built text.
    cases.push_back({"failed", Reply::json(200, R"({"request_id":"r"})"), Reply::json(200, R"({"status":"FAILED"})"), {},
                     "Fal queue task FAILED", "comfly_task_failed", R"({"status":"FAILED"})", true});
    cases.push_back({"failed with reason", Reply::json(200, R"({"request_id":"r"})"),
                     Reply::json(200, R"({"status":"error","error":{"message":"nsfw"}})"), {}, "nsfw", "comfly_task_failed",
                     std::nullopt, true});
    // `done` ends polling just as COMPLETED does. With no response_url given, the client fetches
    // the result from the request's own `/response` path.
    cases.push_back({"result 404", Reply::json(200, R"({"request_id":"r"})"), Reply::json(200, R"({"status":"done"})"),
                     Reply::text(404, "gone"), "Fal queue result request failed: HTTP 404 Not Found",
                     "provider_fal_result_http_error", "gone", true});
    cases.push_back({"result not json", Reply::json(200, R"({"request_id":"r"})"), Reply::json(200, R"({"status":"done"})"),
                     Reply::text(200, ""), "Failed to parse Fal queue result response: ", "comfly_poll_failed",
                     "endpoint=http", true});
    // A result with status 200 can still be a failure: an error object in its body ends the job
    // like a failed task.
    cases.push_back({"result error", Reply::json(200, R"({"request_id":"r"})"), Reply::json(200, R"({"status":"done"})"),
                     Reply::json(200, R"({"error":{"message":"oom"}})"), "oom", "comfly_task_failed", R"({"error")", true});
    for (auto& c : cases) {
        // Clears the handlers and requests of the previous row, so a stage that should not be
        // reached cannot be answered by an old handler.
        fake.reset();
        fake.on("POST", "/fal-ai/model", c.submit);
        if (c.status) fake.on("GET", "/fal-ai/model/requests/r/status", *c.status);
        if (c.result) fake.on("GET", "/fal-ai/model/requests/r/response", *c.result);
        auto f = failure_of(submit());
        EXPECT_FALSE(f.success) << c.name;
        ASSERT_TRUE(f.error) << c.name;
        // Only the start is compared because parse failures append the parser's own text.
        EXPECT_TRUE(f.error->starts_with(c.error)) << c.name << ": " << *f.error;
        EXPECT_EQ(f.code, c.code) << c.name;
        if (c.hint_start) {
            ASSERT_TRUE(f.hint) << c.name;
            EXPECT_TRUE(f.hint->starts_with(*c.hint_start)) << c.name << ": " << *f.hint;
        }
        // The remote id is known once the submit answer has been read, so the three submit
        // failures have none and the later stages all report it.
        EXPECT_EQ(f.remote_task_id.has_value(), c.has_task_id) << c.name;
    }
}

// The status never changes, so only the attempt limit ends the job. At 2 to 8 seconds per wait
// this would take 450 to 1800 seconds; the time scale cuts it to about 0.45 to 1.8.
TEST_F(FalQueueClient, TimesOutAfter225StatusRequests) {
    fake.on("POST", "/fal-ai/model", Reply::json(200, R"({"request_id":"r"})"));
    fake.on("GET", "/fal-ai/model/requests/r/status", Reply::json(200, R"({"status":"IN_QUEUE"})"));
    auto f = failure_of(submit());
    EXPECT_EQ(f.error, "Fal queue task timed out after 225 attempts");
    EXPECT_EQ(f.hint, "最后状态：IN_QUEUE");
    EXPECT_EQ(f.code, "provider_fal_task_timeout");
    EXPECT_EQ(f.remote_task_id, "r");
    // The 225 polls plus the submit; no result is fetched after a timeout.
    EXPECT_EQ(fake.requests().size(), 226u);
}

TEST_F(FalQueueClient, SubmitTransportFailureIsAnError) {
    std::uint16_t dead_port;
    {
        // The server is destroyed at the end of this block, which leaves a port number that was
        // valid but no longer has a listener.
        FakeUpstream gone;
        dead_port = gone.port();
    }
    // A failed connection is thrown as an application error, whereas an HTTP error answer comes
    // back as a failure inside the outcome.
    auto e = app_error_of([&] {
        run(fq::submit_and_poll_json(std::nullopt, std::nullopt, "http://127.0.0.1:" + std::to_string(dead_port) + "/fal-ai/m",
                                     J("{}")));
    });
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.code, "provider_fal_http_error");
    EXPECT_TRUE(e.message().starts_with("Fal queue submit request failed: ")) << e.message();

    // An address that cannot be used is returned and not thrown, so callers have to handle both
    // ways of failing.
    auto rejected = run(fq::submit_and_poll_json(std::nullopt, std::nullopt, "not a url", J("{}")));
    EXPECT_EQ(failure_of(rejected).error, "Fal queue endpoint is not supported");
}

// This variant has no outcome to inspect: the failure becomes an exception with the same message,
// hint and code. The provider's 429 is visible only in the message, as the error's own status is
// 502.
TEST_F(FalQueueClient, ResultFormThrowsTheFailureError) {
    fake.on("POST", "/fal-ai/model", Reply::text(429, "slow"));
    auto e = app_error_of([&] { run(fq::submit_and_poll_json_result("k", std::nullopt, endpoint(), J("{}"))); });
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.message(), "Fal queue submit failed: HTTP 429 Too Many Requests");
    EXPECT_EQ(e.hint, "slow");
    EXPECT_EQ(e.code, "provider_fal_http_error");
}

}  // namespace
}  // namespace velmor::testing
