// LlmClient: one configured LLM line for the duration of one request (key, model, custom base,
// API style, endpoint mode, reasoning effort, debug chain id, text-delta sender), and every
// operation that turns it into requests: provider resolution, endpoint URLs, authorisation,
// payload adjustments, sending with retries, the JSON-answer, tool-calling and multimodal calls,
// reply extraction and the Gemini and fal payload conversions.
//
// A client is a plain value owned by one request; it is never shared. The call operations are
// coroutines that run on the caller's task; they share only the process-wide HTTP_LLM client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/client.hpp"
#include "server/routes/llm/llm_protocol.hpp"
#include "server/routes/llm/stream/channel.hpp"
#include "server/routes/llm/stream/usage_facts.hpp"
#include "server/routes/llm/stream/web_search.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::routes::llm {

using TextDeltaSender = UnboundedSender<std::string>;
using SearchEventSender = UnboundedSender<web_search::AgentSearchEvent>;

struct LlmProviderConfig {
    std::string base_url;
    std::string model;
};

struct LlmTextResponse {
    BillingUsageFacts usage_facts;
    std::string text;
};

struct StoryboardOutputRecovery {
    std::string raw_response;
    std::optional<std::string> parse_error;
};

struct LlmJsonResponse {
    BillingUsageFacts usage_facts;
    std::optional<StoryboardOutputRecovery> recovery;
    boost::json::value value;
};

// Default API bases (the hosts are in llm_protocol.hpp).
std::string gemini_default_base();
std::string comfly_default_base();
std::string kimi_code_default_base();
std::string bigmodel_default_base();
std::string openai_default_base();

inline constexpr std::string_view KIMI_CODE_USER_AGENT = "kimi-code-cli/0.14.2";
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=utf-8";

class LlmClient {
public:
    std::string api_key;
    std::string model;
    std::optional<std::string> api_base;
    std::optional<std::string> debug_chain_id;
    std::optional<TextDeltaSender> text_delta_sender;
    LlmEndpointMode endpoint_mode = LlmEndpointMode::chat_completions;
    std::optional<LlmApiStyle> api_style;
    std::optional<LlmReasoningEffort> reasoning_effort;

    // Normalises the base and forces chat completions where the line cannot use Responses.
    static LlmClient new_with_endpoint_mode(std::string api_key, std::string model, std::optional<std::string> api_base,
                                            std::optional<LlmApiStyle> api_style,
                                            std::optional<LlmEndpointMode> endpoint_mode);
    LlmClient with_debug_chain_id(std::optional<std::string> id) &&;
    LlmClient with_text_delta_sender(std::optional<TextDeltaSender> sender) &&;

    // --- provider resolution ---
    LlmProviderConfig resolve_provider_config() const;  // 400 "model is required"
    // The custom base when set and valid, else the configuration's default. A custom base that
    // fails validation is refused with 400 rather than replaced: the user's key must never go to
    // a host the user did not choose.
    std::string resolve_base_url(const LlmProviderConfig& config) const;
    bool is_comfly_provider(std::string_view default_base, std::string_view base_url) const;
    bool is_comfly_gemini_compatible(const LlmProviderConfig& config, std::string_view base_url) const;
    std::optional<std::string_view> chat_debug_label() const;

    // --- request parts ---
    std::string build_endpoint(std::string_view base_url, const LlmProviderConfig& config) const;
    std::string build_stream_endpoint(std::string_view base_url, const LlmProviderConfig& config) const;
    std::string build_auth_header(std::string_view base_url) const;
    bool uses_kimi_code() const;
    void apply_user_agent_header(http::client::Request& request) const;
    static void apply_comfly_extras(boost::json::object& payload, std::string_view gemini_pipeline, bool flag);
    void apply_kimi_code_payload_settings(boost::json::object& payload) const;
    void apply_reasoning_effort(boost::json::object& payload) const;
    static void append_chat_debug_log(std::string_view label, std::string_view message);

    // --- calls ---
    boost::asio::awaitable<LlmTextResponse> send_request_with_usage(std::string endpoint, std::string authorization,
                                                                    boost::json::object payload) const;
    boost::asio::awaitable<LlmJsonResponse> call_llm_json_preserving_output(std::string system_prompt,
                                                                            std::string user_prompt,
                                                                            std::string gemini_pipeline,
                                                                            bool preserve_raw_output) const;
    boost::asio::awaitable<LlmJsonResponse> call_llm_json_with_usage(std::string system_prompt, std::string user_prompt,
                                                                     std::string gemini_pipeline) const;
    boost::asio::awaitable<boost::json::object> call_llm_with_tools(
        std::vector<boost::json::value> messages, std::vector<boost::json::value> tools, std::string gemini_pipeline,
        std::optional<web_search::AgentWebSearchTransport> web_search_transport,
        std::optional<SearchEventSender> search_event_sender) const;
    boost::asio::awaitable<LlmTextResponse> call_llm_multimodal_with_usage(std::vector<boost::json::value> messages,
                                                                           std::string gemini_pipeline) const;
    // The Gemini tool path of call_llm_with_tools: the converted message with its usage facts.
    boost::asio::awaitable<boost::json::object> send_google_tool_request(boost::json::object tool_payload, bool google_search,
                                                                         std::string url,
                                                                         const SearchEventSender* search_tx) const;

    // --- reply extraction ---
    static boost::json::value extract_json(std::string_view text);
    static std::string extract_text_response_with_depth(const boost::json::value& reply, bool gemini, unsigned depth);
    static void append_text_content(std::string& out, const boost::json::value& value);
    static std::string extract_openai_message_text(const boost::json::value& content);
    static std::string extract_stream_chunk_text(const boost::json::value& chunk, bool gemini);
    static boost::json::object ensure_json_object(boost::json::value value);
    static LlmJsonResponse decode_json_output(const std::string& text, BillingUsageFacts facts, bool preserve_raw_output);

    // --- payload conversions ---
    static boost::json::object convert_to_google_payload(const boost::json::value& payload);
    static boost::json::object convert_to_google_tool_payload(const boost::json::value& payload, bool google_search);
    static void sanitize_gemini_compatible_json_schema(boost::json::value& schema);
    static void sanitize_gemini_compatible_tools(boost::json::value& tools);
    static boost::json::object convert_google_tool_response_to_openai_message(const boost::json::value& reply);
    static boost::json::object convert_to_fal_llm_payload(const boost::json::value& payload);
};

bool is_gemini_family_model(std::string_view model);
LlmProviderConfig get_comfly_provider_config(std::string_view model);

// "[Velmor] llm_request_contract chain_id=.. endpoint_mode=.. stream=.. max_tokens=.. ...".
void log_llm_request_contract(const std::optional<std::string>& chain_id, std::string_view endpoint,
                              const boost::json::value& body);
// The text of a log line for the contract, without logging it.
std::string llm_request_contract_line(const std::optional<std::string>& chain_id, std::string_view endpoint,
                                      const boost::json::value& body);

}  // namespace velmor::server::routes::llm

namespace velmor::json {
template <>
inline constexpr auto form<server::routes::llm::StoryboardOutputRecovery> = record(
    field("raw_response", &server::routes::llm::StoryboardOutputRecovery::raw_response),
    field("parse_error", &server::routes::llm::StoryboardOutputRecovery::parse_error).skip_if_none());
}  // namespace velmor::json
