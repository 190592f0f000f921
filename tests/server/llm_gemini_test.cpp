// Native Gemini: the plain and tool request bodies made from chat-completion payloads, the reply
// turned back into an assistant message with tool calls and a search record, and the tool call
// as the Gemini API receives it (URL, headers, body), streamed or whole, with Google Search.
#include "server/routes/llm/client.hpp"
#include "llm_test_support.hpp"

namespace velmor::testing::llm {
namespace {

using namespace server::routes::llm;
namespace bj = boost::json;
using web_search::AgentWebSearchTransport;

// Serializing with sorted keys lets the table compare bodies as plain strings, whatever order the
// converter adds members in.
std::string plain(const char* payload) { return json::write(LlmClient::convert_to_google_payload(json::parse(payload))); }

// In the plain conversion the last non-empty system message wins: "a" then "b" gives "b", while
// "a" then an empty one keeps "a". The tool conversion tested next joins them instead, and it also
// spells the key systemInstruction rather than system_instruction.
TEST(GeminiPayload, PlainConversion) {
    struct Case {
        const char* payload;
        const char* body;
    };
    // Both contents and generationConfig are present even for an empty payload or messages of the
    // wrong type. The assistant becomes model and a missing, numeric or tool role becomes user.
    // Empty or absent contents are dropped, but neighbouring turns of one role are not merged.
    // From the settings, max_tokens turns into maxOutputTokens and a null temperature is passed
    // on, while top_p, stream and model are left out.
    for (const auto& c : std::initializer_list<Case>{
             {R"({})", R"({"contents":[],"generationConfig":{}})"},
             {R"({"messages":"x","model":"m","top_p":1,"stream":true})", R"({"contents":[],"generationConfig":{}})"},
             {R"({"messages":[{"role":"system","content":"a"},{"role":"system","content":"b"},{"role":"user","content":"u"}]})",
              R"({"contents":[{"parts":[{"text":"u"}],"role":"user"}],"generationConfig":{},"system_instruction":{"parts":[{"text":"b"}]}})"},
             {R"({"messages":[{"role":"system","content":"a"},{"role":"system","content":""}]})",
              R"({"contents":[],"generationConfig":{},"system_instruction":{"parts":[{"text":"a"}]}})"},
             {R"({"messages":[{"role":"user","content":""},{"content":"no role"},{"role":5,"content":"odd"},{"role":"assistant","content":"a"},{"role":"tool","content":"t"},{"role":"user"}]})",
              R"({"contents":[{"parts":[{"text":"no role"}],"role":"user"},{"parts":[{"text":"odd"}],"role":"user"},{"parts":[{"text":"a"}],"role":"model"},{"parts":[{"text":"t"}],"role":"user"}],"generationConfig":{}})"},
             {R"({"messages":[{"role":"user","content":"x"},{"role":"user","content":"y"}],"temperature":null,"max_tokens":99})",
              R"({"contents":[{"parts":[{"text":"x"}],"role":"user"},{"parts":[{"text":"y"}],"role":"user"}],"generationConfig":{"maxOutputTokens":99,"temperature":null}})"},
         }) {
        EXPECT_EQ(plain(c.payload), c.body) << c.payload;
    }
}

// Here a turn can hold text, function calls or function results. The rows check the mapping of
// each kind, how damaged arguments are wrapped so the API still gets an object, and how a tool
// result finds the name of its function.
TEST(GeminiPayload, ToolConversionOfTurns) {
    struct Case {
        // This column holds just the messages array; the loop builds the rest of the payload
        // around it. Line breaks inside the raw strings are ordinary JSON whitespace.
        const char* messages;
        const char* contents;
        // Rows without system text leave this at nullptr, which makes the loop demand that
        // systemInstruction is absent.
        const char* system = nullptr;  // systemInstruction text
    };
    // Arguments end up as an object: a JSON object is used as it is, "{bad" becomes
    // {"raw":"{bad"}, [1,2] becomes {"value":[1,2]}, and blank or missing ones become {}. The
    // signature is trimmed and may sit on the call or inside its function. In c6 the numeric
    // thoughtSignature yields no signature and also keeps the snake_case one from being used.
    // Blank system texts are skipped, while kept ones are joined untrimmed.
    for (const auto& c : std::initializer_list<Case>{
             {R"([{"role":"system","content":" a "},{"role":"system","content":"  "},{"role":"system","content":[{"type":"text","text":"b"}]}])",
              "[]", " a \n\nb"},
             {R"([{"role":"user","content":""},{"role":"assistant","content":"  "}])", "[]"},
             {R"([{"role":"assistant","content":"calling","tool_calls":[
                  {"id":" c1 ","function":{"name":" f ","arguments":" {\"x\":1} "},"thoughtSignature":" sig ","thought":true},
                  {"id":"c2","function":{"name":"g","arguments":"{bad","thought_signature":"inner"}},
                  {"function":{"name":"h","arguments":"[1,2]","thought":false}},
                  {"id":"c4","function":{"name":"i","arguments":"   "}},
                  {"id":"c5","function":{"name":"j"}},
                  {"id":"c6","function":{"name":"k","arguments":{"o":1}},"thoughtSignature":5,"thought_signature":"ignored"},
                  {"id":"c7","function":{"name":"  ","arguments":"{}"}}]}])",
              R"([{"parts":[{"text":"calling"},)"
              R"({"functionCall":{"args":{"x":1},"id":"c1","name":"f"},"thought":true,"thoughtSignature":"sig"},)"
              R"({"functionCall":{"args":{"raw":"{bad"},"id":"c2","name":"g"},"thoughtSignature":"inner"},)"
              R"({"functionCall":{"args":{"value":[1,2]},"name":"h"},"thought":false},)"
              R"({"functionCall":{"args":{},"id":"c4","name":"i"}},)"
              R"({"functionCall":{"args":{},"id":"c5","name":"j"}},)"
              R"({"functionCall":{"args":{"o":1},"id":"c6","name":"k"}}],"role":"model"}])"},
             // The blank-named call is left out but its id still names the tool result.
             {R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"first"}},{"id":"b","function":{"name":" "}}]},
                 {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"later"}},{"id":"a","function":{"name":""}}]},
                 {"role":"tool","tool_call_id":" a ","name":"other","content":"{\"ok\":true}"},
                 {"role":"tool","tool_call_id":"b","content":"plain text"},
                 {"role":"tool","content":""},
                 {"role":"tool","tool_call_id":"zz","name":" named ","content":{"r":1}},
                 {"role":"tool","tool_call_id":"q","content":"[1]"}])",
              R"([{"parts":[{"functionCall":{"args":{},"id":"a","name":"first"}}],"role":"model"},)"
              R"({"parts":[{"functionCall":{"args":{},"id":"b","name":"later"}}],"role":"model"},)"
              R"({"parts":[{"functionResponse":{"id":"a","name":"first","response":{"ok":true}}}],"role":"user"},)"
              R"({"parts":[{"functionResponse":{"id":"b","name":"later","response":{"raw":"plain text"}}}],"role":"user"},)"
              R"({"parts":[{"functionResponse":{"name":"tool","response":{}}}],"role":"user"},)"
              R"({"parts":[{"functionResponse":{"id":"zz","name":"named","response":{"r":1}}}],"role":"user"},)"
              R"({"parts":[{"functionResponse":{"id":"q","name":"tool","response":{"value":[1]}}}],"role":"user"}])"},
             // A kept native turn is replayed as it came (signatures included); one with no parts is not.
             {R"([{"role":"assistant","content":"x","_google_native_content":{"parts":[{"functionCall":{"name":"f","args":{}},"thoughtSignature":"S"}],"role":"assistant"}},
                 {"role":"assistant","content":"y","_google_native_content":{"parts":[]}}])",
              R"([{"parts":[{"functionCall":{"args":{},"name":"f"},"thoughtSignature":"S"}],"role":"model"},{"parts":[{"text":"y"}],"role":"model"}])"},
         }) {
        // Every row gets the same temperature, model and tool_choice, so the checks after the
        // contents hold for the whole table without repeating them in each row.
        std::string payload = std::string(R"({"messages":)") + c.messages + R"(,"temperature":0.5,"model":"m","tool_choice":"auto"})";
        // The second argument says whether Google Search is wanted; false keeps the search tool
        // and its configuration out of these bodies.
        auto body = LlmClient::convert_to_google_tool_payload(json::parse(payload), false);
        // For tool results, the name found through the call id beats the result's own: id "a"
        // gives "first", not "other". An id with no matching call falls back to the trimmed name,
        // as "zz" does with "named", and then to the literal "tool", as "q" does. Blank names
        // never replace a found one, so "b" resolves to "later". Result contents are wrapped by
        // the same raw and value rules as arguments, and a result without an id sends none.
        EXPECT_EQ(json::write(body.at("contents")), c.contents) << c.messages;
        EXPECT_EQ(json::write(body.at("generationConfig")), R"({"temperature":0.5})");
        // All system texts are joined into one part, so the expected value is built from a single
        // string, even for a row with several system messages.
        if (c.system)
            EXPECT_EQ(json::write(body.at("systemInstruction")), json::write(bj::object{{"parts", bj::array{bj::object{{"text", c.system}}}}}));
        else
            EXPECT_FALSE(body.contains("systemInstruction")) << c.messages;
        // The snake_case system key belongs to the plain conversion and must not appear here. A
        // tool_choice without any tools leaves no trace in the body either.
        for (auto k : {"system_instruction", "tool_choice", "model", "tools", "toolConfig"}) EXPECT_FALSE(body.contains(k)) << k;
    }
}

// The first half checks how declarations are rewritten and how the calling mode depends on Google
// Search; the table after it covers requests that end up with no usable function.
TEST(GeminiPayload, ToolDeclarationsAndGoogleSearch) {
    // An enum survives just when all its values are strings. [1,2] is removed, and the mixed
    // ["x",3] goes as a whole instead of being filtered down to "x", while the empty list stays.
    // The nested "deep" schema shows that the rule reaches through items and properties. The type
    // "other" is no obstacle to a declaration, but a missing or blank function name is, so two of
    // the four entries remain.
    const char* tools = R"({"messages":[],"tools":[
        {"type":"function","function":{"name":" f ","description":"  d  ","parameters":{"type":"object","properties":{
            "n":{"type":"integer","enum":[1,2]},"s":{"type":"string","enum":["a","b"]},
            "deep":{"type":"array","items":{"type":"object","properties":{"m":{"enum":["x",3]},"e":{"enum":[]}}}}}}}},
        {"type":"other","function":{"name":"bare","description":7}},
        {"type":"function"},
        {"type":"function","function":{"name":"  "}}]})";
    // All functions share one functionDeclarations entry. Name and description are trimmed, the
    // numeric description is dropped, and a function without parameters gets an empty object
    // schema.
    std::string decls =
        R"({"functionDeclarations":[{"description":"d","name":"f","parametersJsonSchema":{"properties":{)"
        R"("deep":{"items":{"properties":{"e":{"enum":[]},"m":{}},"type":"object"},"type":"array"},)"
        R"("n":{"type":"integer"},"s":{"enum":["a","b"],"type":"string"}},"type":"object"}},)"
        R"({"name":"bare","parametersJsonSchema":{"properties":{},"type":"object"}}]})";
    auto without = LlmClient::convert_to_google_tool_payload(json::parse(tools), false);
    EXPECT_EQ(json::write(without.at("tools")), "[" + decls + "]");
    // Without search the mode is AUTO even though the payload has no tool_choice.
    EXPECT_EQ(json::write(without.at("toolConfig")), R"({"functionCallingConfig":{"mode":"AUTO"}})");
    // Search changes three things at once: a second entry in tools, the mode VALIDATED in place of
    // AUTO, and the flag for server-side invocations. The declarations themselves stay the same.
    auto with = LlmClient::convert_to_google_tool_payload(json::parse(tools), true);
    EXPECT_EQ(json::write(with.at("tools")), "[" + decls + R"(,{"googleSearch":{}}])");
    EXPECT_EQ(json::write(with.at("toolConfig")),
              R"({"functionCallingConfig":{"mode":"VALIDATED"},"includeServerSideToolInvocations":true})");

    // This table asks when tools and toolConfig exist at all; the function calling mode must be
    // missing whenever no function is declared.
    struct Case {
        const char* payload;
        bool search;
        const char* tools;  // nullptr: no member
        const char* config;
    };
    // Missing, null and empty tools are equal: with search they leave the search tool alone in the
    // list. A list whose sole entry has a blank name counts as empty too, so without search
    // neither member is written and no empty declaration list is sent.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"messages":[]})", true, R"([{"googleSearch":{}}])", R"({"includeServerSideToolInvocations":true})"},
             {R"({"messages":[],"tools":null})", true, R"([{"googleSearch":{}}])", R"({"includeServerSideToolInvocations":true})"},
             {R"({"messages":[],"tools":[]})", true, R"([{"googleSearch":{}}])", R"({"includeServerSideToolInvocations":true})"},
             {R"({"messages":[],"tools":[{"function":{"name":" "}}]})", false, nullptr, nullptr},
             {R"({"messages":[]})", false, nullptr, nullptr},
         }) {
        auto body = LlmClient::convert_to_google_tool_payload(json::parse(c.payload), c.search);
        // A nullptr in the row means the member must be absent, which is stricter than accepting
        // an empty list or object.
        if (c.tools) EXPECT_EQ(json::write(body.at("tools")), c.tools) << c.payload;
        else EXPECT_FALSE(body.contains("tools")) << c.payload;
        if (c.config) EXPECT_EQ(json::write(body.at("toolConfig")), c.config) << c.payload;
        else EXPECT_FALSE(body.contains("toolConfig")) << c.payload;
    }
}

// This applies the enum rule while keeping the OpenAI layout, so names and keys stay where they
// are. In "n" the mixed [1,"a"] is removed, and in "x" an enum that is no array is left untouched.
// A function without parameters and the stray string "junk" pass through unchanged.
TEST(GeminiPayload, SanitizesToolsInTheOpenAiForm) {
    auto tools = json::parse(R"([{"type":"function","function":{"name":"f","parameters":{"properties":{"n":{"enum":[1,"a"]},"s":{"enum":["a"]},"x":{"enum":"scalar"}}}}},
                                 {"type":"function","function":{"name":"g"}},"junk"])");
    // The call edits its argument in place and the test looks at the same value afterwards, so a
    // caller that still needs the original list must copy it first.
    LlmClient::sanitize_gemini_compatible_tools(tools);
    EXPECT_EQ(json::write(tools), R"([{"function":{"name":"f","parameters":{"properties":{"n":{},"s":{"enum":["a"]},"x":{"enum":"scalar"}}}},"type":"function"},)"
                                  R"({"function":{"name":"g"},"type":"function"},"junk"])");
}

// Replies are converted directly from JSON here, with no upstream involved, so these tests cover
// the parsing apart from transport and streaming.
bj::object reply_message(const char* reply) {
    return LlmClient::convert_google_tool_response_to_openai_message(json::parse(reply));
}

// Replies without a usable candidate still give a valid assistant message with empty content. They
// carry no native turn, since there is none to keep.
TEST(GeminiReply, TextAndToolCalls) {
    for (const char* empty : {R"({})", R"({"candidates":[]})", R"({"candidates":"x"})"})
        EXPECT_EQ(json::write(reply_message(empty)), R"({"content":"","role":"assistant"})") << empty;

    // A generated id takes its number from the position among the kept calls. The blank-named call
    // is skipped without using a number, but "g" with its own id does use one: f is google_call_1,
    // g is "own", h is google_call_3. The blank id of "k" counts as none, giving google_call_6.
    // When a call has both args and arguments, args wins, as "g" shows, and "h" falls back to
    // arguments.
    auto m = reply_message(R"({"candidates":[{"content":{"role":"model","parts":[
        {"text":"Hel"},{"text":""},{"text":" "},{"text":"lo","thought":true},
        {"functionCall":{"name":" f ","args":{"a":1}},"thoughtSignature":"  sig  ","thought":false},
        {"functionCall":{"name":"  ","args":{}}},
        {"functionCall":{"name":"g","id":" own ","args":{},"arguments":{"ignored":1}}},
        {"text":"!","functionCall":{"name":"h","arguments":{"b":2},"thought_signature":"no"},"thought_signature":"snake"},
        {"functionCall":{"name":"i","args":null}},
        {"functionCall":{"name":"j","args":[1]}},
        {"functionCall":{"name":"k","id":"  "}},
        {"inlineData":{"mimeType":"image/png","data":"AA=="}}]},"finishReason":"STOP"}]})");
    EXPECT_EQ(m.at("role"), "assistant");
    // Text parts are joined as they come, with no separator or trimming: "Hel", " ", "lo" and "!"
    // give "Hel lo!". The single space must therefore survive, and the part flagged as a thought
    // is included.
    EXPECT_EQ(m.at("content"), "Hel lo!");
    // This writer keeps insertion order, so key order is part of the check. A signature is stored
    // under both spellings, taken from the part before the call: "snake" is used and the inner
    // "no" is not. The thought flag is copied when the part carries one, even if it is false.
    // Arguments are a JSON string, with null turned into {} and an array wrapped under value.
    EXPECT_EQ(json::write_in_order(m.at("tool_calls")),
              R"([{"id":"google_call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"thought_signature":"sig","thoughtSignature":"sig","thought":false},)"
              R"({"id":"own","type":"function","function":{"name":"g","arguments":"{}"}},)"
              R"({"id":"google_call_3","type":"function","function":{"name":"h","arguments":"{\"b\":2}"},"thought_signature":"snake","thoughtSignature":"snake"},)"
              R"({"id":"google_call_4","type":"function","function":{"name":"i","arguments":"{}"}},)"
              R"({"id":"google_call_5","type":"function","function":{"name":"j","arguments":"{\"value\":[1]}"}},)"
              R"({"id":"google_call_6","type":"function","function":{"name":"k","arguments":"{}"}}])");
    // The native turn is kept whole for the next request.
    EXPECT_EQ(m.at("_google_native_content").at("role"), "model");
    // All 12 parts are counted, including the empty text, the blank-named call and the inline
    // image that have no place in content or tool_calls. Dropping any of them would change the
    // turn replayed to the model.
    EXPECT_EQ(m.at("_google_native_content").at("parts").as_array().size(), 12u);
    EXPECT_FALSE(m.contains("_agent_web_search"));

    // A content object without parts is still stored, so the native turn depends on the content
    // being there and not on it holding anything.
    auto no_parts = reply_message(R"({"candidates":[{"content":{"role":"model"}}]})");
    EXPECT_EQ(json::write(no_parts), R"({"_google_native_content":{"role":"model"},"content":"","role":"assistant"})");
}

// The record serves both display and billing, so the table fixes how calls and queries are counted
// when the grounding data and the search parts of the reply tell different stories.
TEST(GeminiReply, GroundingBecomesTheSearchRecord) {
    struct Case {
        const char* candidate;
        const char* record;  // the "_agent_web_search" member, keys sorted
    };
    // The rows share one source, and it appears on the first event alone even where there are two.
    // The web chunk's uri is renamed to url in the record.
    const char* sources = R"("groundingChunks":[{"web":{"uri":"https://a.example/x","title":"A"}}])";
    // In the third row both sides hold three queries, x, y, z against q1, q2, q3, so an equal
    // number is not enough for the invocations to keep their own: the texts are compared. Events
    // without an id are numbered by position, and "s2" keeps the id it came with.
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             // Grounding queries and no search tool call parts: one event with everything.
             {std::string(R"({"content":{"parts":[{"text":"t"}]},"groundingMetadata":{"webSearchQueries":["q1","q2"],)") + sources + "}}",
              R"({"call_count":1,"events":[{"action":"search","call_id":"google_search_1","provider":"google","queries":["q1","q2"],)"
              R"("sources":[{"title":"A","url":"https://a.example/x"}],"state":"completed"}],"query_count":2})"},
             // Two invocations whose queries add up to the grounding list keep their own.
             {std::string(R"({"content":{"parts":[{"toolCall":{"toolType":"GOOGLE_SEARCH_WEB","args":{"queries":["q1"]}}},)"
                          R"({"toolCall":{"toolType":"GOOGLE_SEARCH_WEB","id":"s2","args":{"queries":["q2"]}}}]},)"
                          R"("groundingMetadata":{"webSearchQueries":["q1","q2"],)") + sources + "}}",
              R"({"call_count":2,"events":[{"action":"search","call_id":"google_search_1","provider":"google","queries":["q1"],)"
              R"("sources":[{"title":"A","url":"https://a.example/x"}],"state":"completed"},)"
              R"({"action":"search","call_id":"s2","provider":"google","queries":["q2"],"state":"completed"}],"query_count":2})"},
             // When they differ, the first event holds the grounding queries and the rest none.
             {std::string(R"({"content":{"parts":[{"toolCall":{"toolType":"GOOGLE_SEARCH_WEB","args":{"queries":["x"]}}},)"
                          R"({"toolCall":{"toolType":"GOOGLE_SEARCH_WEB","args":{"queries":["y","z"]}}}]},)"
                          R"("groundingMetadata":{"webSearchQueries":["q1","q2","q3"],)") + sources + "}}",
              R"({"call_count":2,"events":[{"action":"search","call_id":"google_search_1","provider":"google","queries":["q1","q2","q3"],)"
              R"("sources":[{"title":"A","url":"https://a.example/x"}],"state":"completed"},)"
              R"({"action":"search","call_id":"google_search_2","provider":"google","state":"completed"}],"query_count":3})"},
             // No grounding queries: the count is that of the invocations' queries.
             {std::string(R"({"content":{"parts":[{"toolCall":{"toolType":"GOOGLE_SEARCH_WEB","args":{"queries":["x","y"]}}}]},)"
                          R"("groundingMetadata":{)") + sources + "}}",
              R"({"call_count":1,"events":[{"action":"search","call_id":"google_search_1","provider":"google","queries":["x","y"],)"
              R"("sources":[{"title":"A","url":"https://a.example/x"}],"state":"completed"}],"query_count":2})"},
         }) {
        // The row holds one bare candidate; the wrapper is added here. The temporary string lives
        // until the end of the full expression, so the pointer from c_str stays valid during the
        // conversion.
        auto m = reply_message(("{\"candidates\":[" + c.first + "]}").c_str());
        // The lookup below would throw on a missing member, so the test stops here with the
        // candidate printed.
        ASSERT_TRUE(m.contains("_agent_web_search")) << c.first;
        EXPECT_EQ(json::write(m.at("_agent_web_search")), c.second) << c.first;
    }
}

// ---- The tool call on a Gemini line, as the API receives it ----

LlmClient gemini_client(FakeUpstream& fake, std::optional<TextDeltaSender> tx = std::nullopt) {
    // The style is given outright, so these tests do not rely on it being worked out from the
    // address. The sender decides the transport: without one the reply is requested whole, with
    // one it is streamed.
    return LlmClient::new_with_endpoint_mode("gkey", "gemini-2.5-pro", fake.base_url() + "/v1beta", LlmApiStyle::google_native,
                                             std::nullopt)
        .with_text_delta_sender(std::move(tx));
}

// The system message must leave the turns and become systemInstruction, so contents is expected to
// hold one user turn.
std::vector<bj::value> conversation() {
    return {bj::object{{"role", "system"}, {"content", "be brief"}}, bj::object{{"role", "user"}, {"content", "weather?"}}};
}

// One function is enough to tell a request with declarations from a search-only one, which changes
// both the tools list and the calling mode.
std::vector<bj::value> weather_tool() {
    return {json::parse(R"({"type":"function","function":{"name":"get_weather","description":"d","parameters":{"type":"object","properties":{}}}})")};
}

// The reply lists three queries but no search invocation part. It therefore stands for one search
// call with three queries, which keeps the two counts apart in the checks below.
const char* GROUNDED_REPLY = R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Sunny."},
    {"functionCall":{"name":"get_weather","args":{"city":"Paris"}},"thoughtSignature":"sig1"}]},"finishReason":"STOP",
    "groundingMetadata":{"webSearchQueries":["paris weather","paris forecast","rain"],
      "groundingChunks":[{"web":{"uri":"https://w.example/p","title":"W"}}]}}],
    "usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":4,"totalTokenCount":14}})";

// This follows one call from end to end: the request as sent, the message built from the reply,
// the usage facts read from that message, the event on the search channel, and the log lines.
TEST(GeminiToolCall, WholeReplyWireFormSearchEventsAndUsage) {
    FakeUpstream fake;
    fake.enqueue(Reply::json(200, GROUNDED_REPLY));
    auto [search_tx, search_rx] = unbounded_channel<web_search::AgentSearchEvent>();
    LogCapture logs;
    auto m = run(gemini_client(fake).call_llm_with_tools(conversation(), weather_tool(), "premium",
                                                          AgentWebSearchTransport::GoogleNative, search_tx));
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    // The model is part of the path and not of the body, which is why "model" is among the keys
    // that must be missing further down.
    EXPECT_EQ(req.target, "/v1beta/models/gemini-2.5-pro:generateContent");
    EXPECT_EQ(req.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(req.header("x-goog-api-key"), "gkey");
    // The key travels in x-goog-api-key alone; the bearer header used on the fal line must not be
    // added here.
    EXPECT_FALSE(req.header("Authorization"));
    // An absent User-Agent is read as an empty string and passes, so the check forbids one
    // particular prefix without requiring the header.
    EXPECT_FALSE(req.header("User-Agent").value_or("").starts_with("kimi"));
    auto body = body_json(req).as_object();
    EXPECT_EQ(json::write(body.at("systemInstruction")), R"({"parts":[{"text":"be brief"}]})");
    EXPECT_EQ(json::write(body.at("contents")), R"([{"parts":[{"text":"weather?"}],"role":"user"}])");
    EXPECT_EQ(json::write(body.at("generationConfig")), R"({"temperature":0.7})");
    // Two entries are the function declarations and the search tool, in that order, so index 1
    // below is the search.
    EXPECT_EQ(body.at("tools").as_array().size(), 2u);
    EXPECT_EQ(json::write(body.at("tools").at(1)), R"({"googleSearch":{}})");
    EXPECT_EQ(body.at("toolConfig").at("functionCallingConfig").at("mode"), "VALIDATED");
    // These are members of a chat-completion payload. The conversion has to leave them behind, not
    // just add the Gemini ones beside them.
    for (auto k : {"model", "messages", "stream", "parallel_tool_calls", "stream_options"}) EXPECT_FALSE(body.contains(k)) << k;

    EXPECT_EQ(m.at("content"), "Sunny.");
    // Gemini sends args as an object, but the message holds them as a string, the form in which an
    // OpenAI-style caller expects to parse them.
    EXPECT_EQ(m.at("tool_calls").at(0).at("function").at("arguments"), R"({"city":"Paris"})");
    EXPECT_EQ(m.at("tool_calls").at(0).at("thoughtSignature"), "sig1");
    // The facts are read from the returned message, so token counts and the search record must
    // have been attached to it by the call.
    auto facts = llm_usage_facts_from_message(bj::value(m));
    EXPECT_EQ(facts.input_tokens, 10u);
    // One call and three queries: mixing up the two counts would show here, since they differ.
    EXPECT_EQ(facts.web_search_calls, 1u);
    EXPECT_EQ(facts.web_search_queries, 3u);
    // The whole search is announced as a single event holding its three queries. The second read
    // further down proves that no extra event follows.
    auto event = search_rx.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->call_id, "google_search_1");
    EXPECT_EQ(event->queries.size(), 3u);
    EXPECT_FALSE(search_rx.try_recv());
    // The log keeps the finish reason as Gemini spelled it, in capitals; a reply that has none is
    // logged in lower case, as the next test shows.
    EXPECT_EQ(logs.count("[Velmor] call_llm_with_tools: finish_reason=STOP, has_tool_calls=true"), 1u);
    EXPECT_EQ(logs.count("web_search=Some(GoogleNative)"), 1u);
}

// An empty function list must not drop the search tool along with it. The test makes two calls on
// one client, and the queued replies are used up in order.
TEST(GeminiToolCall, GoogleSearchWithoutFunctionToolsStillSendsTheSearchTool) {
    FakeUpstream fake;
    fake.enqueue(Reply::json(200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]},"finishReason":"STOP"}]})"));
    // This reply is valid JSON without candidates, so it must be read as an empty answer and not
    // as a parse failure.
    fake.enqueue(Reply::json(200, R"({"modelVersion":"x"})"));
    LogCapture logs;
    auto client = gemini_client(fake);
    auto m = run(client.call_llm_with_tools(conversation(), {}, "premium", AgentWebSearchTransport::GoogleNative, std::nullopt));
    auto body = body_json(fake.requests().at(0)).as_object();
    // With no functions there is no declaration entry, and the configuration below has no calling
    // mode, just the flag for server-side invocations.
    EXPECT_EQ(json::write(body.at("tools")), R"([{"googleSearch":{}}])");
    EXPECT_EQ(json::write(body.at("toolConfig")), R"({"includeServerSideToolInvocations":true})");
    EXPECT_EQ(m.at("content"), "ok");
    // No search record: the usage facts carry no search counts.
    EXPECT_EQ(llm_usage_facts_from_message(bj::value(m)).web_search_calls, std::nullopt);

    // A reply without candidates reads as a plain stop.
    auto empty = run(client.call_llm_with_tools(conversation(), {}, "premium", std::nullopt, std::nullopt));
    EXPECT_EQ(empty.at("content"), "");
    // The second call asks for neither functions nor search, so the tools member is missing
    // altogether and not sent as an empty list.
    EXPECT_FALSE(body_json(fake.requests().at(1)).as_object().contains("tools"));
    // The lower-case "stop" is the default for a missing finish reason. The first reply is logged
    // with STOP, so this line matches the second call alone.
    EXPECT_EQ(logs.count("[Velmor] call_llm_with_tools: finish_reason=stop, has_tool_calls=false"), 1u);
}

// The table covers refusals that must come back after a single request. The blocks after it cover
// a retried failure and a refusal made before sending.
TEST(GeminiToolCall, RefusalsAndFailures) {
    fast_waits();
    // The 400 filler characters push the body past the length the error message quotes, so the
    // truncation mark can be checked. The text also names google_search, which matters for telling
    // a rejected search from any other bad request.
    std::string long_body = R"({"error":{"code":400,"message":"Tool use with google_search is unsupported )" + std::string(400, 'x') + R"("}})";
    struct Case {
        std::optional<AgentWebSearchTransport> transport;
        Reply reply;
        unsigned status;
        const char* code;
        std::string message_start;
    };
    // The 409 needs two things together: search was requested, and the error body speaks about it.
    // The same body without search stays a 400, and so does a search request refused over its
    // temperature. The last row has status 200 but HTML in the body, which fails in parsing and is
    // reported as 502.
    for (auto& c : std::vector<Case>{
             {AgentWebSearchTransport::GoogleNative, Reply::json(400, long_body), 409, "agent_web_search_unsupported",
              "Google Native web search was rejected with HTTP 400 Bad Request: {\"error\":{\"code\":400,"},
             {std::nullopt, Reply::json(400, long_body), 400, "llm_upstream_bad_request", "LLM API error: HTTP 400 Bad Request - {"},
             {AgentWebSearchTransport::GoogleNative, Reply::json(400, R"({"error":"bad temperature"})"), 400, "llm_upstream_bad_request",
              "LLM API error: HTTP 400 Bad Request - {\"error\":\"bad temperature\"}"},
             {std::nullopt, Reply::text(200, "<html>", "text/html"), 502, "llm_response_parse_failed", "Failed to parse LLM response: "},
         }) {
        // A fresh upstream per row keeps the count honest: one request means that neither the 400
        // answers nor the unreadable 200 were tried again.
        FakeUpstream fake;
        fake.enqueue(c.reply);
        auto e = error_of(gemini_client(fake).call_llm_with_tools(conversation(), weather_tool(), "premium", c.transport, std::nullopt));
        EXPECT_EQ(e.status(), c.status) << c.code;
        EXPECT_EQ(e.code, c.code);
        EXPECT_TRUE(e.message().starts_with(c.message_start)) << e.message();
        EXPECT_EQ(fake.requests().size(), 1u);
        // The search refusal alone is checked for a message meant for the user; its technical text
        // is also cut short.
        if (c.status == 409) {
            EXPECT_EQ(e.user_message, "当前模型线路不支持所选的 Agent 联网搜索方式。");
            EXPECT_TRUE(e.message().ends_with("...[truncated]")) << e.message();
        }
        // The size condition picks the row with the long body. The short temperature error is
        // quoted in full and must not carry the truncation mark.
        if (c.status == 400 && c.reply.body.size() > 300) {
            EXPECT_TRUE(e.message().ends_with("...[truncated]"));
        }
    }
    // The plain retry table applies: 503 twice, then the answer.
    FakeUpstream fake;
    fake.enqueue(Reply::json(503, "{}"));
    fake.enqueue(Reply::json(503, "{}"));
    // The answer has no finish reason, and in a whole reply that is no error. In a stream the same
    // gap makes the call fail, as the last test shows.
    fake.enqueue(Reply::json(200, R"({"candidates":[{"content":{"parts":[{"text":"late"}]}}]})"));
    LogCapture logs;
    auto m = run(gemini_client(fake).call_llm_with_tools(conversation(), {}, "premium", std::nullopt, std::nullopt));
    EXPECT_EQ(m.at("content"), "late");
    // Two log lines match the two 503 replies; the successful third attempt adds none.
    EXPECT_EQ(logs.count("[Velmor] LLM upstream google_tool returned HTTP 503; retrying same request"), 2u);
    // Google Search on a line that is not Google native is refused before anything is sent.
    FakeUpstream chat;
    // The style is left open and the address ends in /v1, which gives a client that is not Google
    // native. The upstream has no reply queued, because none should be asked for.
    auto openai = LlmClient::new_with_endpoint_mode("k", "gpt-4o", chat.base_url() + "/v1", std::nullopt, std::nullopt);
    auto refused = error_of(openai.call_llm_with_tools(conversation(), {}, "premium", AgentWebSearchTransport::GoogleNative, std::nullopt));
    EXPECT_EQ(refused.status(), 409);
    EXPECT_EQ(refused.message(), "google_native search requires a Google Native endpoint");
    EXPECT_TRUE(chat.requests().empty());
}

// Each chunk becomes one server-sent event: a data line ended by CRLF and then an empty line. No
// closing marker is appended, so the reader has to learn the end from the finish reason inside a
// chunk.
std::string gemini_sse(std::initializer_list<std::string_view> chunks) {
    std::string out;
    for (auto c : chunks) out += "data: " + std::string(c) + "\r\n\r\n";
    return out;
}

// With a sender attached the same call goes to the streaming address. The test checks what is
// forwarded on the way and that the assembled message has the same shape as one from a whole
// reply.
TEST(GeminiToolCall, StreamsToTheStreamingAddressAndForwardsText) {
    FakeUpstream fake;
    Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    // The chunks cover a thought, a word split over two events, and a finish reason together with
    // a function call and usage. The third comes after the finish, and its text must show up
    // neither in the deltas nor in the message.
    std::string body = gemini_sse({
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"plan","thought":true},{"text":"Sun"}]}}]})",
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ny."},{"functionCall":{"name":"get_weather","args":{"city":"Oslo"}},"thoughtSignature":"s"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"totalTokenCount":7}})",
        R"({"candidates":[{"content":{"parts":[{"text":"never read"}]}}]})",
    });
    // Pieces of 7 bytes cut across event borders and JSON tokens; the first is just the data
    // prefix and one brace. The reader must therefore buffer until an event is complete. The last
    // substr is simply shorter when fewer than 7 bytes remain.
    for (std::size_t at = 0; at < body.size(); at += 7) r.pieces.emplace_back(std::chrono::milliseconds(0), body.substr(at, 7));
    fake.enqueue(r);
    auto [tx, rx] = unbounded_channel<std::string>();
    auto m = run(gemini_client(fake, tx).call_llm_with_tools(conversation(), weather_tool(), "premium", std::nullopt, std::nullopt));
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.target, "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
    EXPECT_EQ(req.header("x-goog-api-key"), "gkey");
    EXPECT_FALSE(req.header("Authorization"));
    std::vector<std::string> texts;
    while (auto t = rx.try_recv()) texts.push_back(*t);
    // There is one delta for each visible text part, however many network pieces it arrived in.
    // The thought "plan" is neither forwarded nor part of the final content.
    EXPECT_EQ(texts, (std::vector<std::string>{"Sun", "ny."}));
    EXPECT_EQ(m.at("content"), "Sunny.");
    EXPECT_EQ(m.at("tool_calls").at(0).at("function").at("name"), "get_weather");
    // The signature sits beside the function call in the streamed part and has to survive the
    // assembly, since the next request sends it back.
    EXPECT_EQ(m.at("tool_calls").at(0).at("thought_signature"), "s");
    // Usage comes in the same chunk as the finish reason, so the reader must take in that whole
    // chunk before it stops.
    EXPECT_EQ(llm_usage_facts_from_message(bj::value(m)).input_tokens, 5u);

    // A stream cut before its finish is incomplete, whatever text it already forwarded.
    FakeUpstream cut;
    // The single chunk has no finishReason and the body then ends normally, so nothing but the
    // missing finish tells the client that the answer is cut off.
    cut.enqueue(Reply::text(200, gemini_sse({R"({"candidates":[{"content":{"parts":[{"text":"par"}]}}]})"}), "text/event-stream"));
    auto [tx2, rx2] = unbounded_channel<std::string>();
    auto e = error_of(gemini_client(cut, tx2).call_llm_with_tools(conversation(), {}, "premium", std::nullopt, std::nullopt));
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.code, "llm_stream_incomplete");
    // The delta went out before the failure was known and is not taken back. A caller that shows
    // deltas live has to deal with partial text followed by an error.
    EXPECT_EQ(rx2.try_recv(), std::optional<std::string>("par"));
}

}  // namespace
}  // namespace velmor::testing::llm
