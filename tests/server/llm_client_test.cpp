// Line settings, provider resolution, endpoint URLs, the signed BigModel token and the debug log.
#include <openssl/hmac.h>
#include <sys/stat.h>

#include "server/routes/llm/client.hpp"
#include "server/routes/llm/llm_usage.hpp"
#include "server/routes/llm/request_fields.hpp"
#include "server/routes/llm/text_util.hpp"
#include "server/utils/storage.hpp"
#include "support/backend.hpp"
#include "llm_test_support.hpp"

namespace velmor::testing::llm {
namespace {

using namespace server::routes::llm;
namespace bj = boost::json;

// The two parsers share a contract: surrounding blanks and letter case are ignored, a blank
// endpoint mode means "not set", and anything else unknown throws an AppError that carries the
// caller's message. The later checks recognise providers by base URL and settle which endpoint
// mode a line ends up with.
TEST(LlmProtocol, ParsersAndRecognisers) {
    using llm_protocol::parse_llm_endpoint_mode_config;
    using llm_protocol::parse_llm_reasoning_effort_config;
    // The hyphen is optional for this mode, so both spellings give the same value. The second
    // argument is the message for a bad setting and plays no part when the parse succeeds.
    EXPECT_EQ(parse_llm_endpoint_mode_config(" Chat-Completions ", "m"), LlmEndpointMode::chat_completions);
    EXPECT_EQ(parse_llm_endpoint_mode_config("CHATCOMPLETIONS", "m"), LlmEndpointMode::chat_completions);
    EXPECT_EQ(parse_llm_endpoint_mode_config("Responses", "m"), LlmEndpointMode::responses);
    EXPECT_EQ(parse_llm_endpoint_mode_config("   ", "m"), std::nullopt);
    // Near misses are refused rather than guessed at. The try block is used instead of
    // EXPECT_THROW because the status, the code and the caller's own message are checked too, and
    // ADD_FAILURE reports a value that got through without throwing.
    for (const char* bad : {"chat", "response", "responses-api"}) {
        try {
            parse_llm_endpoint_mode_config(std::string(bad), "坏");
            ADD_FAILURE() << bad;
        } catch (const server::AppError& e) {
            EXPECT_EQ(e.status(), 502);
            EXPECT_EQ(e.code, "server_llm_endpoint_mode_invalid");
            EXPECT_EQ(e.user_message, "坏");
        }
    }
    EXPECT_EQ(parse_llm_reasoning_effort_config("HIGH", "m"), LlmReasoningEffort::high);
    EXPECT_EQ(parse_llm_reasoning_effort_config(" xhigh ", "m"), LlmReasoningEffort::xhigh);
    // No optional hyphen here, unlike "chat-completions": "xhigh" parses and "x-high" throws.
    EXPECT_THROW(parse_llm_reasoning_effort_config("x-high", "m"), server::AppError);
    // An effort of none still counts as a configured effort, so pairing it with chat completions
    // is refused.
    EXPECT_THROW(llm_protocol::validate_llm_reasoning_endpoint_mode(LlmReasoningEffort::none,
                                                                    LlmEndpointMode::chat_completions, "m"),
                 server::AppError);

    std::string kimi = "https://" + std::string(KIMI_API_HOST);
    // Case and a trailing slash do not matter, and the deeper "/coding/api" is accepted as well.
    for (const char* p : {"/coding", "/CODING/", "/coding/api", "/coding/api/"})
        EXPECT_TRUE(llm_protocol::is_kimi_code_api_base_url(kimi + p)) << p;
    // The path has to begin with the whole segment "coding". "/codingx" merely shares its first
    // letters, "/api/coding" has the segment in second place, and the bare host has no path.
    for (const char* p : {"/codingx", "/api/coding", ""}) EXPECT_FALSE(llm_protocol::is_kimi_code_api_base_url(kimi + p)) << p;
    EXPECT_FALSE(llm_protocol::is_kimi_code_api_base_url("https://other.example/coding"));
    EXPECT_TRUE(llm_protocol::is_google_native_api_base_url("https://GenerativeLanguage.GoogleApis.com/v1beta"));
    // Without a scheme the text is not recognised, even though the host is right.
    EXPECT_FALSE(llm_protocol::is_google_native_api_base_url("generativelanguage.googleapis.com/v1beta"));
    // The host is compared as a whole, so a longer name that contains the Google host does not
    // match.
    EXPECT_FALSE(llm_protocol::is_google_native_api_base_url("https://x.generativelanguage.googleapis.com.evil/"));

    using llm_protocol::resolve_llm_endpoint_mode_for_reasoning;
    // The four calls below ask for responses, so a result other than R shows that the style or the
    // base URL overrode the request.
    auto R = LlmEndpointMode::responses;
    EXPECT_EQ(resolve_llm_endpoint_mode_for_reasoning(LlmApiStyle::kimi_code, std::nullopt, R), LlmEndpointMode::chat_completions);
    // No style is given here; the fal host in the base URL is enough to force chat completions.
    EXPECT_EQ(resolve_llm_endpoint_mode_for_reasoning(std::nullopt, std::string("https://queue.fal.run/x"), R),
              LlmEndpointMode::chat_completions);
    EXPECT_EQ(resolve_llm_endpoint_mode_for_reasoning(LlmApiStyle::comfly, std::string("https://api.example/v1"), R), R);
    EXPECT_EQ(resolve_llm_endpoint_mode_for_reasoning(std::nullopt, std::nullopt, R), R);
}

TEST(LlmRequestFields, AliasesDuplicatesAndMarkers) {
    // Three aliases land in their canonical fields: baseURL in api_base, task_type in task and
    // route_id in provider_route. A null api_style reads the same as a missing one.
    auto f = json::read<LlmProviderRequestFields>(R"({"baseURL":"https://a/v1","task_type":"x","route_id":"r","api_style":null})");
    EXPECT_EQ(f.api_base, "https://a/v1");
    EXPECT_EQ(f.task, "x");
    EXPECT_EQ(f.provider_route, "r");
    EXPECT_FALSE(f.api_style);
    // Two aliases of one field in the same object are an error, so neither value silently wins.
    EXPECT_THROW(json::read<LlmProviderRequestFields>(R"({"baseUrl":"a","endpointUrl":"b"})"), json::Error);
    // This enum is matched exactly, unlike the endpoint mode and effort parsers, which ignore
    // case.
    EXPECT_THROW(json::read<LlmProviderRequestFields>(R"({"api_style":"OPENAI_COMPAT"})"), json::Error);
    EXPECT_EQ(json::read<LlmProviderRequestFields>(R"({"api_style":"open_ai_compat"})").api_style, LlmApiStyle::open_ai_compat);
    // The marker is recognised after trimming and ignoring case. This request also carries a
    // headers object, and although it is empty the request is refused as mixing client settings
    // with the server's own.
    auto marked = json::read<LlmProviderRequestFields>(R"({"provider":" Server-Provided-LLM ","headers":{}})");
    EXPECT_TRUE(marked.uses_server_provided());
    EXPECT_THROW(reject_llm_server_client_config(marked), server::AppError);
    // The marker can come through credential_mode as well. Null headers and a blank model count as
    // unset, so nothing conflicts with the server's settings.
    auto nulls = json::read<LlmProviderRequestFields>(R"({"credential_mode":"SERVER_PROVIDED","headers":null,"model":"  "})");
    EXPECT_TRUE(nulls.uses_server_provided());
    EXPECT_NO_THROW(reject_llm_server_client_config(nulls));
    EXPECT_EQ(normalize_desktop_llm_task(" Prompt.Optimize "), "prompt.optimize");
    EXPECT_THROW(normalize_desktop_llm_task(std::string("llm.vision")), server::AppError);
}

TEST(LlmClientConstruction, NormalisesBasesAndModes) {
    // The constructor corrects the request: the Google native style replaces responses with chat
    // completions, and a missing base is filled with the Gemini default.
    auto g = LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, LlmApiStyle::google_native, LlmEndpointMode::responses);
    EXPECT_EQ(g.endpoint_mode, LlmEndpointMode::chat_completions);
    EXPECT_EQ(g.api_base, gemini_default_base());
    // Outer blanks go first and then the whole run of slashes; stripping a single slash would
    // leave "/v1//".
    auto c = LlmClient::new_with_endpoint_mode("k", "m", std::string("  https://relay.example/v1/// "), LlmApiStyle::comfly,
                                               LlmEndpointMode::responses);
    EXPECT_EQ(c.api_base, "https://relay.example/v1");
    // The style says plain OpenAI compatible, but the Kimi host with a coding path still forces
    // chat completions.
    auto k = LlmClient::new_with_endpoint_mode("k", "m", "https://" + std::string(KIMI_API_HOST) + "/coding/v1",
                                               LlmApiStyle::open_ai_compat, LlmEndpointMode::responses);
    EXPECT_EQ(k.endpoint_mode, LlmEndpointMode::chat_completions);
    EXPECT_EQ(LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, std::nullopt, std::nullopt).endpoint_mode,
              LlmEndpointMode::chat_completions);
    // A blank chain id counts as none, so the client has no debug label.
    EXPECT_FALSE(LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, std::nullopt, std::nullopt)
                     .with_debug_chain_id(std::string("   "))
                     .chat_debug_label());
}

TEST(LlmClientConstruction, ResolvesProviderByStyleAndModel) {
    // `sent` is the model name that goes to the provider, which may differ from the configured
    // one.
    struct Case {
        const char* model;
        std::string base;
        const char* sent;
    };
    // With neither base nor style, the model name picks the provider. "comfly-gpt-4o" loses its
    // prefix but stays with Comfly, although a plain "gpt-4o" goes to OpenAI. "GLM-4.7" is lowered
    // while "GLM-4-Plus" keeps its case, and unrecognised names such as "x" fall to Comfly.
    for (const auto& c : std::vector<Case>{{"GLM-4.7", bigmodel_default_base(), "glm-4.7"},
                                           {"GLM-4-Plus", bigmodel_default_base(), "GLM-4-Plus"},
                                           {"comfly-gpt-4o", comfly_default_base(), "gpt-4o"},
                                           {"o3-mini", openai_default_base(), "o3-mini"},
                                           {"o1", openai_default_base(), "o1"},
                                           {"gpt-4o", openai_default_base(), "gpt-4o"},
                                           {"x", comfly_default_base(), "x"},
                                           {"claude-3", comfly_default_base(), "claude-3"}}) {
        auto cfg = LlmClient::new_with_endpoint_mode("k", c.model, std::nullopt, std::nullopt, std::nullopt)
                       .resolve_provider_config();
        EXPECT_EQ(cfg.base_url, c.base) << c.model;
        EXPECT_EQ(cfg.model, c.sent) << c.model;
    }
    // Removing the prefix from "comfly-" leaves no model name, which is refused just like a blank
    // one.
    for (const char* bad : {"comfly-", "   "})
        EXPECT_THROW(LlmClient::new_with_endpoint_mode("k", bad, std::nullopt, std::nullopt, std::nullopt).resolve_provider_config(),
                     server::AppError);
    // The prefix is removed repeatedly, here twice, before the family name is compared without
    // regard to case.
    EXPECT_TRUE(is_gemini_family_model("comfly-comfly-Gemini-2.5-pro"));
    EXPECT_FALSE(is_gemini_family_model("gemin"));
}

TEST(LlmClientConstruction, RefusesAnInvalidCustomBaseInsteadOfFallingBack) {
    // Neither the constructor nor resolve_provider_config rejects the ftp base; the error first
    // appears in resolve_base_url. Code that skips that call would not learn that the base is
    // unusable.
    auto c = LlmClient::new_with_endpoint_mode("k", "gpt-4o", std::string("ftp://files.example"), std::nullopt, std::nullopt);
    auto cfg = c.resolve_provider_config();
    try {
        c.resolve_base_url(cfg);
        ADD_FAILURE();
    } catch (const server::AppError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.message(), "Invalid API base URL: API base URL must start with http:// or https://");
    }
    // A link-local address is refused, while plain http to loopback below passes through
    // unchanged.
    auto meta = LlmClient::new_with_endpoint_mode("k", "gpt-4o", std::string("http://169.254.169.254/v1"), std::nullopt, std::nullopt);
    EXPECT_THROW(meta.resolve_base_url(cfg), server::AppError);
    auto local = LlmClient::new_with_endpoint_mode("k", "gpt-4o", std::string("http://127.0.0.1:11434/v1"), std::nullopt, std::nullopt);
    EXPECT_EQ(local.resolve_base_url(cfg), "http://127.0.0.1:11434/v1");
}

TEST(LlmEndpoints, BuildsUrlsPerLine) {
    // The base is given twice: to the constructor, where it may influence style and mode, and raw
    // to build_endpoint, which therefore has to cope with trailing slashes by itself.
    auto url = [](std::optional<LlmApiStyle> style, std::optional<LlmEndpointMode> mode, std::string base, std::string model = "m") {
        auto c = LlmClient::new_with_endpoint_mode("k", model, base, style, mode);
        return c.build_endpoint(base, c.resolve_provider_config());
    };
    auto R = LlmEndpointMode::responses;
    EXPECT_EQ(url(std::nullopt, std::nullopt, "https://a.example/v1/"), "https://a.example/v1/chat/completions");
    // A base that already ends in an endpoint path has that ending swapped to suit the mode, in
    // both directions, instead of getting a second one appended.
    EXPECT_EQ(url(std::nullopt, R, "https://a.example/v1/chat/completions"), "https://a.example/v1/responses");
    EXPECT_EQ(url(std::nullopt, std::nullopt, "https://a.example/v1/responses"), "https://a.example/v1/chat/completions");
    // For Comfly, "/v1" is added to a bare host. A base that already has a path, such as "/v1/x",
    // is just extended.
    EXPECT_EQ(url(LlmApiStyle::comfly, std::nullopt, "https://relay.example"), "https://relay.example/v1/chat/completions");
    EXPECT_EQ(url(LlmApiStyle::comfly, std::nullopt, "https://relay.example/v1/x"), "https://relay.example/v1/x/chat/completions");
    // The Google host outranks the configured style: the model moves into the path and the method
    // follows the colon.
    EXPECT_EQ(url(LlmApiStyle::open_ai_compat, std::nullopt, "https://generativelanguage.googleapis.com/v1beta"),
              "https://generativelanguage.googleapis.com/v1beta/models/m:generateContent");
    // For the fal queue the chat suffix and trailing slash are removed and nothing takes their
    // place.
    EXPECT_EQ(url(std::nullopt, std::nullopt, "https://queue.fal.run/fal-ai/any-llm/chat/completions/"),
              "https://queue.fal.run/fal-ai/any-llm");
    // Dereferencing api_base is valid because the constructor fills in the Gemini default for this
    // style.
    auto g = LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, LlmApiStyle::google_native, std::nullopt);
    EXPECT_EQ(g.build_stream_endpoint(*g.api_base, g.resolve_provider_config()),
              gemini_default_base() + "/models/m:streamGenerateContent?alt=sse");
    // The client has no base of its own, so the error stems from the argument to build_endpoint
    // alone.
    for (const char* bad : {"", "HTTPS://A.EXAMPLE/v1"}) {
        auto c = LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, std::nullopt, std::nullopt);
        try {
            c.build_endpoint(bad, c.resolve_provider_config());
            ADD_FAILURE() << bad;
        } catch (const server::AppError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_TRUE(e.message().starts_with("Invalid endpoint URL: ")) << e.message();
        }
    }
}

// Reverses unpadded base64url. The two URL characters are mapped back, "=" is added up to a
// multiple of four, and the result is cut to its true length. A 32-byte MAC arrives as 43
// characters, is padded to 44, decodes to 33 bytes and loses one.
std::string b64url_decode(std::string s) {
    for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    std::string out((s.size() / 4) * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    // EVP_DecodeBlock counts the zero bytes that stand for padding, so one byte is dropped for
    // each "=".
    out.resize(n - (s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0));
    return out;
}

TEST(LlmAuth, BigModelKeysBecomeSignedTokens) {
    auto c = LlmClient::new_with_endpoint_mode("myid.mysecret", "glm-4-plus", std::nullopt, std::nullopt, std::nullopt);
    std::string header = c.build_auth_header(bigmodel_default_base());
    ASSERT_TRUE(header.starts_with("Bearer "));
    std::string token = header.substr(7);
    // A token has three parts, hence exactly two dots: the second must exist and no third may
    // follow.
    auto d1 = token.find('.'), d2 = token.find('.', d1 + 1);
    ASSERT_NE(d2, std::string::npos);
    EXPECT_EQ(token.find('.', d2 + 1), std::string::npos);
    // Compared as text, so key order and the absence of spaces matter here, unlike the claims,
    // which are parsed.
    EXPECT_EQ(b64url_decode(token.substr(0, d1)), R"({"alg":"HS256","sign_type":"SIGN"})");
    auto claims = json::parse(b64url_decode(token.substr(d1 + 1, d2 - d1 - 1))).as_object();
    EXPECT_EQ(claims.at("api_key"), "myid");
    // The difference is checked rather than either value, which keeps the test independent of the
    // clock.
    EXPECT_EQ(claims.at("exp").as_int64() - claims.at("timestamp").as_int64(), 300000);
    unsigned char mac[32];
    unsigned len = 0;
    // The signature covers the first two parts in their encoded form, including the dot between
    // them, not the decoded JSON.
    std::string signing = token.substr(0, d2);
    // The key is the half after the dot; 8 is the length of "mysecret".
    HMAC(EVP_sha256(), "mysecret", 8, reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
    std::string expected = b64url_decode(token.substr(d2 + 1));
    EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(mac), len));
    EXPECT_EQ(LlmClient::new_with_endpoint_mode("a.b.c", "glm-4", std::nullopt, std::nullopt, std::nullopt).build_auth_header("x"),
              "Bearer a.b.c");
    // A two-part key with a GLM model is still sent as it stands when the base belongs to another
    // host.
    EXPECT_EQ(LlmClient::new_with_endpoint_mode("id.secret", "GLM-4", std::nullopt, std::nullopt, std::nullopt)
                  .build_auth_header("https://api.example/v1"),
              "Bearer id.secret");
}

TEST(LlmPayloadAdjustments, ComflyKimiAndReasoning) {
    // One payload runs through all the steps below, so later calls also show what they overwrite
    // or leave alone.
    bj::object p;
    LlmClient::apply_comfly_extras(p, "premium", true);
    EXPECT_EQ(p.at("group"), "AZ-优质");
    // The group name is matched exactly: "Premium" falls back to "default" and replaces the group
    // set before.
    LlmClient::apply_comfly_extras(p, "Premium", true);
    EXPECT_EQ(p.at("group"), "default");
    auto kimi = LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, LlmApiStyle::kimi_code, std::nullopt);
    kimi.apply_kimi_code_payload_settings(p);
    // as_double and as_int64 throw on another number kind, so the stored types are checked along
    // with the values.
    EXPECT_EQ(p.at("temperature").as_double(), 1.0);
    EXPECT_EQ(p.at("max_tokens").as_int64(), 32768);
    auto chat = LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, std::nullopt, std::nullopt);
    // The effort is assigned directly, after construction. In chat mode apply_reasoning_effort
    // then adds nothing, whereas in responses mode it writes an object holding the effort.
    chat.reasoning_effort = LlmReasoningEffort::high;
    chat.apply_reasoning_effort(p);
    EXPECT_FALSE(p.contains("reasoning"));
    auto resp = LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, std::nullopt, LlmEndpointMode::responses);
    resp.reasoning_effort = LlmReasoningEffort::xhigh;
    resp.apply_reasoning_effort(p);
    EXPECT_EQ(json::write(p.at("reasoning")), R"({"effort":"xhigh"})");
}

TEST(LlmDebugLog, IsOptInAndOwnerOnly) {
    TempDir dir;
    setenv("VELMOR_STUDIO_DATA_DIR", dir.path().c_str(), 1);
    // "enabled" is not an accepted switch value, so no file may appear. The log call after the
    // next setenv shows that the variable is read again on later calls, trimmed and without regard
    // to case.
    setenv("VELMOR_ENABLE_LLM_DEBUG_LOG", "enabled", 1);
    LlmClient::append_chat_debug_log("toolbar_default_optimizer", "no");
    auto file = dir.path() / "logs" / "velmor-llm-debug.log";
    EXPECT_FALSE(std::filesystem::exists(file));
    setenv("VELMOR_ENABLE_LLM_DEBUG_LOG", " TRUE ", 1);
    LlmClient::append_chat_debug_log("toolbar_default_optimizer", "endpoint=x key Bearer sk-secretsecret");
    struct stat st {};
    // An assertion, because st holds nothing useful if stat fails. The mask below drops the file
    // type bits and leaves the permissions.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = server::utils::storage::read_text_file(file);
    EXPECT_NE(text.find("][toolbar_default_optimizer] endpoint=x"), std::string::npos);
    // The key is masked before the line reaches the disk.
    EXPECT_EQ(text.find("secretsecret"), std::string::npos);
}

TEST(LlmUsageAccumulator, SumsAndRatesQuality) {
    LlmUsageAccumulator acc;
    EXPECT_EQ(LlmUsageAccumulator{}.into_facts(), BillingUsageFacts{});
    bj::value a = bj::object{}, b = bj::object{}, c = bj::object{};
    // The total wins over the reported completion count: 20 minus 10 prompt tokens gives 10 output
    // tokens, not 5.
    attach_llm_usage_facts_to_message(a, llm_usage_facts_from_provider_usage(json::parse(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":20})")));
    // Cached tokens come on top of input_tokens, giving 100 + 30 + 20 = 150. With the 10 from the
    // first message that makes the 160 expected below.
    attach_llm_usage_facts_to_message(b, llm_usage_facts_from_provider_usage(json::parse(R"({"input_tokens":100,"cache_read_input_tokens":30,"cache_creation_input_tokens":20})")));
    BillingUsageFacts search;
    search.web_search_calls = 2;
    attach_llm_usage_facts_to_message(c, search);
    acc.record_message(a);
    acc.record_message(b);
    acc.record_message(c);
    auto f = std::move(acc).into_facts();
    EXPECT_EQ(f.input_tokens, 160u);
    EXPECT_EQ(f.output_tokens, 10u);
    EXPECT_EQ(f.web_search_calls, 2u);
    // Token counts came from a and b but not from c, which reports just its searches, so the sum
    // is rated partial.
    EXPECT_EQ(f.usage_quality, "partial_estimated");
    LlmUsageAccumulator none;
    // One record without any counts is enough to rate the result "estimated".
    none.record_facts({});
    EXPECT_EQ(std::move(none).into_facts().usage_quality, "estimated");
}

}  // namespace
}  // namespace velmor::testing::llm
