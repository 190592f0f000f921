// Web search records, URL normalisation, citations and Gemini grounding.
#include <gtest/gtest.h>

#include "server/routes/llm/stream/usage_facts.hpp"
#include "server/routes/llm/stream/web_search.hpp"
#include "llm_stream_support.hpp"

namespace velmor::testing {
namespace {

namespace ws = server::routes::llm::web_search;
namespace llm = server::routes::llm;

// Checks pure functions on literal input, with no network or coroutine involved: JSON text is
// parsed, handed to the function and the result compared with a value or with its serialised form.
// The search half covers URL clean-up, citation merging, Gemini grounding and the record stored on
// a message; the usage half covers token counts read from provider replies and stored in the same
// manner. Both stored records are also read back, so writer and reader have to agree.
TEST(WebSearch, ParsesTransportsAndNormalizesUrls) {
    EXPECT_EQ(ws::parse_transport("  openai_responses "), ws::AgentWebSearchTransport::OpenaiResponses);
    EXPECT_EQ(ws::parse_transport("google_native"), ws::AgentWebSearchTransport::GoogleNative);
    // Surrounding blanks are trimmed, but the name itself is case-sensitive.
    EXPECT_FALSE(ws::parse_transport("GOOGLE_NATIVE"));

    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // Only absolute http and https URLs pass. In the fourth row the blanks, default port 80 and
    // fragment go, scheme and host become lower case, and the query stays; a non-default port such
    // as 8443 is kept.
    for (const auto& c : std::vector<Case>{
             {"ftp://x.example/a", std::nullopt},
             {"example.com/a", std::nullopt},
             {"", std::nullopt},
             {" HTTP://Example.COM:80/a?q=1#frag ", "http://example.com/a?q=1"},
             {"https://example.com", "https://example.com/"},
             {"https://example.com:8443/x", "https://example.com:8443/x"},
         }) {
        EXPECT_EQ(ws::normalized_web_url(c.in), c.out) << c.in;
    }
}

TEST(WebSearch, DedupesCitationsByUrlAndSpan) {
    // The key is the normalised URL plus the span, and the first entry wins. Row two loses its
    // fragment and falls on row one, so "other" is dropped; row three has a new span; row four has
    // none and its blank title becomes absent; the mailto entry is no web URL. Five entries leave
    // three.
    auto out = ws::dedupe_citations({
        {"https://a.example/x", " T ", 1, 5},
        {"https://a.example/x#frag", "other", 1, 5},
        {"https://a.example/x", std::nullopt, 6, 9},
        {"https://a.example/x", "  ", std::nullopt, std::nullopt},
        {"mailto:someone", std::nullopt, std::nullopt, std::nullopt},
    });
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (ws::AgentCitation{"https://a.example/x", "T", 1, 5}));
    EXPECT_EQ(out[1].start_index, 6u);
    EXPECT_EQ(out[2], (ws::AgentCitation{"https://a.example/x", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(WebSearch, ReadsGeminiGrounding) {
    // "é" before the segment: UTF-16 indices differ from byte offsets.
    auto candidate = J(R"({
        "content":{"parts":[{"text":"Café 😀 says hi. "},{"text":"Rain today. Rain today."}]},
        "groundingMetadata":{
          "webSearchQueries":["  ","weather"],
          "groundingChunks":[
            {"web":{"uri":"https://w.example/a#x","title":" Weather "}},
            {"web":{"uri":"https://w.example/a"}},
            {"retrievedContext":{}},
            {"web":{"uri":"ftp://no"}}],
          "groundingSupports":[
            {"segment":{"text":"says hi.","startIndex":0,"endIndex":3},"groundingChunkIndices":[0,2,3,9]},
            {"segment":{"text":"Rain today.","startIndex":1,"endIndex":4},"groundingChunkIndices":[1]},
            {"segment":{"endIndex":4},"groundingChunkIndices":[0]}]}})");
    // Chunks 0 and 1 normalise to one URL and merge under the first title, trimmed; chunk 2 has no
    // web entry and chunk 3 is not http.
    auto sources = ws::google_grounding_sources(candidate);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0], (ws::AgentSearchSource{"https://w.example/a", "Weather"}));

    auto citations = ws::google_grounding_citations(candidate);
    // Of the first support's indices 0, 2, 3 and 9, only 0 leads to a usable source; 9 lies past
    // the four chunks. Its segment text occurs once, so the span comes from finding it: start 8
    // plus 8 characters gives 16, whatever offsets the provider sent.
    ASSERT_EQ(citations.size(), 2u);
    // "Café 😀 " is 8 UTF-16 units (the emoji counts 2).
    EXPECT_EQ(citations[0], (ws::AgentCitation{"https://w.example/a", "Weather", 8, 16}));
    // The twice-found segment: the given offsets sit after a non-ASCII byte, so no span;
    // the third support has no startIndex, so no span either (and collapses into this one).
    EXPECT_EQ(citations[1], (ws::AgentCitation{"https://w.example/a", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(ws::google_candidate_used_search(candidate));

    // "ab" occurs twice, at 0 and 3, so the text alone is ambiguous. All characters before it are
    // ASCII, where byte offsets equal UTF-16 indices, so the given 3 to 5 can settle it.
    auto ascii = J(R"({"content":{"parts":[{"text":"ab ab"}]},"groundingMetadata":{
        "groundingChunks":[{"web":{"uri":"http://x.example/"}}],
        "groundingSupports":[{"segment":{"text":"ab","startIndex":3,"endIndex":5},"groundingChunkIndices":[0]}]}})");
    auto c2 = ws::google_grounding_citations(ascii);
    ASSERT_EQ(c2.size(), 1u);
    EXPECT_EQ(c2[0].start_index, 3u);
    EXPECT_EQ(c2[0].end_index, 5u);

    // A blank query is no sign of a search, while a single web chunk is enough without any query.
    EXPECT_FALSE(ws::google_candidate_used_search(J(R"({"groundingMetadata":{"webSearchQueries":[" "]}})")));
    EXPECT_TRUE(ws::google_candidate_used_search(J(R"({"groundingMetadata":{"groundingChunks":[{"web":{"uri":"http://a.example"}}]}})")));
}

TEST(WebSearch, NumbersGoogleSearchInvocations) {
    auto parts = J(R"([
        {"toolCall":{"toolType":"GOOGLE_SEARCH_WEB","args":{"query":" q1 ","queries":["q1"," q2 ",""]}}},
        {"text":"x"},
        {"toolCall":{"toolType":"google_search","id":" own "}},
        {"toolCall":{"toolType":"CODE_EXECUTION"}},
        {"toolCall":{"toolType":"Google_Search"}}])");
    // Tool types match without regard to case, and CODE_EXECUTION is skipped.
    auto calls = ws::google_search_invocations(&parts);
    ASSERT_EQ(calls.size(), 3u);
    // The single query and the list are joined, trimmed, stripped of blanks and deduplicated: " q1
    // ", "q1", " q2 " and "" leave q1 and q2.
    EXPECT_EQ(calls[0], (std::pair<std::string, std::vector<std::string>>{"google_search_1", {"q1", "q2"}}));
    EXPECT_EQ(calls[1].first, "own");
    // The number counts search calls, including one that brings its own id. The last part is
    // therefore 3, although it is the fifth part and only the second generated name.
    EXPECT_EQ(calls[2].first, "google_search_3");
    EXPECT_TRUE(calls[2].second.empty());
}

TEST(WebSearch, StoresAndReadsMetadataOnMessages) {
    ws::AgentWebSearchMetadata m;
    m.events.push_back({"c1", ws::AgentWebSearchState::Completed, "openai", ws::AgentWebSearchAction::Search, {"q"},
                        {{"https://a.example/", std::nullopt}}, std::nullopt});
    m.call_count = 1;
    m.query_count = 1;
    bj::value message = bj::object{{"role", "assistant"}};
    ws::attach_web_search_metadata(message, m);
    // Absent optionals, such as the source title, are left out instead of being written as null.
    EXPECT_EQ(json::write_in_order(message.at("_agent_web_search")),
              R"({"events":[{"call_id":"c1","state":"completed","provider":"openai","action":"search","queries":["q"],"sources":[{"url":"https://a.example/"}]}],"call_count":1,"query_count":1})");
    EXPECT_EQ(ws::web_search_metadata_from_message(message), m);

    ws::attach_web_search_metadata(message, {});  // empty metadata keeps the old value
    EXPECT_EQ(ws::web_search_metadata_from_message(message), m);
    // A message that is not an object has no place for the key, so it must stay as it was.
    bj::value text = "not an object";
    ws::attach_web_search_metadata(text, m);
    EXPECT_TRUE(text.is_string());

    // One event without a call_id, or below with an unknown state, yields empty metadata rather
    // than an exception or a partly filled event.
    auto broken = J(R"({"_agent_web_search":{"events":[{"state":"started","provider":"openai","action":"search"}]}})");
    EXPECT_TRUE(ws::web_search_metadata_from_message(broken).empty());
    auto bad_state = J(R"({"_agent_web_search":{"events":[{"call_id":"c","state":"paused","provider":"openai","action":"search"}]}})");
    EXPECT_TRUE(ws::web_search_metadata_from_message(bad_state).empty());
}

TEST(WebSearch, RecognisesUnsupportedSearchErrors) {
    EXPECT_TRUE(llm::is_openai_web_search_compat_error_text("Tool type WEB_SEARCH is UNSUPPORTED here"));
    EXPECT_TRUE(llm::is_openai_web_search_compat_error_text("hosted tool not supported"));
    // "unknown" alone must not match: a rate limit has nothing to do with the search tool.
    EXPECT_FALSE(llm::is_openai_web_search_compat_error_text("rate limit exceeded, unknown reason"));
    EXPECT_TRUE(llm::is_google_search_compat_error(400, "Tool combination is not allowed"));
    EXPECT_TRUE(llm::is_google_search_compat_error(501, "googleSearch unsupported"));
    // The wording would fit, but the status decides as well: 400 and 501 are accepted, 500 is not.
    EXPECT_FALSE(llm::is_google_search_compat_error(500, "google_search unsupported"));
    auto e = llm::agent_web_search_unsupported("nope");
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.code, "agent_web_search_unsupported");
    // The text passed in does not replace this fixed user-facing message.
    EXPECT_EQ(e.user_message, "当前模型线路不支持所选的 Agent 联网搜索方式。");
    EXPECT_FALSE(e.hint);
}

TEST(UsageFacts, ReadsProviderUsage) {
    struct Case {
        const char* reply;
        std::optional<std::uint64_t> input, output;
    };
    // A total above input plus output raises the output: 20 - 10 = 10, while a total of 12 leaves
    // 5 alone. Cache tokens add to the input, 100 + 30 + 20 = 150, and thoughts to the output, 3 +
    // 4 = 7. An unusable value falls through to the next key: "-1" is refused, then 4.9 is cut to
    // 4. A null usage still hides usageMetadata.
    for (const auto& c : std::vector<Case>{
             {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":20}})", 10, 10},
             {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":12}})", 10, 5},
             {R"({"usage":{"total_tokens":12}})", std::nullopt, std::nullopt},
             {R"({"usage":{"input_tokens":100,"cache_read_input_tokens":30,"cache_creation_input_tokens":20}})", 150, std::nullopt},
             {R"({"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3,"thoughtsTokenCount":4,"totalTokenCount":14}})", 7, 7},
             {R"({"usage":{"input_tokens":" 42 ","output_tokens":"+4"}})", 42, 4},
             {R"({"usage":{"input_tokens":"-1","prompt_tokens":4.9,"output_tokens":-3,"completion_tokens":"4.2"}})", 4, std::nullopt},
             {R"({"usage":null,"usageMetadata":{"promptTokenCount":7}})", std::nullopt, std::nullopt},
             {R"({"response":{"usage":{"input_tokens":1,"output_tokens":2}}})", 1, 2},
         }) {
        auto facts = llm::llm_usage_facts_from_provider_payload(J(c.reply));
        EXPECT_EQ(facts.input_tokens, c.input) << c.reply;
        EXPECT_EQ(facts.output_tokens, c.output) << c.reply;
        // A quality mark is present exactly when at least one count was read.
        EXPECT_EQ(facts.usage_quality.has_value(), c.input || c.output) << c.reply;
    }
}

TEST(UsageFacts, AttachesOnlyFactsWithCounts) {
    bj::value message = bj::object{};
    // A quality mark without a count is not worth storing, so the message must gain no key.
    llm::BillingUsageFacts quality_only;
    quality_only.usage_quality = "actual";
    llm::attach_llm_usage_facts_to_message(message, quality_only);
    EXPECT_FALSE(message.get_object().contains("_usage_facts"));

    llm::BillingUsageFacts facts;
    facts.input_tokens = 3;
    facts.usage_quality = "actual";
    llm::attach_llm_usage_facts_to_message(message, facts);
    // Unlike the search record, unset fields are written as null, so the key set and its order are
    // fixed.
    EXPECT_EQ(json::write_in_order(message.at("_usage_facts")),
              R"({"resolution_label":null,"width":null,"height":null,"duration_seconds":null,"fps":null,"output_count":null,"audio_count":null,"input_tokens":3,"output_tokens":null,"input_chars":null,"output_chars":null,"web_search_calls":null,"web_search_queries":null,"has_reference_video":null,"model_tier":null,"usage_quality":"actual"})");
    EXPECT_EQ(llm::llm_usage_facts_from_message(message), facts);
}

}  // namespace
}  // namespace velmor::testing
