// Reply text and JSON extraction: model answers wrapped in fences and prose, replies of every
// provider shape and wrapping depth, streamed chunks, content parts and the object form.
#include "server/routes/llm/client.hpp"
#include "llm_test_support.hpp"

namespace velmor::testing::llm {
namespace {

using server::routes::llm::LlmClient;
namespace bj = boost::json;

// extract_json strips the fences and parses what remains. If that fails, it cuts the text down to
// the part ending at the last closing bracket and parses once more, logging both the failure and
// the number of bytes dropped at the end.
TEST(LlmExtractJson, ReadsFencedAndProseWrappedAnswers) {
    struct Case {
        const char* text;
        const char* value;           // compact, keys sorted
        std::size_t truncated_bytes;  // 0: no truncation warning
        bool recovered;               // the direct parse failed and the cut one succeeded
    };
    // The first three rows parse directly once the fences are gone, including doubled fences and
    // an upper-case tag. The last two need the cut: " hope this helps" is 16 bytes and " and more"
    // is 9. The prose in front of the bracket is dropped as well but not counted.
    for (const auto& c : std::initializer_list<Case>{
             {"```json\n{\"a\":1}\n```", R"({"a":1})", 0, false},
             {"  ```json```json\n[1]\n`````` ", "[1]", 0, false},
             {"```JSON\n{\"a\":1}\n```", R"({"a":1})", 0, false},
             {"Here you go: {\"a\":1} hope this helps", R"({"a":1})", 16, true},
             {"[1,2,3] and more", "[1,2,3]", 9, true},
         }) {
        SCOPED_TRACE(c.text);
        // Created anew for each row, so the counts below belong to a single call.
        LogCapture logs;
        bj::value v = LlmClient::extract_json(c.text);
        EXPECT_EQ(json::write(v), c.value);
        EXPECT_EQ(logs.count("extract_json: Direct JSON parse failed"), c.recovered ? 1u : 0u);
        // The searched text stops at the opening quote because the bracket after it differs
        // between objects and arrays.
        if (c.truncated_bytes)
            EXPECT_EQ(logs.count("extract_json: Truncated " + std::to_string(c.truncated_bytes) + " bytes after last '"), 1u);
        else
            EXPECT_EQ(logs.count("extract_json: Truncated"), 0u);
        // Only objects report their counts.
        EXPECT_EQ(logs.count("Recovered truncated JSON"), 0u);
    }
}

TEST(LlmExtractJson, RecoveryReportsCountsOfAStoryboardObject) {
    LogCapture logs;
    // " trailing" supplies the 9 bytes. "props" is a string rather than an array, so the summary
    // counts it as 0.
    auto v = LlmClient::extract_json(R"({"characters":[1,2],"scenes":[{}],"props":"none"} trailing)");
    EXPECT_EQ(v.as_object().at("characters").as_array().size(), 2u);
    EXPECT_EQ(logs.count("[Velmor] extract_json: Truncated 9 bytes after last '}'. Some data may be lost. Consider "
                         "increasing max_tokens."),
              1u);
    EXPECT_EQ(logs.count("[Velmor] extract_json: Recovered truncated JSON - characters: 2, scenes: 1, props: 0. "
                         "Results may be incomplete!"),
              1u);
}

TEST(LlmExtractJson, FailuresCarryTheirStatusCodeHintAndDetails) {
    // Without an opening bracket there is nothing to parse. This failure has a message but no
    // code, hint or details, which sets it apart from llm_json_parse_failed below.
    for (const char* text : {"", "   ", "```json\n```", "no json here"}) {
        auto e = error_of_fn([&] { LlmClient::extract_json(text); });
        EXPECT_EQ(e.status(), 502) << text;
        EXPECT_EQ(e.message(), "No JSON found in response") << text;
        EXPECT_FALSE(e.code) << text;
        EXPECT_FALSE(e.hint) << text;
        EXPECT_FALSE(e.details) << text;
    }
    // Only the one cut at the last "}" is tried, and here that "}" is the stray one.
    EXPECT_EQ(error_of_fn([] { LlmClient::extract_json(R"({"a":1}})"); }).code, "llm_json_parse_failed");
    // Declared after the failures above, so the counts of one below cover just the cut-off reply.
    LogCapture logs;
    // The last "}" closes {"a":1}, so cutting there leaves {"shots":[{"a":1} with the array and
    // outer object still open. The second parse fails too and the error is raised.
    std::string cut_off = R"(```json
{"shots":[{"a":1},{"b":)";
    auto e = error_of_fn([&] { LlmClient::extract_json(cut_off); });
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.message(), "JSON parse failed");
    EXPECT_EQ(e.code, "llm_json_parse_failed");
    EXPECT_EQ(e.hint, "上游 LLM 返回的 JSON 无法解析，请检查模型输出格式或稍后重试。");
    // An assertion, since details is dereferenced below.
    ASSERT_TRUE(e.details);
    // The content length is that of the cleaned text: the fence line is gone.
    std::string content_len = "content_len=" + std::to_string(std::string(R"({"shots":[{"a":1},{"b":)").size());
    EXPECT_TRUE(e.details->starts_with(content_len + " direct_error=")) << *e.details;
    // The length is 23 here. The parser's own wording is not pinned; it is enough that some text
    // follows "direct_error=".
    EXPECT_GT(e.details->size(), (content_len + " direct_error=").size());
    EXPECT_EQ(logs.count("[Velmor] extract_json: JSON parse failed direct_error="), 1u);
    EXPECT_EQ(logs.count(content_len + " snippet={\"shots\":[{\"a\":1},{\"b\":"), 1u);
}

TEST(LlmExtractJson, FailureLogCutsTheSnippetAndHidesKeys) {
    LogCapture logs;
    // The string and the object are left open, so parsing has to fail; the opening bracket alone
    // is enough to get past "No JSON found". The key sits near the start, inside the part the
    // snippet keeps, while the 800 filler characters push the text over the limit.
    std::string text = "{\"key\":\"Bearer sk-abcdefghijklmnopqrstuvwx\",\"pad\":\"" + std::string(800, 'x');
    EXPECT_EQ(error_of_fn([&] { LlmClient::extract_json(text); }).code, "llm_json_parse_failed");
    std::string line;
    for (const auto& l : logs.lines())
        if (l.find("JSON parse failed direct_error=") != std::string::npos) line = l;
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find("abcdefghijklmnopqrstuvwx"), std::string::npos) << line;
    EXPECT_NE(line.find("...[truncated]"), std::string::npos);
    // A run of 600 filler characters would mean the snippet had hardly been cut.
    EXPECT_EQ(line.find(std::string(600, 'x')), std::string::npos);
}

// Wraps a value in the given number of "data" objects: nested(2, x) is {"data":{"data":x}}, and
// zero levels return x itself.
bj::value nested(int levels, bj::value inner) {
    for (int i = 0; i < levels; ++i) inner = bj::object{{"data", std::move(inner)}};
    return inner;
}

// The lookup tries the known reply shapes in order and then goes into wrapper objects. A reply
// without text yields an empty string, not an error.
TEST(LlmReplyText, FindsTextInEveryReplyShape) {
    struct Case {
        const char* reply;
        bool gemini;
        const char* text;
    };
    // Blank content counts as missing and gives way to the reasoning text, yet " hi " keeps its
    // blanks. output_text is preferred to content unless it is blank. Gemini candidates are found
    // even with the flag off, and an array is searched until an element yields text, so {"x":1} is
    // passed over. Thought parts are included here, unlike in streamed chunks.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"choices":[{"message":{"content":"hi"}}]})", false, "hi"},
             {R"({"choices":[{"message":{"content":" hi "}}]})", false, " hi "},
             {R"({"choices":[{"message":{"content":"  ","reasoning_content":"think"}}]})", false, "think"},
             {R"({"choices":[{"message":{"content":null,"reasoning":"r"}}]})", false, "r"},
             {R"({"choices":[{"delta":{"content":"d"}}]})", false, "d"},
             {R"({"choices":[{"text":"legacy"}]})", false, "legacy"},
             {R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})", false, "ab"},
             {R"({"choices":[]})", false, ""},
             {R"({"candidates":[{"content":{"parts":[{"text":"g"}]}}]})", false, "g"},
             {R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true},{"text":"b"}]}}]})", true, "ab"},
             {R"({"candidates":[]})", true, ""},
             {R"({"output":[{"type":"message","content":[{"type":"output_text","text":"r"}]}]})", false, "r"},
             {R"({"output_text":"o","content":"c"})", false, "o"},
             {R"({"output_text":" ","content":"c"})", false, "c"},
             {R"({"message":{"content":"m"}})", false, "m"},
             {R"({"response":{"output_text":"ro"}})", false, "ro"},
             {R"({"response":{"reasoning":"rr"}})", false, "rr"},
             {R"([{"x":1},{"choices":[{"message":{"content":"second"}}]}])", false, "second"},
             {R"({"result":{"candidates":[{"content":{"parts":[{"text":"wrapped gemini"}]}}]}})", false, "wrapped gemini"},
             {R"({"payload":{"body":{"text":"deep"}}})", false, "deep"},
             {R"({"error":{"message":"x"}})", false, ""},
             {R"("just a string")", false, ""},
         }) {
        EXPECT_EQ(LlmClient::extract_text_response_with_depth(json::parse(c.reply), c.gemini, 4), c.text) << c.reply;
    }
}

// The last argument is the number of wrappers that may still be opened. Four levels are found with
// a budget of 4 and five are not. A budget of 0 still reads the reply itself, as the last check
// shows, but opens nothing.
TEST(LlmReplyText, SearchesFourWrapperLevelsDeep) {
    auto reply = json::parse(R"({"choices":[{"message":{"content":"hi"}}]})");
    // Different wrapper names may be mixed on the way down.
    EXPECT_EQ(LlmClient::extract_text_response_with_depth(
                  json::parse(R"({"data":{"result":{"choices":[{"message":{"content":"hi"}}]}}})"), false, 4),
              "hi");
    EXPECT_EQ(LlmClient::extract_text_response_with_depth(nested(2, reply), false, 4), "hi");
    EXPECT_EQ(LlmClient::extract_text_response_with_depth(nested(4, reply), false, 4), "hi");
    EXPECT_EQ(LlmClient::extract_text_response_with_depth(nested(5, reply), false, 4), "");
    EXPECT_EQ(LlmClient::extract_text_response_with_depth(nested(1, reply), false, 0), "");
    EXPECT_EQ(LlmClient::extract_text_response_with_depth(reply, false, 0), "hi");
}

TEST(LlmReplyText, GathersContentParts) {
    // The two functions treat the same value differently: append_text_content joins the text of
    // several fields, while extract_openai_message_text settles for the first usable one.
    struct Case {
        const char* value;
        const char* gathered;  // append_text_content
        const char* message;   // extract_openai_message_text
    };
    // {"text":"a","content":"b"} gives "ab" when gathered but "a" as a message. A text that is not
    // a string is skipped in favour of content, so {"text":5,"content":"c"} gives "c" both ways.
    // Fields are joined in a fixed order, as "p1p2vdr" shows, and numbers, booleans and null add
    // nothing.
    for (const auto& c : std::initializer_list<Case>{
             {R"("s")", "s", "s"},
             {R"({"text":"a","content":"b"})", "ab", "a"},
             {R"({"text":5,"content":"c"})", "c", "c"},
             {R"(["x",{"text":"y"},{"content":"z"},{"text":1,"content":"w"},5,null])", "xyzw", "xyzw"},
             {R"([{"type":"image_url","image_url":{"url":"https://x/y.png"}},{"type":"text","text":"t"}])", "t", "t"},
             {R"({"parts":[{"text":"p1"},{"text":"p2"}],"value":"v","delta":"d","reasoning":"r"})", "p1p2vdr", ""},
             {R"({"output":[{"content":[{"text":"o"}]}],"output_text":"ot"})", "oto", ""},
             {"null", "", ""},
             {"true", "", ""},
             {"42", "", ""},
         }) {
        // The prefix proves that text is appended and that what the caller had already gathered
        // survives.
        std::string out = "pre:";
        LlmClient::append_text_content(out, json::parse(c.value));
        EXPECT_EQ(out, std::string("pre:") + c.gathered) << c.value;
        EXPECT_EQ(LlmClient::extract_openai_message_text(json::parse(c.value)), c.message) << c.value;
    }
}

// Chunks are joined by the caller, so a chunk that repeats earlier text must yield nothing or the
// reply would appear twice.
TEST(LlmReplyText, ReadsStreamedChunks) {
    struct Case {
        const char* chunk;
        bool gemini;
        const char* text;
    };
    // The event type is looked at first: response.completed and content.done carry text but give
    // "", whereas the type "message" falls through to choices. Thought parts are left out, so a,
    // b, c becomes "bc". When a delta is present, the message beside it is ignored even if the
    // delta has no text; without a delta the message is read.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"type":"response.output_text.delta","delta":"x"})", false, "x"},
             {R"({"type":"response.output_text.delta","delta":7})", false, ""},
             {R"({"type":"response.completed","response":{"output_text":"all"}})", false, ""},
             {R"({"type":"content.done","text":"t"})", false, ""},
             {R"({"type":"message","choices":[{"delta":{"content":"c"}}]})", false, "c"},
             {R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true},{"text":"b"},{"inlineData":{}},{"text":"c"}]}}]})", false, "bc"},
             {R"({"candidates":[{"content":{}}]})", false, ""},
             {R"({"usageMetadata":{}})", true, ""},
             {R"({"choices":[{"delta":{"content":[{"text":"p"},{"text":"q"}]}}]})", false, "pq"},
             {R"({"choices":[{"delta":{"role":"assistant"},"message":{"content":"ignored"}}]})", false, ""},
             {R"({"choices":[{"message":{"content":"whole"}}]})", false, "whole"},
             {R"({"data":{"output_text":"wrapped"}})", false, "wrapped"},
         }) {
        EXPECT_EQ(LlmClient::extract_stream_chunk_text(json::parse(c.chunk), c.gemini), c.text) << c.chunk;
    }
}

// The result is an object whatever comes in: objects pass through, null becomes an empty object,
// and other values are stored under "value".
TEST(LlmReplyText, EnsuresAnObject) {
    EXPECT_EQ(json::write(LlmClient::ensure_json_object(json::parse(R"({"a":1})"))), R"({"a":1})");
    EXPECT_EQ(json::write(LlmClient::ensure_json_object(nullptr)), "{}");
    EXPECT_EQ(json::write(LlmClient::ensure_json_object("s")), R"({"value":"s"})");
    EXPECT_EQ(json::write(LlmClient::ensure_json_object(json::parse("[1]"))), R"({"value":[1]})");
}

}  // namespace
}  // namespace velmor::testing::llm
