// Reply text and JSON extraction of LlmClient.
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "server/routes/llm/client.hpp"
#include "server/routes/llm/stream/upstream.hpp"
#include "server/routes/llm/text_util.hpp"

namespace velmor::server::routes::llm {

namespace {

namespace bj = boost::json;

// Accepts null and non-object input and answers null for both, so lookups can be chained without a
// check at each step.
const bj::value* member(const bj::value* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    return v->as_object().if_contains(key);
}

// Follows object keys from the root and stops with null at the first one that is missing. It
// cannot step into an array, so callers pick the first choice or candidate themselves before
// calling it.
const bj::value* path(const bj::value& root, std::initializer_list<std::string_view> keys) {
    const bj::value* v = &root;
    for (auto k : keys) {
        v = member(v, k);
        if (!v) return nullptr;
    }
    return v;
}

std::string gathered(const bj::value* v) {
    std::string out;
    if (v) LlmClient::append_text_content(out, *v);
    return out;
}

std::size_t array_len(const bj::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_array() ? v->as_array().size() : 0;
}

// Turns a parse exception into an empty result. The parser's message is copied out only when the
// caller passes a place for it.
std::optional<bj::value> parse_quiet(std::string_view text, std::string* error = nullptr) {
    try {
        return json::parse(text);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

}  // namespace

// Walks strings, arrays and objects recursively and appends whatever text it finds, with no
// separator between pieces. In an object all the listed keys that exist contribute, in list order:
// {"content":"b","text":"a"} gives "ab". Numbers, booleans and null add nothing.
void LlmClient::append_text_content(std::string& out, const bj::value& value) {
    if (value.is_string()) {
        out.append(value.as_string());
    } else if (value.is_array()) {
        for (const auto& el : value.as_array()) append_text_content(out, el);
    } else if (value.is_object()) {
        const auto& o = value.as_object();
        for (auto k : {"text", "content", "parts", "value", "output_text", "output", "delta", "reasoning_content", "reasoning"})
            if (auto* m = o.if_contains(k)) append_text_content(out, *m);
    }
}

// Tries the known reply shapes from the most specific to the loosest and returns the first text
// that is not blank, untrimmed. If none fits, it unwraps arrays and common envelope keys and tries
// again on what is inside. An empty string means that nothing was found; it never throws for an
// unknown shape.
std::string LlmClient::extract_text_response_with_depth(const bj::value& reply, bool gemini, unsigned depth) {
    auto try_candidate = [](const bj::value* v) -> std::optional<std::string> {
        std::string t = gathered(v);
        if (!is_blank(t)) return t;
        return std::nullopt;
    };
    const bj::object* o = reply.if_object();
    // A "candidates" key is enough to try the Gemini shape even when the caller did not ask for
    // it. A blank result does not end the search; the other shapes below still get their turn.
    if (gemini || (o && o->contains("candidates"))) {
        if (auto* c = member(&reply, "candidates"); c && c->is_array() && !c->as_array().empty())
            if (auto t = try_candidate(path(c->as_array()[0], {"content", "parts"}))) return *t;
    }
    if (auto* ch = member(&reply, "choices"); ch && ch->is_array() && !ch->as_array().empty()) {
        const bj::value& c = ch->as_array()[0];
        // The order matters: answer text comes before the reasoning fields, so reasoning is
        // returned only when the first choice holds no answer text in any of the earlier places.
        for (auto keys : std::initializer_list<std::initializer_list<std::string_view>>{
                 {"message", "content"}, {"delta", "content"}, {"message", "output_text"}, {"text"},
                 {"message", "reasoning_content"}, {"message", "reasoning"}, {"delta", "reasoning_content"},
                 {"delta", "reasoning"}})
            if (auto t = try_candidate(path(c, keys))) return *t;
    }
    for (auto keys : std::initializer_list<std::initializer_list<std::string_view>>{
             {"output_text"}, {"output"}, {"content"}, {"text"}, {"message", "content"}, {"message", "output_text"},
             {"message", "reasoning_content"}, {"message", "reasoning"}, {"response", "output_text"},
             {"response", "output"}, {"response", "content"}, {"response", "reasoning"}})
        if (auto t = try_candidate(path(reply, keys))) return *t;
    // The depth counts envelopes that may still be opened. At 0 the direct shapes above have been
    // tried but nothing nested is entered, which bounds the recursion on deeply wrapped replies.
    if (depth == 0) return {};
    auto inner = [&](const bj::value& v) {
        bool g = gemini || (v.is_object() && v.as_object().contains("candidates"));
        return extract_text_response_with_depth(v, g, depth - 1);
    };
    if (reply.is_array()) {
        for (const auto& el : reply.as_array())
            if (auto t = inner(el); !is_blank(t)) return t;
    } else if (o) {
        for (auto k : {"data", "result", "response", "payload", "body", "message"})
            if (auto* m = o->if_contains(k))
                if (auto t = inner(*m); !is_blank(t)) return t;
    }
    return {};
}

// Takes only plain strings: a string "text" wins over a string "content", and nested structures
// are not searched as append_text_content does. Array parts are joined without a separator, and
// parts without text, such as images, add nothing.
std::string LlmClient::extract_openai_message_text(const bj::value& content) {
    auto of_object = [](const bj::object& o) -> std::string {
        if (auto* t = o.if_contains("text"); t && t->is_string()) return std::string(t->as_string());
        if (auto* c = o.if_contains("content"); c && c->is_string()) return std::string(c->as_string());
        return {};
    };
    if (content.is_string()) return std::string(content.as_string());
    if (content.is_object()) return of_object(content.as_object());
    std::string out;
    if (content.is_array())
        for (const auto& el : content.as_array()) {
            if (el.is_string()) out.append(el.as_string());
            else if (el.is_object()) out += of_object(el.as_object());
        }
    return out;
}

// Gives the text that one stream event adds, or an empty string when it adds none. The result is
// not trimmed, since a chunk may be just the space between two words.
std::string LlmClient::extract_stream_chunk_text(const bj::value& chunk, bool gemini) {
    if (auto* t = member(&chunk, "type"); t && t->is_string()) {
        std::string_view ty = t->as_string();
        if (ty == "response.output_text.delta") {
            auto* d = member(&chunk, "delta");
            return d && d->is_string() ? std::string(d->as_string()) : std::string{};
        }
        // Other Responses events, such as the closing ones, can carry text that the deltas already
        // delivered. Letting them reach the generic extraction below would put that text into the
        // output twice.
        if (ty.starts_with("response.") || ty.ends_with(".done")) return {};
    }
    if (gemini || member(&chunk, "candidates")) {
        std::string out;
        auto* c = member(&chunk, "candidates");
        if (c && c->is_array() && !c->as_array().empty())
            if (auto* parts = path(c->as_array()[0], {"content", "parts"}); parts && parts->is_array())
                for (const auto& p : parts->as_array()) {
                    // Parts flagged as thought are left out of the visible text. A chunk made only
                    // of such parts returns empty here and does not fall through to the generic
                    // search, which would pick the thought up again.
                    if (auto* th = member(&p, "thought"); th && th->is_bool() && th->as_bool()) continue;
                    if (auto* tx = member(&p, "text"); tx && tx->is_string()) out.append(tx->as_string());
                }
        return out;
    }
    // Once the first choice has a delta, its "content" alone decides the result. A delta with just
    // a role or reasoning_content therefore gives an empty string.
    if (auto* ch = member(&chunk, "choices"); ch && ch->is_array() && !ch->as_array().empty())
        if (auto* delta = member(&ch->as_array()[0], "delta")) return gathered(member(delta, "content"));
    return extract_text_response_with_depth(chunk, false, 4);
}

// Objects pass through, null becomes an empty object, and anything else is wrapped: [1,2] becomes
// {"value":[1,2]}.
bj::object LlmClient::ensure_json_object(bj::value value) {
    if (value.is_object()) return std::move(value.as_object());
    if (value.is_null()) return {};
    bj::object o;
    o["value"] = std::move(value);
    return o;
}

// Strips code fences, skips any prose before the first bracket and parses the rest. If that fails,
// it retries on the text up to the last closing bracket of the same kind as the opening one.
// Throws a 502 AppError when there is no bracket at all or both attempts fail.
bj::value LlmClient::extract_json(std::string_view text) {
    std::string_view c = trim_ws(text);
    while (c.starts_with("```json")) c.remove_prefix(7);
    while (c.starts_with("```")) c.remove_prefix(3);
    while (c.ends_with("```")) c.remove_suffix(3);
    c = trim_ws(c);
    auto start = c.find_first_of("{[");
    if (start == std::string_view::npos) throw AppError::new_("No JSON found in response", 502);
    std::string_view j = c.substr(start);
    std::string direct_error;
    if (auto v = parse_quiet(j, &direct_error)) return std::move(*v);
    SPDLOG_WARN("[Velmor] extract_json: Direct JSON parse failed (content_len={}). LLM output may have been truncated. "
                "Attempting recovery...",
                c.size());
    // For `{"a":1} done` the last '}' is at index 6 of 12 bytes, so 5 bytes are cut and `{"a":1}`
    // is parsed. Text is only ever cut, and no missing bracket is added, so `{"a":{"b":1}` fails
    // again.
    char k = j.front() == '[' ? ']' : '}';
    auto last = j.rfind(k);
    if (last != std::string_view::npos) {
        std::size_t after = j.size() - last - 1;
        if (after > 0)
            SPDLOG_WARN("[Velmor] extract_json: Truncated {} bytes after last '{}'. Some data may be lost. Consider "
                        "increasing max_tokens.",
                        after, k);
        if (auto v = parse_quiet(j.substr(0, last + 1))) {
            // Counts only mean something for a storyboard answer: an object with none of its
            // lists gets no count line.
            if (const auto* o_ptr = v->if_object();
                o_ptr && (o_ptr->contains("characters") || o_ptr->contains("scenes") || o_ptr->contains("props"))) {
                const auto& o = *o_ptr;
                SPDLOG_WARN("[Velmor] extract_json: Recovered truncated JSON - characters: {}, scenes: {}, props: {}. "
                            "Results may be incomplete!",
                            array_len(o, "characters"), array_len(o, "scenes"), array_len(o, "props"));
            }
            return std::move(*v);
        }
    }
    // The log gets a redacted snippet of at most 500, while the error details carry only the
    // length and the parser message. That message is from the first attempt; the retry does not
    // record its own.
    SPDLOG_WARN("[Velmor] extract_json: JSON parse failed direct_error={} content_len={} snippet={}", direct_error, c.size(),
                upstream::truncate_for_log(redact_secrets(j), 500));
    AppError e = AppError::with_hint("JSON parse failed", "上游 LLM 返回的 JSON 无法解析，请检查模型输出格式或稍后重试。", 502)
                     .with_code("llm_json_parse_failed");
    e.details = "content_len=" + std::to_string(c.size()) + " direct_error=" + direct_error;
    throw e;
}

// With preserve_raw_output unset, a parse failure reaches the caller. With it set, the raw text is
// returned in both cases, and a failure becomes an empty "shots" list with a message for the user,
// so the model's answer is not lost.
LlmJsonResponse LlmClient::decode_json_output(const std::string& text, BillingUsageFacts facts, bool preserve_raw_output) {
    if (!preserve_raw_output) return LlmJsonResponse{std::move(facts), std::nullopt, extract_json(text)};
    try {
        // Parsing comes before facts is moved, so the catch branch still has the usage to return
        // when extract_json throws.
        auto v = extract_json(text);
        return LlmJsonResponse{std::move(facts), StoryboardOutputRecovery{text, std::nullopt}, std::move(v)};
    } catch (const AppError&) {
        bj::object shots;
        shots["shots"] = bj::array{};
        return LlmJsonResponse{std::move(facts),
                               StoryboardOutputRecovery{text, "模型响应无法完整解析，原始内容已保留，请手动修正。"},
                               std::move(shots)};
    }
}

}  // namespace velmor::server::routes::llm
