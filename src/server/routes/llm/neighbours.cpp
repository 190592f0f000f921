/*
 * Routes gateway and billing calls to whichever backend is installed, and keeps desktop
 * credentials in memory until they are taken or expire. The backends sit in process-wide pointers,
 * and a desktop default is created the first time one is needed and none is set. Each forwarding
 * coroutine takes its own shared pointer under the lock and then awaits without it, so replacing a
 * backend affects later calls, not running ones. The leases have a separate mutex and do not touch
 * the backends.
 */
#include "server/routes/llm/neighbours.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <map>
#include <mutex>

#include "server/billing_store_registry.hpp"
#include "server/routes/llm/llm_protocol.hpp"
#include "server/routes/llm/text_util.hpp"

namespace velmor::server {

namespace {

namespace asio = boost::asio;

// Guards both backend pointers. It is held only to read, create or swap a pointer, never across a
// co_await, where it would block other threads and might be released on a different one.
std::mutex backends_mutex;
std::shared_ptr<gateway::GatewayBackend> gateway_backend;
std::shared_ptr<billing_store::BillingBackend> billing_backend;

// Stands in when no gateway is installed: an empty profile list means no route, and diagnose gives
// the reason to show.
class DesktopGateway final : public gateway::GatewayBackend {
public:
    asio::awaitable<std::vector<gateway::GatewayExecutionProfile>> resolve_profiles(const auth_store::AuthSessionRecord&,
                                                                                    std::optional<std::string>,
                                                                                    std::string) override {
        co_return std::vector<gateway::GatewayExecutionProfile>{};
    }
    asio::awaitable<gateway::GatewayUnavailable> diagnose(const auth_store::AuthSessionRecord&, std::optional<std::string>,
                                                          std::string) override {
        co_return gateway::GatewayUnavailable{"provider_execution_unavailable", "云服务线路暂不可用。", 404};
    }
};

// Since begin never returns a reservation, settling and refunding have nothing to act on and
// simply complete.
class DesktopBilling final : public billing_store::BillingBackend {
public:
    asio::awaitable<std::optional<billing_store::BillingReservation>> begin(
        const std::optional<auth_store::AuthSessionRecord>& caller, std::string, std::string,
        const gateway::GatewayExecutionProfile&, std::string, billing_store::BillingUsageFacts) override {
        if (!caller) co_return std::nullopt;
        // Thrown inside a coroutine, so it reaches the caller when the result is awaited.
        throw AppError::new_("Billing requires the PostgreSQL billing store.", 503).with_code("billing_postgres_required");
    }
    asio::awaitable<void> settle_usage(billing_store::BillingReservation, std::string) override { co_return; }
    asio::awaitable<void> settle_usage_with_actual(billing_store::BillingReservation, std::string,
                                                   billing_store::BillingUsageFacts) override {
        co_return;
    }
    asio::awaitable<void> refund_usage(billing_store::BillingReservation, std::string) override { co_return; }
};

// Creation happens under the lock, so simultaneous first calls share one default. The returned
// copy keeps the backend alive if it is replaced meanwhile.
std::shared_ptr<gateway::GatewayBackend> current_gateway() {
    std::lock_guard lock(backends_mutex);
    if (!gateway_backend) gateway_backend = std::make_shared<DesktopGateway>();
    return gateway_backend;
}

// The expiry uses the steady clock, so changes to the system time neither extend nor shorten a
// lease.
struct Lease {
    desktop_credentials::DesktopCredentialMaterial material;
    std::chrono::steady_clock::time_point expires_at;
};
std::mutex leases_mutex;
std::map<std::string, Lease> leases;

}  // namespace

namespace gateway {

void set_gateway_backend(std::shared_ptr<GatewayBackend> backend) {
    std::lock_guard lock(backends_mutex);
    gateway_backend = std::move(backend);
}

asio::awaitable<std::vector<GatewayExecutionProfile>> resolve_gateway_execution_profiles_for_session(
    const auth_store::AuthSessionRecord& caller, std::optional<std::string> route_hint, std::string task) {
    // The local pointer lives in the coroutine frame and owns the backend for the whole await. The
    // caller record is held only by reference, so it must outlive the await.
    auto backend = current_gateway();
    co_return co_await backend->resolve_profiles(caller, std::move(route_hint), std::move(task));
}

asio::awaitable<GatewayUnavailable> diagnose_gateway_route_unavailable_for_session(const auth_store::AuthSessionRecord& caller,
                                                                                   std::optional<std::string> route_hint,
                                                                                   std::string task) {
    auto backend = current_gateway();
    try {
        // The co_await has to be inside the try, so that a failure during the diagnosis also turns
        // into the generic answer. Profile resolution above has no such fallback and passes its
        // exceptions on.
        co_return co_await backend->diagnose(caller, std::move(route_hint), std::move(task));
    } catch (const std::exception&) {
        co_return GatewayUnavailable{"provider_execution_unavailable", "云服务线路暂不可用。", 404};
    }
}

// Any one sign is enough: the provider in the metadata, the style in the profile or the metadata,
// or finally the base URL.
bool gateway_profile_is_kimi_code(const GatewayExecutionProfile& profile) {
    using routes::llm::iequals_ascii;
    using routes::llm::trim_ws;
    // A missing key or a value that is not a string reads as empty text, which matches none of the
    // names below.
    auto text = [&](std::string_view k) -> std::string {
        auto* v = profile.metadata.if_contains(k);
        return v && v->is_string() ? std::string(trim_ws(v->as_string())) : std::string{};
    };
    if (iequals_ascii(text("provider"), "kimi_code") || iequals_ascii(text("provider"), "kimi-code")) return true;
    if (profile.api_style && iequals_ascii(trim_ws(*profile.api_style), "kimi_code")) return true;
    if (iequals_ascii(text("api_style"), "kimi_code")) return true;
    std::string base = text("api_base");
    // The metadata base wins, and the profile's own is used only when that one is blank. A
    // metadata base on another host therefore gives false even if the profile's base is a Kimi
    // coding URL.
    if (base.empty() && profile.api_base) base = *profile.api_base;
    return routes::llm::llm_protocol::is_kimi_code_api_base_url(base);
}

}  // namespace gateway

namespace billing_store {

void set_billing_backend(std::shared_ptr<BillingBackend> backend) {
    std::lock_guard lock(backends_mutex);
    billing_backend = std::move(backend);
}

std::shared_ptr<BillingBackend> server_billing_store() {
    std::lock_guard lock(backends_mutex);
    if (!billing_backend) billing_backend = std::make_shared<DesktopBilling>();
    return billing_backend;
}

asio::awaitable<std::optional<BillingReservation>> begin_online_media_billing_with_facts(
    const std::optional<auth_store::AuthSessionRecord>& caller, std::optional<std::string> request_id, std::string task,
    const gateway::GatewayExecutionProfile& profile, std::optional<std::string> credential_mode, BillingUsageFacts facts) {
    auto store = server_billing_store();
    // An empty id is treated like an absent one. Each generated id is "billing_" plus a random
    // UUID, so such requests do not share an id.
    std::string id = request_id && !request_id->empty()
                         ? *request_id
                         : "billing_" + boost::uuids::to_string(boost::uuids::random_generator()());
    // Only an absent mode gets the default; an empty string is passed on as it is.
    co_return co_await store->begin(caller, std::move(id), std::move(task), profile,
                                    credential_mode.value_or("server_provided"), std::move(facts));
}

}  // namespace billing_store

namespace desktop_credentials {

void put_desktop_credential_material(std::string lease_id, DesktopCredentialMaterial material,
                                     std::chrono::steady_clock::time_point expires_at) {
    std::lock_guard lock(leases_mutex);
    // Expired entries are not cleared here; they stay in the map until the next take.
    leases[std::move(lease_id)] = Lease{std::move(material), expires_at};
}

std::optional<DesktopCredentialMaterial> take_desktop_credential_material(const std::string& lease_id) {
    std::lock_guard lock(leases_mutex);
    auto now = std::chrono::steady_clock::now();
    // Sweeping before the lookup means an expired id is simply not found. A lease whose expiry
    // equals now is already gone.
    std::erase_if(leases, [&](const auto& kv) { return kv.second.expires_at <= now; });
    auto it = leases.find(lease_id);
    if (it == leases.end()) return std::nullopt;
    // The material must be moved out before erase destroys the entry. Lookup and removal share one
    // lock, so of two simultaneous takes of the same id only one gets it.
    auto material = std::move(it->second.material);
    leases.erase(it);
    return material;
}

}  // namespace desktop_credentials

}  // namespace velmor::server
