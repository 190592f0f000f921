// The choice of the line that serves one LLM route call: the client-supplied line (the request's
// own provider fields), a leased desktop credential (used once), or the server-provided line (a
// gateway route of the signed-in caller, billed in credits), and the settling of that line's
// billing when the route is done. A runtime is owned by one handler; nothing here is shared.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "server/routes/llm/client.hpp"
#include "server/routes/llm/neighbours.hpp"
#include "server/routes/llm/request_fields.hpp"

namespace velmor::server::routes::llm {

// 502 when an effort is set without the Responses endpoint; 400 for a blank key or model.
LlmClient llm_client_from_fields(const LlmProviderRequestFields& fields);

void apply_llm_admin_overrides_to_fields(LlmProviderRequestFields& fields, const boost::json::object& overrides);
std::optional<std::string> llm_admin_override_string(const boost::json::object& object, std::string_view first,
                                                     std::string_view second);
void apply_desktop_credential_material_to_llm_fields(LlmProviderRequestFields& fields, const std::string& task);

boost::asio::awaitable<billing_store::BillingReservation> begin_server_llm_endpoint_billing(
    const std::optional<auth_store::AuthSessionRecord>& caller, const std::optional<std::string>& request_id,
    const std::string& task, const gateway::GatewayExecutionProfile& profile);

struct LlmEndpointRuntime {
    LlmClient client;
    std::string gemini_pipeline;
    std::optional<billing_store::BillingReservation> billing_reservation;

    // Settles the reservation (at its estimate for empty facts, else re-priced) on success, or
    // refunds it with the error's code ("llm_endpoint_failed" without one), and returns the outcome
    // unchanged: the response, or the error thrown.
    template <class R>
    boost::asio::awaitable<R> finish_with_usage(std::variant<std::pair<R, BillingUsageFacts>, AppError> outcome) && {
        if (auto* err = std::get_if<AppError>(&outcome)) {
            co_await settle_failure(*err);
            throw *err;
        }
        auto& ok = std::get<0>(outcome);
        co_await settle_success(std::move(ok.second));
        co_return std::move(ok.first);
    }

    boost::asio::awaitable<void> settle_success(BillingUsageFacts facts);
    boost::asio::awaitable<void> settle_failure(const AppError& error);
};

boost::asio::awaitable<LlmEndpointRuntime> resolve_llm_endpoint_runtime(std::optional<auth_store::AuthSessionRecord> caller,
                                                                        std::optional<std::string> request_id,
                                                                        LlmProviderRequestFields& fields, std::string task);

}  // namespace velmor::server::routes::llm
