// The three settings that describe an LLM line (API style, endpoint mode, reasoning effort), the
// parsers that read them from loose configuration text, the rule that decides whether a line may
// really use the Responses endpoint, and the recognisers of the Kimi coding and Gemini API bases.
// Everything here is a pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::llm {

enum class LlmApiStyle { open_ai_compat, google_native, comfly, kimi_code };
enum class LlmEndpointMode { chat_completions, responses };
enum class LlmReasoningEffort { none, minimal, low, medium, high, xhigh, max };

std::string_view as_str(LlmReasoningEffort effort);
// The JSON spellings of a style, exact and case-sensitive.
std::optional<LlmApiStyle> parse_llm_api_style(std::string_view text);

// Public hosts of the provider APIs. Tests reach these paths through the request's api_style or
// the HTTP client's connect-to seam, never by changing them.
inline constexpr std::string_view GEMINI_API_HOST = "generativelanguage.googleapis.com";
inline constexpr std::string_view KIMI_API_HOST = "api.kimi.com";
inline constexpr std::string_view BIGMODEL_API_HOST = "open.bigmodel.cn";
inline constexpr std::string_view OPENAI_API_HOST = "api.openai.com";
inline constexpr std::string_view COMFLY_API_HOST = "ai.comfly.chat";
inline constexpr std::string_view COMFLY_LEGACY_API_HOST = "comfly.chat";

namespace llm_protocol {

// Absent or blank gives none; otherwise "chat_completions" (also with "-" or without the
// separator) or "responses", any ASCII case. Other text: 502 server_llm_endpoint_mode_invalid.
std::optional<LlmEndpointMode> parse_llm_endpoint_mode_config(const std::optional<std::string>& value,
                                                              std::string_view invalid_message);
// Absent or blank gives none; otherwise one of the seven names, any ASCII case.
// Other text: 502 server_llm_reasoning_effort_invalid.
std::optional<LlmReasoningEffort> parse_llm_reasoning_effort_config(const std::optional<std::string>& value,
                                                                    std::string_view invalid_message);
// An effort (`none` included) needs the Responses endpoint: 502
// server_llm_reasoning_effort_requires_responses otherwise.
void validate_llm_reasoning_endpoint_mode(std::optional<LlmReasoningEffort> effort, LlmEndpointMode mode,
                                          std::string_view message);
LlmEndpointMode resolve_llm_endpoint_mode_for_reasoning(std::optional<LlmApiStyle> style,
                                                        const std::optional<std::string>& api_base,
                                                        std::optional<LlmEndpointMode> requested);

bool is_kimi_code_api_base_url(std::string_view url);
bool is_google_native_api_base_url(std::string_view url);

}  // namespace llm_protocol

// Lower-case host of an absolute URL (after trimming), or none when the text does not parse.
std::optional<std::string> url_host(std::string_view url);

}  // namespace velmor::server::routes::llm

namespace velmor::json {
template <>
inline constexpr auto form<server::routes::llm::LlmApiStyle> = enumeration<server::routes::llm::LlmApiStyle>({
    {server::routes::llm::LlmApiStyle::open_ai_compat, "open_ai_compat"},
    {server::routes::llm::LlmApiStyle::open_ai_compat, "openai_compat"},
    {server::routes::llm::LlmApiStyle::google_native, "google_native"},
    {server::routes::llm::LlmApiStyle::comfly, "comfly"},
    {server::routes::llm::LlmApiStyle::kimi_code, "kimi_code"},
});
template <>
inline constexpr auto form<server::routes::llm::LlmEndpointMode> = enumeration<server::routes::llm::LlmEndpointMode>({
    {server::routes::llm::LlmEndpointMode::chat_completions, "chat_completions"},
    {server::routes::llm::LlmEndpointMode::responses, "responses"},
});
}  // namespace velmor::json
