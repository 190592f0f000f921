/*
 * Matches configuration text against fixed spellings and decides which endpoint an LLM line ends
 * up with. Blank settings come back as no value, while unknown modes and efforts become an
 * AppError. The resolver and the validator treat a conflict differently: the resolver quietly
 * falls back to chat completions, the validator throws. Validating an effort against the resolved
 * mode therefore also catches an effort on a line that fell back. URL checks compare parsed,
 * lower-cased hosts, and text that does not parse matches no provider.
 */
#include "server/routes/llm/llm_protocol.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

#include "server/routes/llm/text_util.hpp"
#include "server/routes/llm/fal_bridge.hpp"

namespace velmor::server::routes::llm {

namespace {

// Read in both directions, by as_str and by the effort parser. The names must stay lower case
// because the parser lowers its input before comparing.
constexpr std::array<std::pair<LlmReasoningEffort, std::string_view>, 7> EFFORTS{{
    {LlmReasoningEffort::none, "none"},
    {LlmReasoningEffort::minimal, "minimal"},
    {LlmReasoningEffort::low, "low"},
    {LlmReasoningEffort::medium, "medium"},
    {LlmReasoningEffort::high, "high"},
    {LlmReasoningEffort::xhigh, "xhigh"},
    {LlmReasoningEffort::max, "max"},
}};

// The message also becomes the user message, so callers must pass text fit to be shown.
AppError config_error(std::string_view message, const char* code) {
    return AppError::new_(std::string(message), 502).with_code(code).with_user_message(std::string(message));
}

}  // namespace

std::string_view as_str(LlmReasoningEffort effort) {
    for (auto [e, t] : EFFORTS)
        if (e == effort) return t;
    // Reached only by a value without a row in EFFORTS, such as an enumerator added to the enum
    // alone.
    return "none";
}

std::optional<LlmApiStyle> parse_llm_api_style(std::string_view text) {
    // The JSON form in the header lists the same spellings, so a new style or alias has to be
    // added in both places.
    if (text == "open_ai_compat" || text == "openai_compat") return LlmApiStyle::open_ai_compat;
    if (text == "google_native") return LlmApiStyle::google_native;
    if (text == "comfly") return LlmApiStyle::comfly;
    if (text == "kimi_code") return LlmApiStyle::kimi_code;
    return std::nullopt;
}

std::optional<std::string> url_host(std::string_view url) {
    auto text = trim_ws(url);
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::nullopt;
    return ascii_lower(parsed->host());
}

namespace llm_protocol {

std::optional<LlmEndpointMode> parse_llm_endpoint_mode_config(const std::optional<std::string>& value,
                                                              std::string_view invalid_message) {
    if (!value) return std::nullopt;
    auto t = trim_ws(*value);
    if (t.empty()) return std::nullopt;
    std::string s = ascii_lower(t);
    // "Chat-Completions" becomes "chat_completions" here and so matches below.
    std::replace(s.begin(), s.end(), '-', '_');
    if (s == "chat_completions" || s == "chatcompletions") return LlmEndpointMode::chat_completions;
    if (s == "responses") return LlmEndpointMode::responses;
    throw config_error(invalid_message, "server_llm_endpoint_mode_invalid");
}

std::optional<LlmReasoningEffort> parse_llm_reasoning_effort_config(const std::optional<std::string>& value,
                                                                    std::string_view invalid_message) {
    if (!value) return std::nullopt;
    auto t = trim_ws(*value);
    if (t.empty()) return std::nullopt;
    std::string s = ascii_lower(t);
    // Hyphens are not rewritten as they are for the mode, so "XHigh" matches but "x-high" throws.
    for (auto [e, name] : EFFORTS)
        if (s == name) return e;
    throw config_error(invalid_message, "server_llm_reasoning_effort_invalid");
}

void validate_llm_reasoning_endpoint_mode(std::optional<LlmReasoningEffort> effort, LlmEndpointMode mode,
                                          std::string_view message) {
    if (!effort || mode == LlmEndpointMode::responses) return;
    throw config_error(message, "server_llm_reasoning_effort_requires_responses");
}

LlmEndpointMode resolve_llm_endpoint_mode_for_reasoning(std::optional<LlmApiStyle> style,
                                                        const std::optional<std::string>& api_base,
                                                        std::optional<LlmEndpointMode> requested) {
    // An absent request compares unequal to responses, so it too yields chat completions.
    if (requested != LlmEndpointMode::responses) return LlmEndpointMode::chat_completions;
    if (style == LlmApiStyle::google_native || style == LlmApiStyle::kimi_code) return LlmEndpointMode::chat_completions;
    if (api_base) {
        // The address can overrule the style: open_ai_compat with a base on the Gemini host still
        // gets chat completions.
        if (is_google_native_api_base_url(*api_base) || is_kimi_code_api_base_url(*api_base) ||
            fal_bridge::is_fal_queue_endpoint(*api_base))
            return LlmEndpointMode::chat_completions;
    }
    return LlmEndpointMode::responses;
}

bool is_kimi_code_api_base_url(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(trim_ws(url));
    if (!parsed) return false;
    if (ascii_lower(parsed->host()) != KIMI_API_HOST) return false;
    std::string path = ascii_lower(parsed->encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Matches whole path segments: "/Coding/v1/" has become "/coding/v1" and passes, while
    // "/codingx" does not.
    return path == "/coding" || path.starts_with("/coding/");
}

bool is_google_native_api_base_url(std::string_view url) {
    auto host = url_host(url);
    return host && *host == GEMINI_API_HOST;
}

}  // namespace llm_protocol

}  // namespace velmor::server::routes::llm
