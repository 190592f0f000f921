// The Responses stream: line buffer, event handling, search events, the final message, failures,
// and whole streams read from a fake upstream in arbitrary pieces.
#include <gtest/gtest.h>

#include "http/client/client.hpp"
#include "server/routes/llm/stream/responses_api.hpp"
#include "support/fake_upstream.hpp"
#include "llm_stream_support.hpp"

namespace velmor::testing {
namespace {

namespace ra = server::routes::llm::responses_api;
namespace ws = server::routes::llm::web_search;
namespace llm = server::routes::llm;
using ws::AgentWebSearchState;

// Takes out the finished lines and leaves an unfinished tail in the buffer. std::get throws if a
// line failed to decode, so use this only where valid UTF-8 is expected.
std::vector<std::string> all_lines(ra::SseLineBuffer& b) {
    std::vector<std::string> out;
    while (auto l = b.next_line()) out.push_back(std::get<std::string>(*l));
    return out;
}

TEST(SseLineBuffer, CutsLinesAcrossChunks) {
    ra::SseLineBuffer b;
    b.push("data: a");
    EXPECT_FALSE(b.next_line());
    b.push("bc");
    EXPECT_FALSE(b.next_line());
    // The line end arrives on its own here; the carriage return is dropped together with the
    // newline, so the line is "data: abc".
    b.push("\r\n");
    EXPECT_EQ(all_lines(b), std::vector<std::string>{"data: abc"});
    // A carriage return in the middle of a line is ordinary content and does not end it. The push
    // gives "x\ry", then two empty lines from "\n" and "\r\n", while "last\r" waits for a newline
    // that never comes.
    b.push("x\ry\n\n\r\nlast\r");
    EXPECT_EQ(all_lines(b), (std::vector<std::string>{"x\ry", "", ""}));
    // At the end of input the tail counts as a line even without a newline, and its closing
    // carriage return is removed. Taking it empties the buffer, so a second call finds nothing.
    auto rest = b.take_remaining();
    ASSERT_TRUE(rest);
    EXPECT_EQ(std::get<std::string>(*rest), "last");
    EXPECT_FALSE(b.take_remaining());

    b.push("ok\n\xE4\xB8\n");  // a cut multi-byte character
    EXPECT_EQ(std::get<std::string>(*b.next_line()), "ok");
    // A line that fails to decode is returned as the other alternative of the variant, not thrown,
    // and the good line before it is still delivered first.
    auto bad = b.next_line();
    ASSERT_TRUE(bad);
    const auto& fault = std::get<llm::Utf8DecodeError>(*bad);
    EXPECT_EQ(fault.bytes, "\xE4\xB8");
    // The position counts from the start of the line, not of the chunk: in the pushed text the bad
    // bytes begin at offset 3, after "ok\n".
    EXPECT_NE(fault.description.find("index 0"), std::string::npos);
}

TEST(SseLineBuffer, ByteAtATimeMatchesWholeBody) {
    // Mixes both line endings, multi-byte characters and a tail without a newline, so single-byte
    // pushes hit each kind of split.
    std::string body = "data: {\"a\":\"中文\"}\r\n\r\nevent: x\ndata: [DONE]\ntrailing";
    ra::SseLineBuffer whole, bytes;
    whole.push(body);
    auto expected = all_lines(whole);
    std::vector<std::string> got;
    for (char c : body) {
        // The view points at the loop variable and is valid only for this iteration, so the buffer
        // must copy the bytes it is given.
        bytes.push(std::string_view(&c, 1));
        for (auto& l : all_lines(bytes)) got.push_back(l);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(std::get<std::string>(*bytes.take_remaining()), "trailing");
}

TEST(ResponsesStream, RecognisesEndpoints) {
    // Letter case and trailing slashes are ignored, and a URL made only of slashes is no endpoint.
    for (auto [url, expected] : std::initializer_list<std::pair<const char*, bool>>{
             {"https://api.example/v1/responses", true},
             {"https://api.example/v1/RESPONSES//", true},
             {"https://api.example/v1/chat/completions", false},
             {"///", false},
             {"", false}}) {
        EXPECT_EQ(ra::is_endpoint(url), expected) << url;
    }
}

// Keeps both ends of the two channels together, since feed passes pointers to the senders while
// the tests read from the receivers. It must outlive the calls that use it.
struct Channels {
    std::pair<ra::TextSender, llm::UnboundedReceiver<std::string>> text = llm::unbounded_channel<std::string>();
    std::pair<ra::SearchEventSender, llm::UnboundedReceiver<ws::AgentSearchEvent>> search =
        llm::unbounded_channel<ws::AgentSearchEvent>();

    // Drains without waiting and returns what came since the last call, so calling it twice does
    // not give the same texts again.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        while (auto t = text.second.try_recv()) out.push_back(*t);
        return out;
    }
    std::vector<ws::AgentSearchEvent> events() {
        std::vector<ws::AgentSearchEvent> out;
        while (auto e = search.second.try_recv()) out.push_back(*e);
        return out;
    }
};

// Returns true when the line ends the stream. State carries over from line to line in the
// accumulator, so the order of calls matters, and an error event or bad JSON makes it throw.
bool feed(ra::StreamAccumulator& acc, Channels& ch, std::string_view line, bool web_search = false) {
    return ra::process_stream_line(line, acc, &ch.search.first, &ch.text.first, web_search);
}

TEST(ResponsesStream, SkipsNonDataLinesAndEndsOnCompletion) {
    ra::StreamAccumulator acc;
    Channels ch;
    EXPECT_FALSE(feed(acc, ch, "   "));
    // An event name alone never ends the stream; the type is taken from the JSON. A bare [DONE]
    // does not end it either, as it needs the data prefix.
    EXPECT_FALSE(feed(acc, ch, "event: response.completed"));
    EXPECT_FALSE(feed(acc, ch, "[DONE]"));
    EXPECT_FALSE(feed(acc, ch, ": comment"));
    EXPECT_FALSE(feed(acc, ch, "data:"));
    // A JSON object without the data prefix is still handled as an event, so its delta counts as
    // text.
    EXPECT_FALSE(feed(acc, ch, R"({"type":"response.output_text.delta","delta":"bare "})"));
    EXPECT_FALSE(feed(acc, ch, R"(data: {"type":"response.output_text.delta","delta":"json"})"));
    EXPECT_EQ(acc.text, "bare json");
    EXPECT_EQ(ch.texts(), (std::vector<std::string>{"bare ", "json"}));
    // The done event carries the whole text and replaces what the deltas built up: "bare json"
    // becomes "final", not "bare jsonfinal".
    EXPECT_FALSE(feed(acc, ch, R"(data: {"type":"response.output_text.done","text":"final"})"));
    EXPECT_EQ(acc.text, "final");
    EXPECT_TRUE(feed(acc, ch, "data: [DONE]"));
    EXPECT_TRUE(feed(acc, ch, R"(data: {"type":"response.done"})"));
}

TEST(ResponsesStream, BuildsMessageFromStreamedCallsWhenCompletionHasNoAnswer) {
    ra::StreamAccumulator acc;
    Channels ch;
    // Neither this delta nor the next has an output_index, and both land in call 0, where they
    // join to {"a":1}. The second one also supplies the item id.
    feed(acc, ch, R"(data: {"type":"response.function_call_arguments.delta","delta":"{\"a\":"})");
    feed(acc, ch, R"(data: {"type":"response.function_call_arguments.delta","item_id":"it0","delta":"1}"})");
    feed(acc, ch, R"(data: {"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","name":"g","arguments":""}})");
    feed(acc, ch, R"(data: {"type":"response.function_call_arguments.done","output_index":2,"call_id":"c2","arguments":"{}"})");
    // The name for call 0 comes after its arguments. This item has no arguments of its own, and
    // that must not wipe the ones already joined.
    feed(acc, ch, R"(data: {"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","name":"f"}})");
    feed(acc, ch, R"(data: {"type":"response.output_text.delta","delta":"hi"})");
    // The empty output offers no answer, so text and calls come from the stream, while usage is
    // still taken from this event.
    EXPECT_TRUE(feed(acc, ch, R"(data: {"type":"response.completed","response":{"output":[],"usage":{"input_tokens":3,"output_tokens":4}}})"));
    // Compared as text, so member order is part of the expectation. The same calls appear twice,
    // as tool_calls and as items in _responses_output.
    auto message = json::write_in_order(bj::value(acc.to_message()));
    // Call 0 has an item id and no call id; call 1 has neither; call 2 has no name and is left out.
    EXPECT_EQ(message,
              R"({"role":"assistant","content":"hi","tool_calls":[{"id":"it0","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},{"id":"g","type":"function","function":{"name":"g","arguments":""}}],"_responses_output":[{"role":"assistant","content":"hi"},{"type":"function_call","call_id":"it0","name":"f","arguments":"{\"a\":1}"},{"type":"function_call","call_id":"g","name":"g","arguments":""}],"_usage_facts":{"resolution_label":null,"width":null,"height":null,"duration_seconds":null,"fps":null,"output_count":null,"audio_count":null,"input_tokens":3,"output_tokens":4,"input_chars":null,"output_chars":null,"web_search_calls":null,"web_search_queries":null,"has_reference_video":null,"model_tier":null,"usage_quality":"actual"}})");

    // Without a response object there is no usage, and _usage_facts is left out altogether instead
    // of being filled with nulls. The same goes for tool_calls when there were none.
    ra::StreamAccumulator no_response;
    feed(no_response, ch, R"(data: {"type":"response.output_text.delta","delta":"only text"})");
    EXPECT_TRUE(feed(no_response, ch, R"(data: {"type":"response.completed"})"));
    EXPECT_EQ(json::write_in_order(bj::value(no_response.to_message())),
              R"({"role":"assistant","content":"only text","_responses_output":[{"role":"assistant","content":"only text"}]})");
}

TEST(ResponsesStream, RecordsSearchEventsWithInheritanceAndMetadata) {
    ra::StreamAccumulator acc;
    Channels ch;
    // Values are trimmed and merged: " rain " and the list give rain and wind, with the blank
    // entry dropped. The first two sources become one once the fragment is removed, and the ftp
    // address is discarded. The line breaks inside this literal are harmless, because feed takes
    // it as one line and JSON allows them.
    feed(acc, ch, R"(data: {"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":" ws1 ",
        "action":{"type":"search","query":" rain ","queries":["rain","wind"," "],
                  "sources":[{"url":"https://a.example/x#f","title":" A "},{"url":"https://a.example/x"},{"url":"ftp://no"}]}}})");
    feed(acc, ch, R"(data: {"type":"response.web_search_call.completed","item_id":"ws1"})");
    feed(acc, ch, R"(data: {"type":"response.web_search_call.completed","item_id":"ws1"})");
    // This search never reaches a final state, which leaves it for fail_pending_searches further
    // down.
    feed(acc, ch, R"(data: {"type":"response.web_search_call.in_progress","item_id":"ws2","action":{"type":"open_page"}})");
    auto events = ch.events();
    ASSERT_EQ(events.size(), 3u);  // the repeated completion reports nothing
    EXPECT_EQ(events[0].call_id, "ws1");
    EXPECT_EQ(events[0].queries, (std::vector<std::string>{"rain", "wind"}));
    ASSERT_EQ(events[0].sources.size(), 1u);
    EXPECT_EQ(events[0].sources[0], (ws::AgentSearchSource{"https://a.example/x", "A"}));
    EXPECT_EQ(events[1].state, AgentWebSearchState::Completed);
    // The recorded completion inherits what the started item named; the report is the event as read.
    ASSERT_EQ(acc.events.size(), 3u);
    EXPECT_EQ(acc.events[1].queries, events[0].queries);
    EXPECT_EQ(acc.events[1].sources, events[0].sources);
    EXPECT_TRUE(events[1].queries.empty());
    EXPECT_EQ(events[2].action, ws::AgentWebSearchAction::OpenPage);

    auto meta = acc.search_metadata();
    // Only ws1 is counted; ws2 is an unfinished open_page. The queries rain and wind are counted
    // once, although both the start and the completion of ws1 record them.
    EXPECT_EQ(meta.call_count, 1u);
    EXPECT_EQ(meta.query_count, 2u);

    // ws1 has completed, so only ws2 is closed. Its failure is recorded as a final state, which is
    // why the second call returns nothing and no search is failed twice.
    auto failed = acc.fail_pending_searches("llm_empty_response");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].call_id, "ws2");
    EXPECT_EQ(failed[0].state, AgentWebSearchState::Failed);
    EXPECT_EQ(failed[0].error_code, "llm_empty_response");
    EXPECT_TRUE(acc.fail_pending_searches("again").empty());
}

TEST(ResponsesStream, ReadsSearchErrorCodes) {
    struct Case {
        const char* value;
        const char* code;
    };
    // The error's code is tried first, then its type, then the error itself if it is a string.
    // Values are trimmed, and a blank or absent one gives the default code.
    for (const auto& c : std::vector<Case>{
             {R"({"type":"web_search_call","id":"a","error":{"code":" blocked "}})", "blocked"},
             {R"({"type":"web_search_call","id":"a","error":{"type":"timeout"}})", "timeout"},
             {R"({"type":"web_search_call","id":"a","error":" plain "})", "plain"},
             {R"({"type":"web_search_call","id":"a","error":{"code":" "}})", "agent_web_search_failed"},
             {R"({"type":"web_search_call","id":"a"})", "agent_web_search_failed"},
         }) {
        auto e = ra::response_search_event(J(c.value), AgentWebSearchState::Failed);
        ASSERT_TRUE(e) << c.value;
        EXPECT_EQ(e->error_code, c.code) << c.value;
    }
    // An id that is present but not a string rejects the item; item_id is not tried in its place.
    EXPECT_FALSE(ra::response_search_event(J(R"({"type":"web_search_call","id":7,"item_id":"x"})"), AgentWebSearchState::Started));
    EXPECT_FALSE(ra::response_search_event(J(R"({"type":"message","id":"x"})"), AgentWebSearchState::Started));
    // The default error code belongs to the Failed state only, so a completed search has none.
    EXPECT_FALSE(ra::response_search_event(J(R"({"type":"web_search_call","id":"a"})"), AgentWebSearchState::Completed)->error_code);
}

TEST(ResponsesStream, CompletionCarriesCitationsSearchesAndUsage) {
    ra::StreamAccumulator acc;
    Channels ch;
    // No deltas came before, so text, search event and citations all have to come from the output
    // of this single event.
    EXPECT_TRUE(feed(acc, ch, R"(data: {"type":"response.completed","response":{
        "output":[{"type":"web_search_call","id":"ws1","status":"completed","action":{"query":"q"}},
                  {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Sunny today.",
                    "annotations":[{"type":"url_citation","url":"https://s.example/w","title":"W","start_index":0,"end_index":5},
                                   {"type":"url_citation","url":"https://s.example/w","start_index":0,"end_index":50}]}]}],
        "usage":{"input_tokens":10,"output_tokens":2}}})"));
    EXPECT_EQ(ch.events().size(), 1u);
    ASSERT_EQ(acc.citations.size(), 2u);
    // The range 0 to 5 covers "Sunny". The text has 12 characters, so the second citation's end of
    // 50 lies outside; it loses its range but is kept, even with a URL that was already cited.
    EXPECT_EQ(acc.citations[0], (ws::AgentCitation{"https://s.example/w", "W", 0, 5}));
    EXPECT_FALSE(acc.citations[1].start_index);  // past the text's end
    auto message = bj::value(acc.to_message());
    EXPECT_EQ(message.at("content"), "Sunny today.");
    EXPECT_EQ(json::write_in_order(message.at("_agent_web_search").at("call_count")), "1");
    // The usage object names only tokens; the search figures are added from the searches seen in
    // the stream.
    EXPECT_EQ(message.at("_usage_facts").at("web_search_calls"), 1);
    EXPECT_EQ(message.at("_usage_facts").at("web_search_queries"), 1);
    EXPECT_EQ(message.at("_usage_facts").at("input_tokens"), 10);

    // Two text parts, or a non-ASCII byte before the end: no ranges.
    ra::StreamAccumulator two;
    feed(two, ch, R"(data: {"type":"response.completed","response":{"output":[{"type":"message","role":"assistant","content":[
        {"type":"output_text","text":"a","annotations":[{"type":"url_citation","url":"https://x.example/","start_index":0,"end_index":1}]},
        {"type":"output_text","text":"b"}]}]}})");
    // The range 0 to 1 would fit the first part, yet it is dropped as soon as there is more than
    // one text part. The citation itself stays.
    ASSERT_EQ(two.citations.size(), 1u);
    EXPECT_FALSE(two.citations[0].start_index);
    ra::StreamAccumulator wide;
    feed(wide, ch, R"(data: {"type":"response.completed","response":{"output":[{"type":"message","role":"assistant","content":[
        {"type":"output_text","text":"é abc","annotations":[{"type":"url_citation","url":"https://x.example/","start_index":3,"end_index":6}]}]}]}})");
    // "é abc" is 5 characters but 6 bytes, so an end of 6 fits one way of counting and not the
    // other. The citation is kept without a range.
    EXPECT_FALSE(wide.citations.at(0).start_index);
}

TEST(ResponsesStream, FailuresCloseStartedSearches) {
    ra::StreamAccumulator acc;
    Channels ch;
    feed(acc, ch, R"(data: {"type":"response.web_search_call.searching","item_id":"ws1"})");
    // Discards the event for the started search, so the next call to events returns only what the
    // failure adds.
    ch.events();
    auto e = app_error_of([&] { feed(acc, ch, R"(data: {"type":"error","error":{"code":"rate_limit_exceeded","message":"slow down"}})"); });
    EXPECT_EQ(e.code, "llm_upstream_rate_limited");
    // No text had arrived, but the search event alone counts as a started response. The
    // accumulator with no earlier events below gives false.
    EXPECT_EQ(e.details, "response_started=true");
    auto failed = ch.events();
    // The failed event is already in the channel when the exception arrives, and it carries the
    // mapped code, so a listener sees its search closed.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error_code, "llm_upstream_rate_limited");

    ra::StreamAccumulator fresh;
    auto protocol = app_error_of([&] { feed(fresh, ch, "data: {not json"); });
    EXPECT_EQ(protocol.code, "llm_responses_stream_protocol_error");
    EXPECT_EQ(protocol.status(), 502);
    EXPECT_EQ(protocol.hint, "上游 LLM 流式响应格式异常，请稍后重试。");
    // Only the beginning is compared, as the rest is the detail of the JSON failure.
    EXPECT_TRUE(protocol.message().starts_with("LLM Responses stream contained an invalid JSON event: "));
    EXPECT_EQ(protocol.details, "response_started=false");

    // The same line is read twice, and only the web_search flag differs. With it on, the rejected
    // tool gets its own code; with it off, the error is mapped like any other event without a
    // known code.
    auto search_error = R"(data: {"type":"error","message":"Unsupported tool type: web_search"})";
    auto unsupported = app_error_of([&] { feed(fresh, ch, search_error, true); });
    EXPECT_EQ(unsupported.code, "agent_web_search_unsupported");
    EXPECT_EQ(unsupported.message(), "OpenAI Responses web search stream was rejected: Unsupported tool type: web_search");
    auto mapped = app_error_of([&] { feed(fresh, ch, search_error, false); });
    EXPECT_EQ(mapped.code, "llm_responses_stream_error");
}

// ---- Whole streams over HTTP ---------------------------------------------------------------

asio::awaitable<bj::object> read_from(std::string url, ra::StreamAccumulator& acc, Channels& ch) {
    // The client is a local of the coroutine, so it lives until read_stream has finished with the
    // response. The accumulator and channels are references, and the caller must keep them alive
    // until the coroutine is done.
    http::client::Client client;
    http::client::Request req;
    req.url = std::move(url);
    auto response = co_await client.send_streaming(std::move(req));
    co_return co_await ra::read_stream(response, acc, &ch.search.first, &ch.text.first, false);
}

std::string stream_body() {
    std::string body;
    for (int i = 0; i < 50; ++i) {
        body += "event: response.output_text.delta\r\n";
        body += R"(data: {"type":"response.output_text.delta","delta":"片)" + std::to_string(i) + "\"}\r\n\r\n";
    }
    // The completion has usage but no output, so the final content must come from the 50 deltas.
    body += R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":1,"output_tokens":50}}})";
    // This delta follows the completion and must be ignored; if reading went on, "after done"
    // would show up in the content and as a 51st text.
    body += "\n\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"after done\"}\n";
    return body;
}

TEST(ResponsesStream, ReadsStreamsSplitAtAnyByte) {
    FakeUpstream fake;
    const auto body = stream_body();
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += "片" + std::to_string(i);
    // Size 1 separates the bytes of each multi-byte character and each "\r\n"; 100000 is larger
    // than the body and sends it in one piece.
    for (std::size_t piece : {1u, 3u, 7u, 64u, 100000u}) {
        Reply reply;
        reply.headers = {{"Content-Type", "text/event-stream"}};
        for (std::size_t at = 0; at < body.size(); at += piece) reply.pieces.emplace_back(std::chrono::milliseconds(0), body.substr(at, piece));
        fake.on("GET", "/v1/responses", reply);
        ra::StreamAccumulator acc;
        Channels ch;
        auto message = run(read_from(fake.base_url() + "/v1/responses", acc, ch));
        EXPECT_EQ(message.at("content"), bj::value(expected)) << piece;
        EXPECT_EQ(message.at("_usage_facts").at("output_tokens"), 50) << piece;
        // One text per delta, however the body was cut: pieces must neither split a delta nor
        // merge two.
        EXPECT_EQ(ch.texts().size(), 50u) << piece;
    }
}

TEST(ResponsesStream, StreamWithoutCompletionOrWithBrokenBytesFails) {
    FakeUpstream fake;
    // The body ends normally after one delta, so only the absence of a completion event makes this
    // a failure.
    Reply incomplete = Reply::sse({R"({"type":"response.output_text.delta","delta":"x"})"}, std::chrono::milliseconds(0));
    fake.on("GET", "/incomplete", incomplete);
    Reply broken;
    // \xC3 opens a two-byte character, but the next piece starts with a quote. The fault can be
    // told only once the pieces are joined, so an incomplete character at the end of a piece is
    // not yet an error.
    broken.pieces = {{std::chrono::milliseconds(0), "data: {\"type\":\"x\",\"d\":\"\xC3"}, {std::chrono::milliseconds(0), "\"}\n"}};
    fake.on("GET", "/broken", broken);
    Reply reset = Reply::sse({R"({"type":"response.output_text.delta","delta":"x"})", R"({"type":"response.output_text.delta","delta":"y"})"},
                             std::chrono::milliseconds(0));
    reset.reset = Reply::Reset::MidBody;
    fake.on("GET", "/reset", reset);

    struct Case {
        const char* path;
        const char* code;
    };
    for (const auto& c : std::vector<Case>{{"/incomplete", "llm_responses_stream_incomplete"},
                                           {"/broken", "llm_responses_stream_decode_error"}}) {
        ra::StreamAccumulator acc;
        Channels ch;
        auto e = app_error_of([&] { run(read_from(fake.base_url() + c.path, acc, ch)); });
        EXPECT_EQ(e.code, c.code) << c.path;
        EXPECT_EQ(e.status(), 502) << c.path;
    }
    ra::StreamAccumulator acc;
    Channels ch;
    auto e = app_error_of([&] { run(read_from(fake.base_url() + "/reset", acc, ch)); });
    // Only the prefix is checked, because a broken connection can surface as more than one kind of
    // transport error.
    EXPECT_TRUE(e.code && e.code->starts_with("llm_upstream_")) << e.message();
    // At least one event was handled before the connection broke. The details hold just this flag,
    // without the transport_error_kind text that build_transport_error writes.
    EXPECT_EQ(e.details, "response_started=true");
}

}  // namespace
}  // namespace velmor::testing
