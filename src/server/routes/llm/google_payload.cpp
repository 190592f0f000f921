// Native Gemini request bodies from chat-completion payloads, and Gemini replies back as
// chat-completion assistant messages.
#include <map>

#include "json/json.hpp"
#include "server/routes/llm/client.hpp"
#include "server/routes/llm/google_content.hpp"
#include "server/routes/llm/text_util.hpp"

namespace velmor::server::routes::llm {

namespace {

namespace bj = boost::json;

// Null and non-object input give null, so calls can be nested, as in get(get(&c, "function"),
// "name"), without checks between them.
const bj::value* get(const bj::value* v, std::string_view k) {
    return v && v->is_object() ? v->as_object().if_contains(k) : nullptr;
}

std::string role_of(const bj::value& m) {
    auto* r = get(&m, "role");
    return r && r->is_string() ? std::string(r->as_string()) : "user";
}

// Returns a copy, with null standing for a missing content field; the converters turn null into no
// parts or an empty string.
bj::value content_of(const bj::value& m) {
    auto* c = get(&m, "content");
    return c ? *c : bj::value(nullptr);
}

// Copies the values unchanged under Gemini's names. A field missing from the payload stays
// missing, so the service's own default applies.
bj::object generation_config(const bj::object& payload) {
    bj::object g;
    if (auto* t = payload.if_contains("temperature")) g["temperature"] = *t;
    if (auto* m = payload.if_contains("max_tokens")) g["maxOutputTokens"] = *m;
    return g;
}

// Missing, non-string and blank values all count as absent, so callers need a single check before
// using a name, id or signature.
std::optional<std::string> nonblank_trimmed(const bj::value* v) {
    if (!v || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
    return std::string(trim_ws(v->as_string()));
}

// Arguments or results given as JSON text, an object or anything else.
bj::object object_from(const bj::value* v) {
    if (!v) return {};
    if (v->is_string()) {
        auto t = trim_ws(v->as_string());
        if (t.empty()) return {};
        // Gemini requires an object here, so other JSON is wrapped: the text "[1]" becomes
        // {"value":[1]}. Text that does not parse is kept as it is: "done" becomes {"raw":"done"}.
        try {
            return LlmClient::ensure_json_object(json::parse(t));
        } catch (const std::exception&) {
            bj::object o;
            o["raw"] = std::string(t);
            return o;
        }
    }
    if (v->is_object()) return v->as_object();
    return LlmClient::ensure_json_object(*v);
}

const bj::array* messages_of(const bj::value& payload) {
    auto* m = get(&payload, "messages");
    return m && m->is_array() ? &m->as_array() : nullptr;
}

}  // namespace

// Builds the request for a chat without tools. System messages leave the turn list and go to
// system_instruction, while messages that convert to no parts are skipped, so no turn with an
// empty parts list is sent.
bj::object LlmClient::convert_to_google_payload(const bj::value& payload) {
    bj::array contents;
    std::optional<bj::array> system;
    if (auto* msgs = messages_of(payload))
        for (const auto& m : *msgs) {
            std::string role = role_of(m);
            bj::array parts = google_content::convert_openai_content_to_google_parts(content_of(m));
            if (parts.empty()) continue;
            if (role == "system") {
                system = std::move(parts);
                continue;
            }
            bj::object turn;
            // Gemini knows just two speakers in contents, so assistant becomes "model" and every
            // other role that gets here becomes "user".
            turn["role"] = role == "assistant" ? "model" : "user";
            turn["parts"] = std::move(parts);
            contents.emplace_back(std::move(turn));
        }
    bj::object out;
    out["contents"] = std::move(contents);
    if (system) {
        bj::object si;
        si["parts"] = std::move(*system);
        out["system_instruction"] = std::move(si);
    }
    out["generationConfig"] = payload.is_object() ? generation_config(payload.as_object()) : bj::object{};
    return out;
}

// Builds the request for a chat with function tools, Google search or both. Messages are handled
// in order in a single pass, because a tool result finds its function name through an assistant
// call seen earlier.
bj::object LlmClient::convert_to_google_tool_payload(const bj::value& payload, bool google_search) {
    // Maps a tool call id to its function name. OpenAI tool messages refer to the call by id,
    // whereas a Gemini functionResponse must state the name.
    std::map<std::string, std::string> names;
    std::vector<std::string> system_texts;
    bj::array contents;
    if (auto* msgs = messages_of(payload))
        for (const auto& m : *msgs) {
            std::string role = role_of(m);
            if (role == "system") {
                std::string text = extract_openai_message_text(content_of(m));
                if (!is_blank(text)) system_texts.push_back(std::move(text));
            } else if (role == "assistant") {
                auto* calls = get(&m, "tool_calls");
                // Names are recorded before the native content check below, whose continue would
                // otherwise skip them and leave the following tool results without their function
                // name.
                if (calls && calls->is_array())
                    for (const auto& c : calls->as_array()) {
                        auto* fn = get(&c, "function");
                        auto name = nonblank_trimmed(get(fn, "name"));
                        auto id = nonblank_trimmed(get(&c, "id"));
                        if (name && id) names[*id] = *name;
                    }
                // A turn that came from Gemini carries its original content, stored by
                // convert_google_tool_response_to_openai_message. Sending that back keeps the
                // parts and signatures that the OpenAI form cannot fully express. Empty content or
                // an empty parts list falls back to rebuilding the turn from the message fields.
                if (auto* native = get(&m, "_google_native_content"); native && native->is_object()) {
                    auto* p = native->as_object().if_contains("parts");
                    if (!native->as_object().empty() && p && p->is_array() && !p->as_array().empty()) {
                        bj::object copy = native->as_object();
                        copy["role"] = "model";
                        contents.emplace_back(std::move(copy));
                        continue;
                    }
                }
                bj::array parts;
                std::string text = extract_openai_message_text(content_of(m));
                if (!is_blank(text)) {
                    bj::object tp;
                    tp["text"] = text;
                    parts.emplace_back(std::move(tp));
                }
                if (calls && calls->is_array())
                    for (const auto& c : calls->as_array()) {
                        const bj::value* fn = get(&c, "function");
                        auto name = nonblank_trimmed(get(fn, "name"));
                        if (!name) continue;
                        bj::object call;
                        call["name"] = *name;
                        call["args"] = object_from(get(fn, "arguments"));
                        if (auto id = nonblank_trimmed(get(&c, "id"))) call["id"] = *id;
                        bj::object part;
                        part["functionCall"] = std::move(call);
                        const bj::value* sig = nullptr;
                        // The signature may sit on the call or on its function, in either
                        // spelling. The first key found wins, with the call before the function,
                        // and it is sent only if it is a string that is not blank.
                        for (auto [holder, key] : {std::pair{&c, "thoughtSignature"}, std::pair{&c, "thought_signature"},
                                                   std::pair{fn, "thoughtSignature"}, std::pair{fn, "thought_signature"}})
                            if ((sig = get(holder, key))) break;
                        if (auto s = nonblank_trimmed(sig)) part["thoughtSignature"] = *s;
                        const bj::value* th = get(&c, "thought");
                        if (!th) th = get(fn, "thought");
                        if (th && th->is_bool()) part["thought"] = th->as_bool();
                        parts.emplace_back(std::move(part));
                    }
                // An assistant message with no text and no named call leaves no turn behind.
                if (!parts.empty()) {
                    bj::object turn;
                    turn["role"] = "model";
                    turn["parts"] = std::move(parts);
                    contents.emplace_back(std::move(turn));
                }
            } else if (role == "tool") {
                auto* tid = get(&m, "tool_call_id");
                std::string id = tid && tid->is_string() ? std::string(trim_ws(tid->as_string())) : "";
                std::string name = "tool";
                // The name recorded for the id comes first, then the message's own name, then the
                // literal "tool". If the assistant called "lookup" with id "c1", a result with
                // tool_call_id "c1" is sent as "lookup".
                if (!id.empty() && names.contains(id)) name = names[id];
                else if (auto n = nonblank_trimmed(get(&m, "name"))) name = *n;
                bj::object fr;
                fr["name"] = name;
                // The response must be an object, so a plain text result such as "ok" is sent as
                // {"raw":"ok"}.
                fr["response"] = object_from(get(&m, "content"));
                if (!id.empty()) fr["id"] = id;
                bj::object part;
                part["functionResponse"] = std::move(fr);
                bj::object turn;
                // Function results travel in a user turn, since the model is the one receiving
                // them.
                turn["role"] = "user";
                turn["parts"] = bj::array{std::move(part)};
                contents.emplace_back(std::move(turn));
            } else {
                bj::array parts = google_content::convert_openai_content_to_google_parts(content_of(m));
                if (parts.empty()) continue;
                bj::object turn;
                turn["role"] = "user";
                turn["parts"] = std::move(parts);
                contents.emplace_back(std::move(turn));
            }
        }
    bj::object out;
    out["contents"] = std::move(contents);
    // All system texts are kept and joined with a blank line between them. With none, the field is
    // left out altogether.
    if (!system_texts.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < system_texts.size(); ++i) joined += (i ? "\n\n" : "") + system_texts[i];
        bj::object tp;
        tp["text"] = joined;
        bj::object si;
        si["parts"] = bj::array{std::move(tp)};
        out["systemInstruction"] = std::move(si);
    }
    out["generationConfig"] = payload.is_object() ? generation_config(payload.as_object()) : bj::object{};
    auto* tools = get(&payload, "tools");
    if (tools && tools->is_array()) {
        bj::array decls;
        for (const auto& t : tools->as_array()) {
            auto* fn = get(&t, "function");
            if (!fn) continue;
            auto name = nonblank_trimmed(get(fn, "name"));
            if (!name) continue;
            auto* d = get(fn, "description");
            std::string desc = d && d->is_string() ? std::string(trim_ws(d->as_string())) : "";
            // The schema is a copy, so the clean-up does not touch the caller's payload. A
            // function without parameters is declared as taking an object with no properties.
            bj::value schema;
            if (auto* p = get(fn, "parameters")) schema = *p;
            else schema = bj::object{{"type", "object"}, {"properties", bj::object{}}};
            sanitize_gemini_compatible_json_schema(schema);
            bj::object decl;
            decl["name"] = *name;
            if (!desc.empty()) decl["description"] = desc;
            decl["parametersJsonSchema"] = std::move(schema);
            decls.emplace_back(std::move(decl));
        }
        bj::array groups;
        // Must be read before decls is moved into the group below, because toolConfig still
        // depends on it.
        bool has_decls = !decls.empty();
        if (has_decls) groups.emplace_back(bj::object{{"functionDeclarations", std::move(decls)}});
        if (google_search) groups.emplace_back(bj::object{{"googleSearch", bj::object{}}});
        if (!groups.empty()) out["tools"] = std::move(groups);
        bj::object config;
        // Functions alone leave the choice to the model with AUTO; functions together with search
        // use VALIDATED. If no function is usable and search is off, neither tools nor toolConfig
        // is written.
        if (has_decls) config["functionCallingConfig"] = bj::object{{"mode", google_search ? "VALIDATED" : "AUTO"}};
        if (google_search) config["includeServerSideToolInvocations"] = true;
        if (!config.empty()) out["toolConfig"] = std::move(config);
    } else if (google_search) {
        // Without a tools list search is the sole tool, so there is no function calling mode to
        // set.
        out["tools"] = bj::array{bj::object{{"googleSearch", bj::object{}}}};
        out["toolConfig"] = bj::object{{"includeServerSideToolInvocations", true}};
    }
    return out;
}

// Removes, in place and at every depth, each enum list that has a member other than a string. The
// whole list goes, not just the odd member: {"type":"integer","enum":[1,2]} becomes
// {"type":"integer"}, and ["a",null] is dropped as well. The type and the other keywords stay.
void LlmClient::sanitize_gemini_compatible_json_schema(bj::value& schema) {
    if (schema.is_array()) {
        for (auto& el : schema.as_array()) sanitize_gemini_compatible_json_schema(el);
    } else if (schema.is_object()) {
        auto& o = schema.as_object();
        // Erasing happens before the loop over the members, so the iteration never runs over an
        // object that is being changed. An "enum" that is not an array, such as a property of that
        // name, is left alone and searched like any other value.
        if (auto* e = o.if_contains("enum"); e && e->is_array()) {
            bool non_string = false;
            for (const auto& x : e->as_array()) non_string = non_string || !x.is_string();
            if (non_string) o.erase("enum");
        }
        for (auto& kv : o) sanitize_gemini_compatible_json_schema(kv.value());
    }
}

// Applies the same clean-up to a tools list that stays in OpenAI form, changing it in place.
// Entries without a function object or parameters are left as they are.
void LlmClient::sanitize_gemini_compatible_tools(bj::value& tools) {
    if (!tools.is_array()) return;
    for (auto& t : tools.as_array()) {
        auto* fn = t.is_object() ? t.as_object().if_contains("function") : nullptr;
        if (!fn || !fn->is_object()) continue;
        if (auto* p = fn->as_object().if_contains("parameters")) sanitize_gemini_compatible_json_schema(*p);
    }
}

// Turns the first candidate of a Gemini reply into an assistant message with joined text, tool
// calls and, if search was used, search metadata. A reply without candidates gives an assistant
// message with empty content and does not throw.
bj::object LlmClient::convert_google_tool_response_to_openai_message(const bj::value& reply) {
    // A local copy. The content and parts pointers taken below point into it, so it must not be
    // changed or reassigned after they are set.
    bj::value candidate = bj::object{};
    if (auto* c = get(&reply, "candidates"); c && c->is_array() && !c->as_array().empty()) candidate = c->as_array()[0];
    const bj::value* content = get(&candidate, "content");
    const bj::value* parts_v = get(content, "parts");
    const bj::array* parts = parts_v && parts_v->is_array() ? &parts_v->as_array() : nullptr;

    auto sources = web_search::google_grounding_sources(candidate);
    auto citations = web_search::google_grounding_citations(candidate);
    std::vector<std::string> queries;
    if (auto* q = get(get(&candidate, "groundingMetadata"), "webSearchQueries"); q && q->is_array())
        for (const auto& s : q->as_array())
            if (s.is_string()) queries.emplace_back(s.as_string());
    auto invocations = web_search::google_search_invocations(parts_v);

    std::string text;
    bj::array tool_calls;
    if (parts)
        for (const auto& p : *parts) {
            if (auto* t = get(&p, "text"); t && t->is_string() && !t->as_string().empty()) text.append(t->as_string());
            auto* fc = get(&p, "functionCall");
            auto name = nonblank_trimmed(get(fc, "name"));
            if (!name) continue;
            bj::value args = bj::object{};
            if (auto* a = get(fc, "args")) args = *a;
            else if (auto* a2 = get(fc, "arguments")) args = *a2;
            // OpenAI carries arguments as JSON text, not as an object. Missing or null arguments
            // become an empty object, and other non-object values are wrapped under "value".
            std::string args_text = json::write_in_order(ensure_json_object(std::move(args)));
            // A call without an id gets one from its place among the calls kept so far: with one
            // call already stored, the next becomes "google_call_2". The id is needed to match the
            // later tool result to this call.
            std::string id = nonblank_trimmed(get(fc, "id")).value_or("google_call_" + std::to_string(tool_calls.size() + 1));
            bj::object call;
            call["id"] = id;
            call["type"] = "function";
            call["function"] = bj::object{{"name", *name}, {"arguments", args_text}};
            const bj::value* sig = get(&p, "thoughtSignature");
            if (!sig) sig = get(&p, "thought_signature");
            // Stored under both spellings for readers of either one;
            // convert_to_google_tool_payload accepts both when the turn is sent back.
            if (auto s = nonblank_trimmed(sig)) {
                call["thought_signature"] = *s;
                call["thoughtSignature"] = *s;
            }
            if (auto* th = get(&p, "thought"); th && th->is_bool()) call["thought"] = th->as_bool();
            tool_calls.emplace_back(std::move(call));
        }
    bj::value message = bj::object{{"role", "assistant"}, {"content", text}};
    if (!tool_calls.empty()) message.as_object()["tool_calls"] = std::move(tool_calls);

    if (web_search::google_candidate_used_search(candidate)) {
        using web_search::AgentSearchEvent;
        std::vector<AgentSearchEvent> events;
        auto make = [&](std::string id, std::vector<std::string> qs, bool with_sources) {
            AgentSearchEvent e;
            e.call_id = std::move(id);
            e.state = web_search::AgentWebSearchState::Completed;
            e.provider = "google";
            e.action = web_search::AgentWebSearchAction::Search;
            e.queries = std::move(qs);
            if (with_sources) e.sources = sources;
            return e;
        };
        // Search can be reported without any invocation parts. One event with a made-up id then
        // stands for it and carries all the queries and sources.
        if (invocations.empty()) {
            events.push_back(make("google_search_1", queries, true));
        } else {
            // The sources belong to the reply as a whole, so only the first event gets them;
            // otherwise they would be repeated for each invocation.
            for (std::size_t i = 0; i < invocations.size(); ++i)
                events.push_back(make(invocations[i].first, invocations[i].second, i == 0));
        }
        std::vector<std::string> all;
        for (const auto& e : events) all.insert(all.end(), e.queries.begin(), e.queries.end());
        std::uint64_t query_count = all.size();
        // The query list in groundingMetadata wins over the queries of the invocations. If
        // invocations give "a" and "b" but the metadata lists "a" and "c", the first event gets
        // both metadata queries, the second is cleared and the count is 2. With no metadata list,
        // the invocation queries stay and are counted.
        if (!queries.empty()) {
            if (all != queries) {
                for (auto& e : events) e.queries.clear();
                events.front().queries = queries;
            }
            query_count = queries.size();
        }
        web_search::AgentWebSearchMetadata meta;
        // The size is taken before events is moved away two lines below.
        meta.call_count = events.size();
        meta.query_count = query_count;
        meta.events = std::move(events);
        meta.citations = std::move(citations);
        web_search::attach_web_search_metadata(message, std::move(meta));
    }
    // Keeps the untouched Gemini content, so the next request can replay this turn exactly instead
    // of rebuilding it from text and tool calls.
    if (content) message.as_object()["_google_native_content"] = *content;
    return std::move(message.as_object());
}

}  // namespace velmor::server::routes::llm
