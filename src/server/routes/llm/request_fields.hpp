// LlmProviderRequestFields: the provider members that every LLM request body carries beside its
// own (key, model, base, style, mode, and the markers of the server-provided and leased lines),
// with the server-provided test, the refusal of client settings on server lines and the task
// normalisation. Plain data and pure functions; safe from any thread.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "json/json.hpp"
#include "server/routes/llm/llm_protocol.hpp"

namespace velmor::server::routes::llm {

struct LlmProviderRequestFields {
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    std::optional<std::string> api_base;
    std::optional<LlmApiStyle> api_style;
    std::optional<LlmEndpointMode> endpoint_mode;
    std::optional<std::string> gemini_pipeline;
    std::optional<std::string> provider_id;
    std::optional<std::string> provider;
    std::optional<std::string> credential_mode;
    std::optional<std::string> provider_route;
    std::optional<std::string> desktop_credential_lease_id;
    std::optional<std::string> task;
    std::optional<boost::json::value> headers;
    std::optional<std::string> authorization;
    std::optional<boost::json::value> provider_config;
    std::optional<LlmReasoningEffort> reasoning_effort;  // never read from JSON

    bool uses_server_provided() const;
};

inline constexpr std::string_view SERVER_PROVIDED_LLM = "server-provided-llm";

void reject_llm_server_client_config(const LlmProviderRequestFields& fields);
// "llm.chat" for a blank task; one of the four desktop LLM tasks, else 400.
std::string normalize_desktop_llm_task(const std::optional<std::string>& task);

}  // namespace velmor::server::routes::llm

namespace velmor::json {
// Read as part of a containing body (unknown members ignored); never written.
template <>
inline constexpr auto form<server::routes::llm::LlmProviderRequestFields> = [] {
    using F = server::routes::llm::LlmProviderRequestFields;
    return record(field("api_key", &F::api_key).alias("apiKey"),
                  field("model", &F::model).alias("modelId").alias("modelName"),
                  field("api_base", &F::api_base).alias("apiBase").alias("baseURL").alias("baseUrl").alias("endpointURL").alias("endpointUrl"),
                  field("api_style", &F::api_style).alias("apiStyle"),
                  field("endpoint_mode", &F::endpoint_mode).alias("endpointMode"),
                  field("gemini_pipeline", &F::gemini_pipeline).alias("geminiPipeline"),
                  field("provider_id", &F::provider_id).alias("providerId"),
                  field("provider", &F::provider),
                  field("credential_mode", &F::credential_mode).alias("credentialMode"),
                  field("provider_route", &F::provider_route).alias("providerRoute").alias("route_id").alias("routeId"),
                  field("desktop_credential_lease_id", &F::desktop_credential_lease_id).alias("desktopCredentialLeaseId"),
                  field("task", &F::task).alias("task_type").alias("taskType"),
                  field("headers", &F::headers),
                  field("authorization", &F::authorization).alias("Authorization"),
                  field("provider_config", &F::provider_config).alias("providerConfig"))
        .defaults();
}();
}  // namespace velmor::json
