// The fal LLM job input made from a chat-completion payload.
#include "server/routes/llm/client.hpp"
#include "server/routes/llm/text_util.hpp"

namespace velmor::server::routes::llm {

// Flattens a chat into one prompt string plus an optional system prompt. Model, prompt and the
// three sampling fields at the end are all that is carried over. Throws a bad request for a blank
// model or when no message has text.
boost::json::object LlmClient::convert_to_fal_llm_payload(const boost::json::value& payload) {
    namespace bj = boost::json;
    const bj::object* p = payload.if_object();
    const bj::value* m = p ? p->if_contains("model") : nullptr;
    if (!m || !m->is_string() || is_blank(m->as_string())) throw AppError::bad_request("model is required");
    std::string model(trim_ws(m->as_string()));
    // The bare name, in any ASCII letter case, is given its provider prefix; other model names
    // pass through trimmed.
    if (model.size() == 7 && iequals_ascii(model, "gpt-5.5")) model = "openai/gpt-5.5";
    std::vector<std::string> system_lines, prompt_lines;
    if (auto* msgs = p->if_contains("messages"); msgs && msgs->is_array())
        for (const auto& msg : msgs->as_array()) {
            const bj::object* mo = msg.if_object();
            std::string role = "user";
            if (mo)
                if (auto* r = mo->if_contains("role"); r && r->is_string()) role = std::string(r->as_string());
            const bj::value* c = mo ? mo->if_contains("content") : nullptr;
            std::string text(trim_ws(c ? extract_openai_message_text(*c) : std::string{}));
            if (text.empty()) continue;
            // User text goes in bare and other roles are labelled, so user "Hi" followed by
            // assistant "Yes" becomes "Hi", a blank line, then "Assistant: Yes".
            if (role == "system") system_lines.push_back(text);
            else if (role == "user") prompt_lines.push_back(text);
            else if (role == "assistant") prompt_lines.push_back("Assistant: " + text);
            else prompt_lines.push_back(role + ": " + text);
        }
    auto join = [](const std::vector<std::string>& v) {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "\n\n" : "") + v[i];
        return out;
    };
    std::string system = join(system_lines);
    std::string prompt = join(prompt_lines);
    // A chat with system text alone uses it as the prompt. The comparison below then keeps the
    // same text from being sent again as system_prompt.
    if (is_blank(prompt)) prompt = system;
    if (is_blank(prompt)) throw AppError::bad_request("prompt is required");
    bj::object out;
    out["prompt"] = prompt;
    out["model"] = model;
    if (!is_blank(system) && system != prompt) out["system_prompt"] = system;
    for (auto k : {"temperature", "max_tokens", "top_p"})
        if (auto* v = p->if_contains(k)) out[k] = *v;
    return out;
}

}  // namespace velmor::server::routes::llm
