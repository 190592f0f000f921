// The least of the neighbouring services that the LLM line resolution needs, behind their own
// names: the signed-in caller, billing reservations, gateway route profiles and desktop credential
// leases. On the desktop targets there is no billing store and no gateway profile: billing opens
// nothing without a caller and refuses with billing_postgres_required otherwise, and the gateway
// has no usable route. The billing and gateway modules install their real backends with the
// set_* functions. All functions are safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/routes/llm/stream/usage_facts.hpp"
#include "server/utils/error.hpp"

namespace velmor::server::auth_store {
struct AuthSessionRecord {
    std::string user_id;
    std::string session_id;
};
}  // namespace velmor::server::auth_store

namespace velmor::server::gateway {

struct GatewayExecutionProfile {
    std::string api_key;
    std::optional<std::string> api_base, model, api_style, endpoint_mode;
    boost::json::object metadata;
    // Identifying texts that billing prices by; passed on unread.
    std::string route_token, credential_candidate_key, provider_id, route_id, model_tier;
};

struct GatewayUnavailable {
    std::string code;
    std::string user_message;
    std::uint16_t status = 404;
};

class GatewayBackend {
public:
    virtual ~GatewayBackend() = default;
    virtual boost::asio::awaitable<std::vector<GatewayExecutionProfile>> resolve_profiles(
        const auth_store::AuthSessionRecord& caller, std::optional<std::string> route_hint, std::string task) = 0;
    virtual boost::asio::awaitable<GatewayUnavailable> diagnose(const auth_store::AuthSessionRecord& caller,
                                                                std::optional<std::string> route_hint, std::string task) = 0;
};

void set_gateway_backend(std::shared_ptr<GatewayBackend> backend);  // null: the desktop default

boost::asio::awaitable<std::vector<GatewayExecutionProfile>> resolve_gateway_execution_profiles_for_session(
    const auth_store::AuthSessionRecord& caller, std::optional<std::string> route_hint, std::string task);
boost::asio::awaitable<GatewayUnavailable> diagnose_gateway_route_unavailable_for_session(
    const auth_store::AuthSessionRecord& caller, std::optional<std::string> route_hint, std::string task);
bool gateway_profile_is_kimi_code(const GatewayExecutionProfile& profile);

}  // namespace velmor::server::gateway

namespace velmor::server::billing_store {

struct BillingReservation {
    std::string request_id;
    std::string task;
    std::string route_token;
};

class BillingBackend {
public:
    virtual ~BillingBackend() = default;
    // None: nothing to bill (no caller, or a caller who is not billed).
    virtual boost::asio::awaitable<std::optional<BillingReservation>> begin(
        const std::optional<auth_store::AuthSessionRecord>& caller, std::string request_id, std::string task,
        const gateway::GatewayExecutionProfile& profile, std::string credential_mode, BillingUsageFacts facts) = 0;
    virtual boost::asio::awaitable<void> settle_usage(BillingReservation reservation, std::string status) = 0;
    virtual boost::asio::awaitable<void> settle_usage_with_actual(BillingReservation reservation, std::string status,
                                                                  BillingUsageFacts facts) = 0;
    virtual boost::asio::awaitable<void> refund_usage(BillingReservation reservation, std::string reason) = 0;
};

void set_billing_backend(std::shared_ptr<BillingBackend> backend);  // null: the desktop default
std::shared_ptr<BillingBackend> server_billing_store();

boost::asio::awaitable<std::optional<BillingReservation>> begin_online_media_billing_with_facts(
    const std::optional<auth_store::AuthSessionRecord>& caller, std::optional<std::string> request_id, std::string task,
    const gateway::GatewayExecutionProfile& profile, std::optional<std::string> credential_mode, BillingUsageFacts facts);

}  // namespace velmor::server::billing_store

namespace velmor::server::desktop_credentials {

struct DesktopCredentialMaterial {
    std::string route_id;
    std::string task_type;
    std::string api_key;
    std::optional<std::string> model, api_base, api_style, endpoint_mode;
    boost::json::object admin_overrides;
};

// Stores a lease until `expires_at`; a later put with the same id replaces it.
void put_desktop_credential_material(std::string lease_id, DesktopCredentialMaterial material,
                                     std::chrono::steady_clock::time_point expires_at);
// Drops expired leases, then removes and returns the lease: a lease serves one request.
std::optional<DesktopCredentialMaterial> take_desktop_credential_material(const std::string& lease_id);

}  // namespace velmor::server::desktop_credentials
