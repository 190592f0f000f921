/*
 * Turns the bytes of a Responses API stream into one assistant message. read_stream pulls lines
 * through SseLineReader, which feeds body chunks to SseLineBuffer; process_stream_line applies
 * each line to the StreamAccumulator and forwards text deltas and search events as they come. On a
 * completion event or "[DONE]", to_message builds the result. Failures pass through
 * stream_failure, which first closes the searches still pending in the accumulator. One
 * accumulator serves one stream, since its text, calls and events build up across lines.
 */
#include "server/routes/llm/stream/responses_api.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/json.hpp"
#include "server/routes/llm/stream/upstream.hpp"
#include "server/routes/llm/stream/usage_facts.hpp"
#include "server/routes/llm/stream/responses_error.hpp"
#include "server/routes/llm_responses_contract.hpp"
#include "server/utils/storage.hpp"

namespace velmor::server::routes::llm::responses_api {
namespace {

namespace bj = boost::json;
using utils::storage::trim_white_space;
using web_search::AgentCitation;
using web_search::AgentSearchSource;
using web_search::AgentWebSearchAction;

// Where the first invalid sequence starts, or none for valid UTF-8.
std::optional<Utf8DecodeError> utf8_fault(std::string_view s) {
    // Read as unsigned, because plain char may be signed and bytes from 0x80 up would then compare
    // as negative.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: most of a stream is ASCII JSON.
        while (i + 8 <= n) {
            std::uint64_t w;
            // memcpy allows a read from any alignment; a cast to a 64-bit pointer would be
            // undefined behaviour here.
            std::memcpy(&w, p + i, 8);
            // The mask picks the top bit of each of the eight bytes. One set bit means a non-ASCII
            // byte somewhere in the block, and the code below then steps to it byte by byte.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The fast loop can end exactly at n, for example with a 16-byte ASCII line, and p[i]
        // would then lie past the end.
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) { ++i; continue; }
        // A length of 0 marks a byte that cannot begin a sequence: continuation bytes, 0xC0 and
        // 0xC1, which could only start overlong forms, and everything above 0xF4.
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        bool ok = len != 0 && i + len <= n;
        // Each continuation byte adds six bits. For E4 BD A0 the lead gives 0x4, then 0x4 << 6 |
        // 0x3D is 0x13D, then 0x13D << 6 | 0x20 is 0x4F60.
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok) {
            // Well-formed bytes can still be invalid: overlong forms (E0 80 80 decodes to 0),
            // UTF-16 surrogates and values above 0x10FFFF are refused here.
            ok = !((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)));
        }
        if (!ok) {
            // "Incomplete" means that the length promised by the lead byte runs past the end of
            // the line. "ab" followed by a lone E4 reports index 2, since 2 + 3 > 3.
            const char* what = (len != 0 && i + len > n) ? "incomplete utf-8 byte sequence from index " : "invalid utf-8 sequence from index ";
            return Utf8DecodeError{std::string(s), what + std::to_string(i)};
        }
        i += len;
    }
    return std::nullopt;
}

// Validation runs on whole lines, never on chunks, so a character split between two network chunks
// is complete again by the time it is checked.
SseLine decode(std::string bytes) {
    if (auto fault = utf8_fault(bytes)) return std::move(*fault);
    return bytes;
}

// Accepts null and passes it on, so lookups can be chained without a test at each level. The
// result points into the given value.
const bj::value* member_of(const bj::value* v, std::string_view name) {
    if (!v || !v->is_object()) return nullptr;
    return v->get_object().if_contains(name);
}

std::optional<std::string_view> string_of(const bj::value* v, std::string_view name) {
    const auto* m = member_of(v, name);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_string());
}

std::optional<std::string> non_blank_trimmed(std::optional<std::string_view> s) {
    if (!s) return std::nullopt;
    auto t = trim_white_space(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// Floating-point numbers are refused even when whole, so 3.0 gives none. Both integer kinds must
// be tested, because the JSON value stores signed and unsigned integers as distinct kinds.
std::optional<std::uint64_t> non_negative_integer(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

// Events without a usable index fall into slot 0, so the pieces of a single call still meet in one
// entry.
std::uint64_t output_index(const bj::value& event) { return non_negative_integer(member_of(&event, "output_index")).value_or(0); }

// A missing or non-string member leaves the earlier value alone, so a sparse later event cannot
// wipe an id already seen. An empty string does overwrite.
void take_string(const bj::value* from, std::string_view name, std::string& into) {
    if (auto s = string_of(from, name)) into.assign(*s);
}

void update_function_call(StreamAccumulator& acc, const bj::value& event, const bj::value& item) {
    // Must come before the lookup below, which creates an entry; otherwise message and search
    // items would leave empty calls behind and make the stream look started.
    if (string_of(&item, "type") != std::optional<std::string_view>("function_call")) return;
    auto& call = acc.calls[output_index(event)];
    take_string(&item, "id", call.item_id);
    take_string(&item, "call_id", call.call_id);
    take_string(&item, "name", call.name);
    take_string(&item, "arguments", call.arguments);
}

std::vector<AgentSearchSource> response_search_sources(const bj::value* action) {
    std::vector<AgentSearchSource> out;
    const auto* list = member_of(action, "sources");
    if (!list || !list->is_array()) return out;
    std::set<std::string> seen;
    for (const auto& el : list->get_array()) {
        auto url = string_of(&el, "url");
        if (!url) continue;
        auto normalized = web_search::normalized_web_url(*url);
        // Sources are compared by normalised URL and the first one wins, so its title is the one
        // kept. URLs that cannot be normalised are dropped.
        if (!normalized || !seen.insert(*normalized).second) continue;
        out.push_back(AgentSearchSource{*normalized, non_blank_trimmed(string_of(&el, "title"))});
    }
    return out;
}

std::vector<AgentCitation> response_citations(const bj::value& response) {
    std::vector<AgentCitation> out;
    const auto* output = member_of(&response, "output");
    if (!output || !output->is_array()) return out;
    // Annotation offsets count within their own text part. The non-empty parts of the whole reply
    // are counted first, because the offsets are kept only when there is exactly one.
    std::size_t text_parts = 0;
    for (const auto& item : output->get_array()) {
        const auto* content = member_of(&item, "content");
        if (!content || !content->is_array()) continue;
        for (const auto& part : content->get_array()) {
            if (auto t = string_of(&part, "text"); t && !t->empty()) ++text_parts;
        }
    }
    for (const auto& item : output->get_array()) {
        const auto* content = member_of(&item, "content");
        if (!content || !content->is_array()) continue;
        for (const auto& part : content->get_array()) {
            const auto* annotations = member_of(&part, "annotations");
            if (!annotations || !annotations->is_array()) continue;
            std::string_view text = string_of(&part, "text").value_or(std::string_view());
            for (const auto& a : annotations->get_array()) {
                if (string_of(&a, "type") != std::optional<std::string_view>("url_citation")) continue;
                auto url = string_of(&a, "url");
                if (!url) continue;
                AgentCitation c{std::string(*url), std::nullopt, std::nullopt, std::nullopt};
                if (auto title = string_of(&a, "title")) c.title = std::string(*title);
                auto start = non_negative_integer(member_of(&a, "start_index"));
                auto end = non_negative_integer(member_of(&a, "end_index"));
                // Offsets are kept only if the text up to the end is ASCII, where byte and
                // character positions agree. In "Hi 你好" the range 0 to 3 is kept; 0 to 5 reaches a
                // non-ASCII byte, so the citation stays but loses its range.
                if (text_parts == 1 && start && end && *start < *end && *end <= text.size() &&
                    std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(*end),
                                [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
                    c.start_index = start;
                    c.end_index = end;
                }
                out.push_back(std::move(c));
            }
        }
    }
    return web_search::dedupe_citations(std::move(out));
}

// Values that are not search calls are ignored, so callers may pass any item. Only events that
// changed the accumulator reach the report, which keeps repeats from the listeners.
void record_from(StreamAccumulator& acc, const bj::value& value, AgentWebSearchState state,
                 std::vector<AgentSearchEvent>& report) {
    auto event = response_search_event(value, state);
    if (!event) return;
    if (acc.record_search_event(*event)) report.push_back(std::move(*event));
}

// Any status other than "failed", a missing one included, counts as completed.
AgentWebSearchState item_done_state(const bj::value& item) {
    return string_of(&item, "status") == std::optional<std::string_view>("failed") ? AgentWebSearchState::Failed
                                                                                   : AgentWebSearchState::Completed;
}

// The search metadata must already be attached to the message, since the counts are read back from
// it. They replace the provider's figures only when at least one call was counted.
void attach_usage(bj::value& message, const bj::value& response) {
    auto facts = llm_usage_facts_from_provider_payload(response);
    auto metadata = web_search::web_search_metadata_from_message(message);
    if (metadata.call_count > 0) {
        facts.web_search_calls = metadata.call_count;
        facts.web_search_queries = metadata.query_count;
    }
    attach_llm_usage_facts_to_message(message, std::move(facts));
}

bool has_answer(const bj::value& message) {
    if (auto content = string_of(&message, "content"); content && !is_blank(*content)) return true;
    const auto* calls = member_of(&message, "tool_calls");
    return calls && calls->is_array() && !calls->get_array().empty();
}

AppError stream_error(std::string message, const char* code, const char* hint) {
    auto e = AppError::with_hint(std::move(message), hint, 502);
    e.with_code(code);
    return e;
}

}  // namespace

// ---- Line buffer -------------------------------------------------------------------------

void SseLineBuffer::push(std::string_view chunk) {
    // Consumed lines are cut off here, once per chunk, rather than after each line. scanned_ is
    // never below read_offset_, so the subtraction cannot wrap. After "a\nbc" yields "a" and then
    // none, the offsets are 2 and 4; the next push leaves "bc" with scanned_ at 2.
    if (read_offset_ > 0) {
        buffer_.erase(0, read_offset_);
        scanned_ -= read_offset_;
        read_offset_ = 0;
    }
    buffer_.append(chunk);
}

std::optional<SseLine> SseLineBuffer::next_line() {
    // Starts where the last search gave up, so a long line arriving in many small chunks is not
    // searched from its beginning each time.
    auto lf = buffer_.find('\n', std::max(read_offset_, scanned_));
    if (lf == std::string::npos) {
        scanned_ = buffer_.size();
        return std::nullopt;
    }
    std::size_t end = lf;
    // The bound keeps an empty line from looking at the byte before its own start, which at offset
    // 0 would be outside the buffer.
    if (end > read_offset_ && buffer_[end - 1] == '\r') --end;
    std::string line = buffer_.substr(read_offset_, end - read_offset_);
    read_offset_ = lf + 1;
    scanned_ = read_offset_;
    if (read_offset_ == buffer_.size()) {
        buffer_.clear();
        read_offset_ = 0;
        scanned_ = 0;
    }
    return decode(std::move(line));
}

// Gives the final line when the body ends without a newline. Call it only after next_line has
// returned none; earlier, it would return several lines as one. The buffer is emptied, so a second
// call gives none.
std::optional<SseLine> SseLineBuffer::take_remaining() {
    if (read_offset_ >= buffer_.size()) {
        buffer_.clear();
        read_offset_ = scanned_ = 0;
        return std::nullopt;
    }
    std::string rest = buffer_.substr(read_offset_);
    buffer_.clear();
    read_offset_ = scanned_ = 0;
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    return decode(std::move(rest));
}

// Ignores trailing slashes and ASCII case: "/v1/Responses/" matches. A URL with a query string
// after the path does not.
bool is_endpoint(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.empty()) return false;
    constexpr std::string_view suffix = "/responses";
    if (url.size() < suffix.size()) return false;
    auto tail = url.substr(url.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// ---- Accumulator -------------------------------------------------------------------------

StreamFunctionCall& StreamAccumulator::upsert_call(const bj::value& event) { return calls[output_index(event)]; }

// Returns true when the stored events changed and listeners should be told. One entry is kept per
// call id and state, so "in_progress" followed by an identical "searching" event, both recorded as
// Started, returns false the second time.
bool StreamAccumulator::record_search_event(AgentSearchEvent event) {
    // Walks from the newest entry, so that a completion event without queries or sources takes
    // over the latest ones known for that call. This must precede the comparison below, or a
    // sparse repeat would count as a change and erase them.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->call_id != event.call_id) continue;
        if (event.queries.empty()) event.queries = it->queries;
        if (event.sources.empty()) event.sources = it->sources;
        break;
    }
    for (auto& existing : events) {
        if (existing.call_id != event.call_id || existing.state != event.state) continue;
        if (existing.provider == event.provider && existing.action == event.action && existing.queries == event.queries &&
            existing.sources == event.sources && existing.error_code == event.error_code) {
            return false;
        }
        existing = std::move(event);
        return true;
    }
    events.push_back(std::move(event));
    return true;
}

// Adds a Failed event for each call that has only a Started one, and returns those events for
// sending. A second call finds these ids already ended and returns nothing.
std::vector<AgentSearchEvent> StreamAccumulator::fail_pending_searches(const std::string& error_code) {
    std::set<std::string> ended;
    for (const auto& e : events) {
        if (e.state != AgentWebSearchState::Started) ended.insert(e.call_id);
    }
    std::vector<AgentSearchEvent> pending;
    for (const auto& e : events) {
        if (e.state == AgentWebSearchState::Started && !ended.count(e.call_id)) {
            auto failed = e;
            failed.state = AgentWebSearchState::Failed;
            failed.error_code = error_code;
            pending.push_back(std::move(failed));
        }
    }
    std::vector<AgentSearchEvent> changed;
    // Recording is kept out of the loop above because it may append to events, which would
    // invalidate that loop's iterators.
    for (auto& f : pending) {
        if (record_search_event(f)) changed.push_back(std::move(f));
    }
    return changed;
}

AgentWebSearchMetadata StreamAccumulator::search_metadata() const {
    AgentWebSearchMetadata m;
    m.events = events;
    m.citations = citations;
    std::set<std::string> calls_seen;
    // Queries are counted per call: the same words in two calls count as 2, while a repeat within
    // one call counts once.
    std::set<std::pair<std::string, std::string>> queries_seen;
    for (const auto& e : events) {
        // A search that has only started adds to neither count, though its event remains in the
        // metadata.
        if (e.state == AgentWebSearchState::Started) continue;
        calls_seen.insert(e.call_id);
        for (const auto& q : e.queries) queries_seen.emplace(e.call_id, q);
    }
    m.call_count = calls_seen.size();
    m.query_count = queries_seen.size();
    return m;
}

// Prefers the final response object and rebuilds the message from streamed pieces when there is
// none, as after a bare "[DONE]", or when it holds no answer.
bj::object StreamAccumulator::to_message() const {
    if (response) {
        bj::value message = llm_responses_contract::convert_output_to_openai_message(*response);
        // Must run before attach_usage, which takes its search counts from this metadata.
        web_search::attach_web_search_metadata(message, search_metadata());
        attach_usage(message, *response);
        if (has_answer(message)) return std::move(message.get_object());
    }
    bj::array output;
    if (!is_blank(text)) {
        output.push_back(bj::object{{"type", "message"},
                                    {"role", "assistant"},
                                    {"content", bj::array{bj::object{{"type", "output_text"}, {"text", text}}}}});
    }
    for (const auto& [index, call] : calls) {
        // A call whose name never arrived is left out of the rebuilt message.
        if (is_blank(call.name)) continue;
        // Both ids are filled from what is known. With only an item id "fc_1", both become "fc_1";
        // with neither id, both become the function name.
        const std::string& call_id = !is_blank(call.call_id) ? call.call_id : !is_blank(call.item_id) ? call.item_id : call.name;
        const std::string& id = !is_blank(call.item_id) ? call.item_id : call_id;
        output.push_back(bj::object{
            {"type", "function_call"}, {"id", id}, {"call_id", call_id}, {"name", call.name}, {"arguments", call.arguments}});
    }
    bj::value message = llm_responses_contract::convert_output_to_openai_message(bj::object{{"output", std::move(output)}});
    web_search::attach_web_search_metadata(message, search_metadata());
    // Even when the response had no answer of its own, its usage figures are still carried over.
    if (response) attach_usage(message, *response);
    return std::move(message.get_object());
}

std::optional<AgentSearchEvent> response_search_event(const bj::value& value, AgentWebSearchState state) {
    auto type = string_of(&value, "type");
    // A substring test, because the same function takes output items of type "web_search_call" and
    // events such as "response.web_search_call.searching".
    if (!type || type->find("web_search_call") == std::string_view::npos) return std::nullopt;
    const bj::value* id = nullptr;
    // The order matters: an item carries its identity in "id", while a progress event names the
    // item in "item_id". The value must be stable across events, as it joins the start of a search
    // to its end.
    for (auto name : {"id", "item_id", "call_id"}) {
        if ((id = member_of(&value, name))) break;
    }
    if (!id || !id->is_string()) return std::nullopt;
    auto call_id = non_blank_trimmed(std::string_view(id->get_string()));
    if (!call_id) return std::nullopt;

    AgentSearchEvent event;
    event.call_id = std::move(*call_id);
    event.state = state;
    event.provider = "openai";
    const auto* action = member_of(&value, "action");
    auto action_type = string_of(action, "type");
    auto action_word = action_type ? trim_white_space(*action_type) : std::string_view();
    // A missing or unknown action type counts as a plain search.
    event.action = action_word == "open_page"      ? AgentWebSearchAction::OpenPage
                   : action_word == "find_in_page" ? AgentWebSearchAction::FindInPage
                                                   : AgentWebSearchAction::Search;
    if (action) {
        if (auto q = non_blank_trimmed(string_of(action, "query"))) event.queries.push_back(std::move(*q));
        if (const auto* list = member_of(action, "queries"); list && list->is_array()) {
            for (const auto& q : list->get_array()) {
                if (!q.is_string()) continue;
                auto t = non_blank_trimmed(std::string_view(q.get_string()));
                // The single query and the list are merged without repeats: "a" with ["a", "b"]
                // gives a, b.
                if (t && std::find(event.queries.begin(), event.queries.end(), *t) == event.queries.end()) {
                    event.queries.push_back(std::move(*t));
                }
            }
        }
        event.sources = response_search_sources(action);
    }
    if (state == AgentWebSearchState::Failed) {
        std::optional<std::string> code;
        if (const auto* err = member_of(&value, "error")) {
            if (err->is_object()) {
                const auto* c = member_of(err, "code") ? member_of(err, "code") : member_of(err, "type");
                if (c && c->is_string()) code = non_blank_trimmed(std::string_view(c->get_string()));
            } else if (err->is_string()) {
                code = non_blank_trimmed(std::string_view(err->get_string()));
            }
        }
        // A failed event always gets a code, even when the upstream error has none or a blank one.
        event.error_code = code.value_or("agent_web_search_failed");
    }
    return event;
}

// Applies one line and returns true when the stream is finished. Lines that carry no payload
// return false. Errors are thrown after passing through stream_failure, so pending searches are
// already closed.
bool process_stream_line(std::string_view raw, StreamAccumulator& acc, const SearchEventSender* search_tx,
                         const TextSender* text_tx, bool web_search_requested) {
    auto line = trim_white_space(raw);
    // The event name line can be skipped because the payload repeats the name in its "type"
    // member.
    if (line.empty() || line.starts_with("event:")) return false;
    std::string_view payload;
    if (line.starts_with("data:")) payload = trim_white_space(line.substr(5));
    else if (line.starts_with("{")) payload = line;
    else return false;
    if (payload == "[DONE]") return true;
    if (payload.empty()) return false;

    bj::value event;
    try {
        event = json::parse(payload);
    } catch (const std::exception& e) {
        throw stream_failure(acc,
                             stream_error(std::string("LLM Responses stream contained an invalid JSON event: ") + e.what(),
                                          "llm_responses_stream_protocol_error", "上游 LLM 流式响应格式异常，请稍后重试。"),
                             search_tx);
    }

    // Checked before the type is looked at, so an error event ends the stream without adding to
    // the accumulator.
    if (auto message = responses_error::event_message(event)) {
        // The unsupported-search error is given only when this request asked for web search;
        // otherwise the same text is reported as an ordinary event error.
        if (web_search_requested && is_openai_web_search_compat_error_text(*message)) {
            throw stream_failure(acc,
                                 agent_web_search_unsupported("OpenAI Responses web search stream was rejected: " +
                                                              upstream::truncate_for_log(*message, 300)),
                                 search_tx);
        }
        throw stream_failure(acc, responses_error::event_error(event, *message), search_tx);
    }

    std::string_view type = string_of(&event, "type").value_or(std::string_view());
    if (type == "response.output_text.delta" && text_tx) {
        if (auto delta = string_of(&event, "delta"); delta && !delta->empty()) text_tx->send(std::string(*delta));
    }
    const bool done = type == "response.completed" || type == "response.done";
    // Changes are collected first and sent at the end, so the accumulator is already up to date
    // when listeners hear of them. It is updated even without a channel.
    std::vector<AgentSearchEvent> report;

    if (type == "response.output_text.delta") {
        if (auto delta = string_of(&event, "delta")) acc.text.append(*delta);
    } else if (type == "response.output_text.done") {
        if (auto t = string_of(&event, "text")) acc.text.assign(*t);
    } else if (type == "response.output_item.added" || type == "response.output_item.done") {
        if (const auto* item = member_of(&event, "item")) {
            // Both calls are made for every item; each ignores the kinds it does not handle.
            update_function_call(acc, event, *item);
            record_from(acc, *item, type == "response.output_item.added" ? AgentWebSearchState::Started : item_done_state(*item),
                        report);
        }
    } else if (type == "response.function_call_arguments.delta") {
        auto& call = acc.upsert_call(event);
        take_string(&event, "item_id", call.item_id);
        take_string(&event, "call_id", call.call_id);
        if (auto delta = string_of(&event, "delta")) call.arguments.append(*delta);
    } else if (type == "response.function_call_arguments.done") {
        auto& call = acc.upsert_call(event);
        take_string(&event, "item_id", call.item_id);
        take_string(&event, "call_id", call.call_id);
        take_string(&event, "name", call.name);
        // The closing event carries the full arguments, so they replace the joined deltas;
        // appending would double them.
        take_string(&event, "arguments", call.arguments);
    } else if (type == "response.web_search_call.in_progress" || type == "response.web_search_call.searching") {
        record_from(acc, event, AgentWebSearchState::Started, report);
    } else if (type == "response.web_search_call.completed") {
        record_from(acc, event, AgentWebSearchState::Completed, report);
    } else if (type == "response.web_search_call.failed") {
        record_from(acc, event, AgentWebSearchState::Failed, report);
    } else if (done) {
        if (const auto* response = member_of(&event, "response")) {
            acc.response = *response;
            if (const auto* output = member_of(response, "output"); output && output->is_array()) {
                // The final output may be the first place where a search's queries or sources
                // appear, so its calls are recorded again. Unchanged ones produce no second
                // report.
                for (const auto& item : output->get_array()) {
                    if (string_of(&item, "type") == std::optional<std::string_view>("web_search_call")) {
                        record_from(acc, item, item_done_state(item), report);
                    }
                }
            }
            acc.citations = response_citations(*response);
        }
    }
    if (search_tx) {
        for (auto& e : report) search_tx->send(std::move(e));
    }
    return done;
}

// Closes pending searches under the error's own code, then returns the error for the caller to
// throw.
AppError stream_failure(StreamAccumulator& acc, AppError error, const SearchEventSender* search_tx) {
    const bool started = !acc.text.empty() || !acc.calls.empty() || !acc.events.empty();
    auto failed = acc.fail_pending_searches(error.code.value_or("llm_responses_stream_error"));
    if (search_tx) {
        for (auto& e : failed) search_tx->send(std::move(e));
    }
    // Replaces any earlier details. "false" means that no text, call or search event had been
    // recorded when the stream failed.
    error.details = std::string("response_started=") + (started ? "true" : "false");
    return error;
}

AppError build_responses_stream_decode_error(const Utf8DecodeError& error) {
    return stream_error("LLM Responses stream contained invalid UTF-8: " + error.description,
                        "llm_responses_stream_decode_error", "上游 LLM 流式响应编码异常，请稍后重试。");
}

AppError build_responses_stream_incomplete_error() {
    return stream_error("LLM Responses stream ended before a completion event", "llm_responses_stream_incomplete",
                        "上游 LLM 流式响应未完整结束，请稍后重试。");
}

boost::asio::awaitable<std::optional<SseLine>> SseLineReader::next() {
    for (;;) {
        // After the end of the body, the first call yields the unterminated last line, if there is
        // one, and later calls yield none.
        auto line = ended_ ? lines_.take_remaining() : lines_.next_line();
        if (line || ended_) co_return line;
        std::optional<std::string> chunk;
        std::optional<AppError> failure;
        try {
            chunk = co_await body_.next_chunk();
        } catch (const http::client::Error& e) {
            failure = upstream::build_transport_error(e);
        }
        if (failure) throw std::move(*failure);
        // An absent chunk marks the end of the body; the loop then runs once more to collect the
        // remainder.
        if (chunk) lines_.push(*chunk);
        else ended_ = true;
    }
}

boost::asio::awaitable<bj::object> read_stream(http::client::StreamingResponse& body, StreamAccumulator& acc,
                                               const SearchEventSender* search_tx, const TextSender* text_tx,
                                               bool web_search_requested) {
    SseLineReader reader(body);
    for (;;) {
        std::optional<SseLine> line;
        std::optional<AppError> failure;
        try {
            line = co_await reader.next();
        } catch (AppError& e) {
            failure = std::move(e);
        }
        if (failure) throw stream_failure(acc, std::move(*failure), search_tx);
        // The body ended with neither a completion event nor "[DONE]", so the text gathered so far
        // is not returned as a full answer.
        if (!line) break;
        if (auto* bad = std::get_if<Utf8DecodeError>(&*line)) {
            throw stream_failure(acc, build_responses_stream_decode_error(*bad), search_tx);
        }
        // Stays outside the try block above, because its errors have already been through
        // stream_failure. Returning on the first finishing line leaves anything after it unread.
        if (process_stream_line(std::get<std::string>(*line), acc, search_tx, text_tx, web_search_requested)) {
            co_return acc.to_message();
        }
    }
    throw stream_failure(acc, build_responses_stream_incomplete_error(), search_tx);
}

}  // namespace velmor::server::routes::llm::responses_api
