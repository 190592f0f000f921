/*
 * Translates LLM conversations between chat messages and Responses items, in both directions.
 * Going out, convert_payload walks the messages in order, lifts system and developer texts into
 * one instructions string and turns the rest into input items; coming back,
 * convert_output_to_openai_message picks the answer text, the tool calls and the items worth
 * replaying. Both directions filter through responses_replay_item, so what is stored under
 * "_responses_output" passes the same test again when it is sent. Members are read through small
 * helpers that yield nothing on a missing member or a wrong type, so malformed input shrinks the
 * result.
 */
#include "server/routes/llm_responses_contract.hpp"

#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "server/utils/storage.hpp"

namespace velmor::server::routes::llm_responses_contract {
namespace {

namespace bj = boost::json;
using utils::storage::trim_white_space;

const bj::value* member_of(const bj::value& v, std::string_view name) {
    const auto* obj = v.if_object();
    return obj ? obj->if_contains(name) : nullptr;
}

// The view points into v, so it is valid only while that value lives unchanged. Absent and
// non-string members look the same to the caller, whereas an empty string is returned as an empty
// view.
std::optional<std::string_view> string_of(const bj::value& v, std::string_view name) {
    const auto* m = member_of(v, name);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_string());
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// A string member that is not blank, trimmed.
std::optional<std::string> trimmed_string_of(const bj::value& v, std::string_view name) {
    auto s = string_of(v, name);
    if (!s || is_blank(*s)) return std::nullopt;
    return std::string(trim_white_space(*s));
}

// holder is the object that carries "arguments": the "function" member of a chat tool call, or the
// Responses item itself. Text passes through untouched, even when empty, because both shapes carry
// arguments as a JSON string; an object such as {"a":1} is serialized to that form, and a missing
// member becomes "{}".
std::string arguments_text(const bj::value* holder) {
    const auto* args = holder ? member_of(*holder, "arguments") : nullptr;
    if (!args) return "{}";
    if (args->is_string()) return std::string(args->get_string());
    try {
        return bj::serialize(*args);
    } catch (const std::exception&) {
        return "{}";
    }
}

std::string_view role_of(const bj::value& message) {
    auto r = string_of(message, "role");
    return r ? *r : std::string_view("user");
}

// Content parts of a user message; empty when none survive.
bj::array user_content_parts(const bj::array& content) {
    bj::array parts;
    for (const auto& el : content) {
        if (el.is_string()) {
            if (!el.get_string().empty()) parts.push_back(bj::object{{"type", "input_text"}, {"text", el.get_string()}});
            continue;
        }
        if (!el.is_object()) continue;
        if (string_of(el, "type") == std::optional<std::string_view>("image_url")) {
            std::optional<std::string_view> url;
            // The address is looked for in the nested form {"image_url":{"url":...}} first, then
            // as "url" on the part itself. With neither, or a blank one, the part is dropped, and
            // the continue below keeps it from being read as text.
            if (const auto* iu = member_of(el, "image_url"); iu && iu->is_object()) url = string_of(*iu, "url");
            if (!url) url = string_of(el, "url");
            if (url && !is_blank(*url)) {
                parts.push_back(bj::object{{"type", "input_image"},
                                           {"image_url", std::string(trim_white_space(*url))},
                                           {"detail", "auto"}});
            }
            continue;
        }
        auto text = string_of(el, "text");
        if (!text) text = string_of(el, "content");
        if (text && !text->empty()) parts.push_back(bj::object{{"type", "input_text"}, {"text", *text}});
    }
    return parts;
}

}  // namespace

std::string extract_message_text(const bj::value* content) {
    if (!content) return {};
    if (content->is_string()) return std::string(content->get_string());
    auto text_of_object = [](const bj::value& v) -> std::string {
        if (auto t = string_of(v, "text")) return std::string(*t);
        if (auto c = string_of(v, "content")) return std::string(*c);
        return {};
    };
    if (content->is_array()) {
        std::string out;
        // Pieces are joined with no separator: ["a", {"text":"b"}, 3] gives "ab", the number being
        // skipped.
        for (const auto& el : content->get_array()) {
            if (el.is_string()) out.append(el.get_string());
            else if (el.is_object()) out += text_of_object(el);
        }
        return out;
    }
    if (content->is_object()) return text_of_object(*content);
    return {};
}

void append_text(std::string& buffer, const bj::value& value) {
    if (value.is_string()) {
        buffer.append(value.get_string());
    } else if (value.is_array()) {
        for (const auto& el : value.get_array()) append_text(buffer, el);
    } else if (value.is_object()) {
        // Every listed member that is present adds its text, in this order and not in the order of
        // the JSON, so {"content":"b","text":"a"} gives "ab". Numbers, booleans and nulls add
        // nothing, and members outside the list, such as "arguments", stay out of the text.
        for (auto name : {"text", "content", "parts", "value", "output_text", "delta"}) {
            if (const auto* m = value.get_object().if_contains(name)) append_text(buffer, *m);
        }
    }
}

// Flattens the chat form {"type":"function","function":{"name":...}} into the Responses form,
// where name, description and parameters sit beside "type". A web search tool is reduced to its
// type, which drops its other members. A function without a usable name gives nothing, and
// convert_payload leaves it out of the list.
std::optional<bj::object> convert_tool(const bj::value& tool) {
    if (string_of(tool, "type") == std::optional<std::string_view>("web_search")) {
        return bj::object{{"type", "web_search"}};
    }
    const auto* function = member_of(tool, "function");
    if (!function || !function->is_object()) return std::nullopt;
    auto name = trimmed_string_of(*function, "name");
    if (!name) return std::nullopt;
    bj::object out{{"type", "function"}, {"name", *name}};
    if (const auto* params = member_of(*function, "parameters")) {
        out["parameters"] = *params;
    } else {
        out["parameters"] = bj::object{{"type", "object"}, {"properties", bj::object{}}};
    }
    if (auto description = trimmed_string_of(*function, "description")) out["description"] = *description;
    if (const auto* strict = member_of(*function, "strict"); strict && strict->is_bool()) out["strict"] = *strict;
    return out;
}

std::optional<bj::object> openai_tool_call_to_item(const bj::value& tool_call) {
    const auto* function = member_of(tool_call, "function");
    if (!function) return std::nullopt;
    auto name = trimmed_string_of(*function, "name");
    if (!name) return std::nullopt;
    // Without an id the function name stands in, so the item still has a call_id:
    // {"function":{"name":"f"}} gives "f".
    auto call_id = trimmed_string_of(tool_call, "id").value_or(*name);
    return bj::object{{"type", "function_call"}, {"call_id", call_id}, {"name", *name}, {"arguments", arguments_text(function)}};
}

// Decides which output items may go back to the endpoint, and in which form. An assistant message
// is rebuilt from its role and joined text, so its other members are dropped; this test comes
// before the type test and therefore applies whatever type the item names. A function_call needs
// both a name and a call_id, because its output is matched by that id. An item of another type,
// such as reasoning, is refused.
std::optional<bj::value> responses_replay_item(const bj::value& item) {
    if (string_of(item, "role") == std::optional<std::string_view>("assistant")) {
        auto text = extract_message_text(member_of(item, "content"));
        if (is_blank(text)) return std::nullopt;
        return bj::value(bj::object{{"role", "assistant"}, {"content", text}});
    }
    auto type = string_of(item, "type");
    if (type == std::optional<std::string_view>("function_call")) {
        auto name = trimmed_string_of(item, "name");
        auto call_id = trimmed_string_of(item, "call_id");
        if (!name || !call_id) return std::nullopt;
        return bj::value(bj::object{
            {"type", "function_call"}, {"call_id", *call_id}, {"name", *name}, {"arguments", arguments_text(&item)}});
    }
    if (type == std::optional<std::string_view>("web_search_call")) {
        if (!trimmed_string_of(item, "id")) return std::nullopt;
        return item;
    }
    return std::nullopt;
}

bj::object convert_payload(const bj::value& payload) {
    bj::object out{{"store", false}};
    const auto* obj = payload.if_object();
    if (!obj) {
        out["input"] = bj::array();
        return out;
    }
    for (auto name : {"model", "temperature", "stream", "parallel_tool_calls", "group", "tool_choice", "include", "reasoning"}) {
        if (const auto* v = obj->if_contains(name)) out[name] = *v;
    }
    if (const auto* v = obj->if_contains("max_tokens")) out["max_output_tokens"] = *v;

    bj::array input;
    std::vector<std::string> instructions;
    if (const auto* messages = obj->if_contains("messages"); messages && messages->is_array()) {
        for (const auto& message : messages->get_array()) {
            auto role = role_of(message);
            const auto* content = member_of(message, "content");
            if (role == "system" || role == "developer") {
                auto text = extract_message_text(content);
                // System texts leave the message sequence: they go to "instructions" in their
                // original order, wherever in the conversation they stood.
                if (!is_blank(text)) instructions.push_back(std::move(text));
            } else if (role == "assistant") {
                // A stored replay list stands for the whole turn. The continue skips "content" and
                // "tool_calls", which describe the same output, so that text and calls are not
                // sent twice; this holds even if the list is empty or none of its items qualify.
                if (const auto* replay = member_of(message, "_responses_output"); replay && replay->is_array()) {
                    for (const auto& item : replay->get_array()) {
                        if (auto r = responses_replay_item(item)) input.push_back(std::move(*r));
                    }
                    continue;
                }
                auto text = extract_message_text(content);
                if (!is_blank(text)) input.push_back(bj::object{{"role", "assistant"}, {"content", text}});
                if (const auto* calls = member_of(message, "tool_calls"); calls && calls->is_array()) {
                    for (const auto& call : calls->get_array()) {
                        if (auto item = openai_tool_call_to_item(call)) input.push_back(std::move(*item));
                    }
                }
            } else if (role == "tool") {
                auto call_id = trimmed_string_of(message, "tool_call_id");
                // An output without a call id cannot be tied to a call, so it is dropped; an empty
                // output with an id is still sent.
                if (!call_id) continue;
                input.push_back(bj::object{
                    {"type", "function_call_output"}, {"call_id", *call_id}, {"output", extract_message_text(content)}});
            } else if (role == "user") {
                bj::array parts;
                if (content && content->is_array()) parts = user_content_parts(content->get_array());
                if (!parts.empty()) {
                    input.push_back(bj::object{{"role", "user"}, {"content", std::move(parts)}});
                } else {
                    input.push_back(bj::object{{"role", "user"}, {"content", extract_message_text(content)}});
                }
            } else {
                input.push_back(bj::object{{"role", "user"}, {"content", extract_message_text(content)}});
            }
        }
    }
    out["input"] = std::move(input);
    if (!instructions.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < instructions.size(); ++i) {
            if (i) joined += "\n\n";
            joined += instructions[i];
        }
        out["instructions"] = joined;
    }
    if (const auto* tools = obj->if_contains("tools"); tools && tools->is_array()) {
        bj::array converted;
        for (const auto& tool : tools->get_array()) {
            if (auto t = convert_tool(tool)) converted.push_back(std::move(*t));
        }
        if (!converted.empty()) out["tools"] = std::move(converted);
    }
    return out;
}

bj::object convert_output_to_openai_message(const bj::value& output) {
    std::string content;
    auto nested = [&](std::string_view outer, std::string_view inner) -> const bj::value* {
        const auto* o = member_of(output, outer);
        return o ? member_of(*o, inner) : nullptr;
    };
    const bj::value* candidates[] = {
        member_of(output, "output_text"), member_of(output, "output"),       member_of(output, "content"),
        member_of(output, "text"),        nested("message", "content"),      nested("message", "output_text"),
        nested("response", "output_text"), nested("response", "output"),
    };
    // The first candidate with text that is not blank wins and the rest are ignored, so the same
    // answer given in two places is not doubled. With {"output":[{"content":[{"text":"Hi"}]}]}
    // there is no "output_text", and walking "output" yields "Hi".
    for (const auto* c : candidates) {
        if (!c) continue;
        std::string buffer;
        append_text(buffer, *c);
        if (!is_blank(buffer)) {
            content = std::move(buffer);
            break;
        }
    }

    bj::array tool_calls;
    bj::array replay;
    if (const auto* items = member_of(output, "output"); items && items->is_array()) {
        // A function_call item can land in both lists: tool_calls serves readers of the chat form,
        // and replay preserves it for a later request. The replay test is stricter, as it also
        // requires a call_id.
        for (const auto& item : items->get_array()) {
            if (string_of(item, "type") == std::optional<std::string_view>("function_call")) {
                if (auto name = trimmed_string_of(item, "name")) {
                    // "id" is consulted only when "call_id" is missing altogether.
                    const char* id_member = member_of(item, "call_id") ? "call_id" : "id";
                    auto id = trimmed_string_of(item, id_member).value_or(*name);
                    tool_calls.push_back(bj::object{
                        {"id", id},
                        {"type", "function"},
                        {"function", bj::object{{"name", *name}, {"arguments", arguments_text(&item)}}}});
                }
            }
            if (auto r = responses_replay_item(item)) replay.push_back(std::move(*r));
        }
    }
    bj::object message{{"role", "assistant"}, {"content", content}};
    if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
    if (!replay.empty()) message["_responses_output"] = std::move(replay);
    return message;
}

}  // namespace velmor::server::routes::llm_responses_contract
