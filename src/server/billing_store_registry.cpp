/*
 * Derives the billing store registry and the rate-limit backend name from the persistence
 * settings. The registry is built once and kept, whereas the backend name is worked out afresh on
 * each call.
 */
#include "server/billing_store_registry.hpp"

namespace velmor::server::billing_store {

BillingStoreRegistry BillingStoreRegistry::from_persistence(const persistence::ServerPersistence& settings) {
    BillingStoreRegistry registry;
    // A different mode or a missing configuration leaves the registry empty instead of raising an
    // error, so callers test has_postgres_store().
    if (!settings.postgres_redis_mode()) return registry;
    auto config = settings.postgres_config();
    if (!config) return registry;
    registry.store_ = PostgresBillingStore{std::move(*config)};
    return registry;
}

BillingStoreRegistry BillingStoreRegistry::from_env() { return from_persistence(persistence::server_persistence()); }

const BillingStoreRegistry& billing_store_registry() {
    static const BillingStoreRegistry registry = BillingStoreRegistry::from_env();
    return registry;
}

std::string_view rate_limit_backend_for(const persistence::ServerPersistence& settings) {
    return settings.postgres_redis_mode() && settings.redis_client() ? "redis" : "unavailable";
}

std::string_view rate_limit_backend() { return rate_limit_backend_for(persistence::server_persistence()); }

}  // namespace velmor::server::billing_store
