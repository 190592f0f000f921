// Chat-completions payloads to Responses bodies and Responses output back to assistant messages.
#include <gtest/gtest.h>

#include "server/routes/llm_responses_contract.hpp"
#include "llm_stream_support.hpp"

namespace velmor::testing {
namespace {

namespace rc = server::routes::llm_responses_contract;

// The members are written in their stored order, so the expected strings below pin the order of
// the body as well as its content.
std::string convert(std::string_view payload) { return json::write_in_order(bj::value(rc::convert_payload(J(payload)))); }
std::string message_of(std::string_view output) {
    return json::write_in_order(bj::value(rc::convert_output_to_openai_message(J(output))));
}

// Storing is off in every case, even when the payload asks for it or is not an object. Known
// members are carried over, a null included, max_tokens gets its new name, and top_p is dropped.
// System and developer texts leave the input and are joined by a blank line, with blank ones
// skipped.
TEST(ResponsesContract, ConvertsPayloadMembers) {
    struct Case {
        const char* payload;
        const char* body;
    };
    // A tool result without a call id is dropped, while an empty result with one is kept. A call
    // without an id takes its name instead. Image parts need the object form with a url; a bare
    // string is ignored. Missing and function roles become user. For tools, a blank description
    // and a strict that is not a boolean disappear, and a list with nothing usable yields no tools
    // member.
    for (const auto& c : std::vector<Case>{
             {R"([1])", R"({"store":false,"input":[]})"},
             {R"({"model":"m","store":true,"temperature":null,"max_tokens":512,"top_p":1,"stream":true})",
              R"({"store":false,"model":"m","temperature":null,"stream":true,"max_output_tokens":512,"input":[]})"},
             {R"({"messages":[{"role":"system","content":"A"},{"role":"developer","content":[{"text":"X"},"Y"]},
                 {"role":"system","content":"   "}]})",
              R"({"store":false,"input":[],"instructions":"A\n\nXY"})"},
             {R"({"messages":[{"role":"tool","content":"r"},{"role":"tool","tool_call_id":"  ","content":"r"},
                 {"role":"tool","tool_call_id":" c1 ","content":""}]})",
              R"({"store":false,"input":[{"type":"function_call_output","call_id":"c1","output":""}]})"},
             {R"({"messages":[{"role":"assistant","content":"hi","tool_calls":[{"id":"x"}],"_responses_output":[]}]})",
              R"({"store":false,"input":[]})"},
             {R"({"messages":[{"role":"assistant","content":" ","tool_calls":[
                 {"function":{"name":" f ","arguments":{"a":1}}},{"id":"c2","function":{"name":"g","arguments":" {} "}}]}]})",
              R"({"store":false,"input":[{"type":"function_call","call_id":"f","name":"f","arguments":"{\"a\":1}"},{"type":"function_call","call_id":"c2","name":"g","arguments":" {} "}]})"},
             {R"({"messages":[{"role":"user","content":["",{"type":"image_url","image_url":{"url":"  http://i/x.png "}},
                 {"type":"image_url","text":"dropped"},{"type":"image_url","image_url":"http://not-a-source"}]}]})",
              R"({"store":false,"input":[{"role":"user","content":[{"type":"input_image","image_url":"http://i/x.png","detail":"auto"}]}]})"},
             {R"({"messages":[{"role":"user","content":[""]},{"content":"s"},{"role":"function","content":"fn"},
                 {"role":"user","content":[{"type":"text","text":" t "},{"content":"c"}]}]})",
              R"({"store":false,"input":[{"role":"user","content":""},{"role":"user","content":"s"},{"role":"user","content":"fn"},{"role":"user","content":[{"type":"input_text","text":" t "},{"type":"input_text","text":"c"}]}]})"},
             {R"({"tools":[{"type":"web_search","search_context_size":"high"},{"type":"function","name":"already"},
                 {"function":{"name":" f ","description":"  ","strict":"yes"}},
                 {"function":{"name":"g","parameters":[1],"description":" d ","strict":true}}]})",
              R"({"store":false,"input":[],"tools":[{"type":"web_search"},{"type":"function","name":"f","parameters":{"type":"object","properties":{}}},{"type":"function","name":"g","parameters":[1],"description":"d","strict":true}]})"},
             {R"({"tools":[{"type":"custom"}]})", R"({"store":false,"input":[]})"},
         }) {
        EXPECT_EQ(convert(c.payload), c.body) << c.payload;
    }
}

// An assistant message that kept its earlier output is replayed from those items, and its own
// content is ignored. They land between the question and the tool result, so the call still comes
// before the output that answers it.
TEST(ResponsesContract, ReplaysEarlierOutputItemsInPlace) {
    // Two items are meant to vanish: the search call with a blank id and the reasoning. The
    // function call loses its item id and status and has its call id and name trimmed, so it
    // matches the tool message that refers to c1.
    auto body = convert(R"({"messages":[{"role":"user","content":"q"},
        {"role":"assistant","content":"ignored","_responses_output":[
            {"type":"web_search_call","id":"ws1","status":"completed","action":{"query":"x"}},
            {"type":"web_search_call","id":"  "},
            {"type":"reasoning","summary":[]},
            {"type":"function_call","id":"fc","call_id":" c1 ","name":" f ","arguments":"{}","status":"completed"},
            {"role":"assistant","content":[{"type":"output_text","text":"ans"}]}]},
        {"role":"tool","tool_call_id":"c1","content":"r"}]})");
    // The search call passes through whole, whereas the assistant's text parts collapse into the
    // plain string "ans".
    EXPECT_EQ(body,
              R"({"store":false,"input":[{"role":"user","content":"q"},{"type":"web_search_call","id":"ws1","status":"completed","action":{"query":"x"}},{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},{"role":"assistant","content":"ans"},{"type":"function_call_output","call_id":"c1","output":"r"}]})");
}

// The opposite direction: text and calls are collected from the output items into one assistant
// message. Reasoning alone gives empty content, not an error.
TEST(ResponsesContract, ConvertsOutputToAssistantMessage) {
    struct Case {
        const char* output;
        const char* message;
    };
    // A blank output_text falls back to the message items, and those are kept for replay. A null
    // call_id yields the name "f" although the item has an id, while a missing call_id does use
    // the trimmed item id. Arguments become a string, with "{}" when there are none. The last case
    // finds its text inside a response wrapper.
    for (const auto& c : std::vector<Case>{
             {R"({"output_text":"  ","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hello"}]}]})",
              R"({"role":"assistant","content":"hello","_responses_output":[{"role":"assistant","content":"hello"}]})"},
             {R"({"output":[{"type":"reasoning","summary":[{"text":"s"}]}]})", R"({"role":"assistant","content":""})"},
             {R"({"output":[{"type":"function_call","call_id":null,"id":"item","name":" f ","arguments":{"a":[1]}}]})",
              R"({"role":"assistant","content":"","tool_calls":[{"id":"f","type":"function","function":{"name":"f","arguments":"{\"a\":[1]}"}}]})"},
             {R"({"output":[{"type":"function_call","id":" item ","name":"f"}]})",
              R"({"role":"assistant","content":"","tool_calls":[{"id":"item","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
             {R"({"response":{"output_text":"deep"}})", R"({"role":"assistant","content":"deep"})"},
         }) {
        EXPECT_EQ(message_of(c.output), c.message) << c.output;
    }
}

}  // namespace
}  // namespace velmor::testing
