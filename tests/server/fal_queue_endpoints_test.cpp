// fal queue endpoints, relay rewriting, authorisation and the reading of queue answers.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "server/routes/online_media/fal_queue.hpp"
#include "llm_stream_support.hpp"

namespace velmor::testing {
namespace {

namespace fq = server::routes::online_media::fal_queue;

// Hosts are matched whole: fal.run and queue.fal.run pass, but other.fal.run does not, so a suffix
// test would break this table. On other hosts a complete path segment decides, in either case of
// letters: /v1/Fal/model passes through its second segment, while /falx/model fails because falx
// merely starts with fal. Text that does not parse as a URL gives false and does not throw.
TEST(FalQueueEndpoints, RecognisesQueues) {
    for (auto [url, expected] : std::initializer_list<std::pair<const char*, bool>>{
             {"https://queue.fal.run/fal-ai/flux", true},
             {"https://fal.run/x", true},
             {"https://api.fal.ai/v1", true},
             {"https://fal.ai/x", false},
             {"https://other.fal.run/x", false},
             {"https://relay.example/v1/Fal/model", true},
             {"https://relay.example/FAL-AI/model", true},
             {"https://relay.example/falx/model", false},
             {"not a url", false},
         }) {
        EXPECT_EQ(fq::is_fal_queue_endpoint(url), expected) << url;
    }
}

TEST(FalQueueEndpoints, NormalizesRelayPaths) {
    struct Case {
        const char* base;
        std::optional<std::string> endpoint;
    };
    // Query, fragment and trailing slash are dropped on both kinds of host. On the relay the
    // leading fal or FAL-AI segment becomes /fal/ and the model path behind it is made canonical,
    // so FAL-AI/Kling/Video turns into fal/fal-ai/Kling/Video and a doubled fal/fal collapses into
    // one. The bare comfly.chat host moves to ai.comfly.chat. A relay path without such a segment,
    // like /api, is kept, and on queue.fal.run the model path is not rewritten.
    for (const auto& c : std::vector<Case>{
             {"https://ai.comfly.chat/fal/gpt-image-2", "https://ai.comfly.chat/fal/openai/gpt-image-2"},
             {"https://ai.comfly.chat/FAL-AI/Kling/Video?x=1#f", "https://ai.comfly.chat/fal/fal-ai/Kling/Video"},
             {"https://ai.comfly.chat/fal/", "https://ai.comfly.chat/fal"},
             {"https://ai.comfly.chat/fal/fal/minimax/speech", "https://ai.comfly.chat/fal/minimax/speech"},
             {"https://ai.comfly.chat/api", "https://ai.comfly.chat/api"},
             {" https://comfly.chat/fal/openai/gpt-image-2/edit/ ", "https://ai.comfly.chat/fal/openai/gpt-image-2/edit"},
             {"https://queue.fal.run/fal/gpt-image-2/?q=1", "https://queue.fal.run/fal/gpt-image-2"},
             {"nope", std::nullopt},
         }) {
        EXPECT_EQ(fq::normalize_endpoint(c.base), c.endpoint) << c.base;
    }
    // Only the known gpt-image-2 path is lowered here; ElevenLabs/tts keeps its letters and gets
    // no prefix. Other owners gain fal-ai/ in front, and an empty path yields the bare prefix. The
    // trailing slash of kling/video/ survives this step, so a caller that wants it gone has to
    // strip it.
    EXPECT_EQ(fq::canonical_comfly_fal_model_path(" /OpenAI/gpt-image-2/EDIT"), "openai/gpt-image-2/edit");
    EXPECT_EQ(fq::canonical_comfly_fal_model_path("ElevenLabs/tts"), "ElevenLabs/tts");
    EXPECT_EQ(fq::canonical_comfly_fal_model_path("kling/video/"), "fal-ai/kling/video/");
    EXPECT_EQ(fq::canonical_comfly_fal_model_path(""), "fal-ai/");
}

TEST(FalQueueEndpoints, BuildsAndReadsRequestEndpoints) {
    // Request addresses hang off the model and not its operation, so the final /edit is cut before
    // /requests/ is added. The id is trimmed and percent-encoded: "a b" becomes a%20b, while the
    // unreserved characters in id-1.~_ stay as they are.
    EXPECT_EQ(fq::build_request_endpoint("https://ai.comfly.chat/fal/openai/gpt-image-2/edit", "a b", "status"),
              "https://ai.comfly.chat/fal/openai/gpt-image-2/requests/a%20b/status");
    EXPECT_EQ(fq::build_request_endpoint("https://queue.fal.run/fal-ai/flux/", " id-1.~_ ", std::nullopt),
              "https://queue.fal.run/fal-ai/flux/requests/id-1.~_");
    // A blank id gives no address at all, which keeps a caller from polling /requests//status.
    EXPECT_EQ(fq::build_request_endpoint("https://queue.fal.run/fal-ai/flux", "  ", "status"), std::nullopt);

    // The three addresses sit at different depths, under data, under urls and at the top level, to
    // show that each place is searched. They also differ in form: root-relative, relative without
    // a slash, and absolute.
    auto answer = J(R"({"data":{"status_url":"/requests/x/status"},"urls":{"cancel_url":"relative/no"},
                        "response_url":"https://queue.fal.run/fal-ai/flux/requests/x"})");
    // The root-relative status address takes scheme and host from the endpoint, and the endpoint's
    // own path and ?k=v are left out. "relative/no" has no leading slash and is dropped, so the
    // cancel address stays empty.
    auto on_fal = fq::extract_queue_request_endpoints("https://queue.fal.run/fal-ai/flux?k=v", answer);
    EXPECT_EQ(on_fal.status_endpoint, "https://queue.fal.run/requests/x/status");
    EXPECT_EQ(on_fal.response_endpoint, "https://queue.fal.run/fal-ai/flux/requests/x");
    EXPECT_EQ(on_fal.cancel_endpoint, std::nullopt);
    // Behind the relay, an absolute queue.fal.run address is moved onto the relay under /fal, so
    // later polls go to the host the request was sent to.
    auto on_relay = fq::extract_queue_request_endpoints("https://ai.comfly.chat/fal/fal-ai/flux", answer);
    EXPECT_EQ(on_relay.response_endpoint, "https://ai.comfly.chat/fal/fal-ai/flux/requests/x");
    // An answer that already names the relay keeps its host, here the bare comfly.chat, and only
    // gains the /fal segment. This differs from normalize_endpoint, which would change the host as
    // well.
    EXPECT_EQ(fq::extract_queue_endpoint("https://ai.comfly.chat/fal/x",
                                         J(R"({"status_url":"https://comfly.chat/fal-ai/x/requests/1/status"})"), "status_url"),
              "https://comfly.chat/fal/fal-ai/x/requests/1/status");
}

TEST(FalQueueEndpoints, AuthorisesByHost) {
    struct Case {
        std::optional<std::string> key;
        const char* endpoint;
        std::optional<std::string> header;
    };
    // The host picks the scheme: Key for queue.fal.run and Bearer for the relay, with Bearer also
    // used when the endpoint cannot be parsed. The key is trimmed first, so a key of spaces counts
    // as absent and adds no header.
    for (const auto& c : std::vector<Case>{
             {"  k1  ", "https://queue.fal.run/fal-ai/x", "Key k1"},
             {"  k1  ", "https://ai.comfly.chat/fal/x", "Bearer k1"},
             {"k2", "not a url", "Bearer k2"},
             {"   ", "https://queue.fal.run/x", std::nullopt},
             {std::nullopt, "https://queue.fal.run/x", std::nullopt},
         }) {
        http::client::Request req;
        fq::apply_queue_auth(req, c.key, c.endpoint);
        // Stays empty when no Authorization header is found, which is what the last two rows
        // expect.
        std::optional<std::string> got;
        for (auto& [name, value] : req.headers) {
            if (name == "Authorization") got = value;
        }
        EXPECT_EQ(got, c.header) << c.endpoint;
    }
}

TEST(FalQueueEndpoints, ReadsAnswers) {
    struct Case {
        const char* answer;
        std::optional<std::string> text;
    };
    // Paths are tried in order until one yields text. The number 3.5 is passed over while 42 and
    // false are turned into text; empty strings, null and arrays are passed over too. An object is
    // read through its message or detail, but an empty message ends the search inside that object,
    // so {"message":"","detail":"x"} gives nothing.
    for (const auto& c : std::vector<Case>{
             {R"({"status":{"message":"  done  "}})", "done"},
             {R"({"status":3.5,"state":"next"})", "next"},
             {R"({"status":42})", "42"},
             {R"({"status":false})", "false"},
             {R"({"status":"","state":null,"request_status":[1],"requestStatus":{"detail":"d"}})", "d"},
             {R"({"status":{"message":"","detail":"x"}})", std::nullopt},
         }) {
        EXPECT_EQ(fq::string_at_path(J(c.answer), {{"status"}, {"state"}, {"request_status"}, {"requestStatus"}}), c.text)
            << c.answer;
    }
    EXPECT_EQ(fq::extract_status(J("{}")), "UNKNOWN");
    // Normalising trims, raises to capitals and turns hyphens and spaces into underscores.
    EXPECT_EQ(fq::normalize_status(" in-progress "), "IN_PROGRESS");
    EXPECT_EQ(fq::normalize_status("timed out"), "TIMED_OUT");
    EXPECT_TRUE(fq::is_failure_status("Canceled"));
    EXPECT_TRUE(fq::is_failure_status("cancelled"));
    // "timed out" normalises to TIMED_OUT but is not in the failure set, so a caller that must
    // stop on it has to test for it separately.
    EXPECT_FALSE(fq::is_failure_status("timed out"));
    EXPECT_FALSE(fq::is_success_status("IN_QUEUE"));
    EXPECT_TRUE(fq::is_success_status("succeeded"));
    // A top-level requestId wins over data.id, and the number 7 is returned as text.
    EXPECT_EQ(fq::extract_request_id(J(R"({"data":{"id":"d"},"requestId":7})")), "7");
    EXPECT_EQ(fq::extract_failure_reason(J(R"({"data":{"message":"m"}})")), "m");
    // A lone message is no error for this reader, although extract_failure_reason does accept one
    // under data. A null error is skipped in favour of the trimmed detail.
    EXPECT_EQ(fq::extract_fal_error_message(J(R"({"message":"no error member"})")), std::nullopt);
    EXPECT_EQ(fq::extract_fal_error_message(J(R"({"error":null,"detail":" d "})")), "d");

    EXPECT_EQ(fq::queue_response_hint("http://e/x", std::nullopt, "  "), "endpoint=http://e/x content_type=unknown body=<empty>");
    // Bodies are cut at 1600 characters with a mark: of the 1700 sent, the last 100 are dropped.
    // Content type is trimmed, as the body test above treats blanks as empty.
    EXPECT_EQ(fq::queue_response_hint("e", " text/html ", std::string(1700, 'a')),
              "endpoint=e content_type=text/html body=" + std::string(1600, 'a') + "...(truncated)");

    // An empty response falls back to the general message and hint, with no code. When the fields
    // are filled, user_message becomes the message, detail the hint, and code is passed through.
    auto e = fq::fal_queue_failure_error({});
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.message(), "Fal queue request failed");
    EXPECT_EQ(e.hint, "请检查 Fal Base URL、模型名称和 API Key。");
    EXPECT_FALSE(e.code);
    server::routes::online_media::OnlineGenerateResponse failed;
    failed.user_message = "u";
    failed.detail = "d";
    failed.code = "c";
    auto e2 = fq::fal_queue_failure_error(failed);
    EXPECT_EQ(e2.message(), "u");
    EXPECT_EQ(e2.hint, "d");
    EXPECT_EQ(e2.code, "c");
}

TEST(FalQueueRegistry, KeepsNewerRegistrations) {
    {
        // A blank job key registers nothing. The inner block ends this registration before the
        // real ones start.
        auto blank = fq::ActiveFalRequestRegistration::new_("  ", "b", "k", "r0");
        EXPECT_FALSE(fq::active_request_for_key(""));
    }
    // Held in an optional so that reset() can end the registration at a chosen point. Both the job
    // key and the API key are trimmed, hence the lookup by "job".
    auto first = std::make_optional(fq::ActiveFalRequestRegistration::new_(" job ", "base1", " key ", "r1"));
    auto entry = fq::active_request_for_key("job");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->api_key, "key");
    auto second = std::make_optional(fq::ActiveFalRequestRegistration::new_("job", "base2", "  ", "r2"));
    // Ending the older registration must leave the entry alone, because r2 has replaced r1 under
    // the same key. Removal by key alone would lose the running request here.
    first.reset();
    ASSERT_TRUE(fq::active_request_for_key("job"));
    EXPECT_EQ(fq::active_request_for_key("job")->request_id, "r2");
    // A blank API key is stored as absent, and the value from r1 is not carried over.
    EXPECT_FALSE(fq::active_request_for_key("job")->api_key);
    second.reset();
    EXPECT_FALSE(fq::active_request_for_key("job"));
}

}  // namespace
}  // namespace velmor::testing
