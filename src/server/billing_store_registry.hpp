// The process-wide billing store registry and the rate-limit backend report. The registry holds a
// PostgreSQL billing store exactly when the server runs in postgres-redis mode with a usable
// PostgreSQL configuration. Building it touches no database. Immutable once built; safe to read
// from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "server/persistence.hpp"

namespace velmor::server::billing_store {

struct PostgresBillingStore {
    persistence::PostgresConfig config;
};

class BillingStoreRegistry {
public:
    // From the process-wide persistence settings.
    static BillingStoreRegistry from_env();
    static BillingStoreRegistry from_persistence(const persistence::ServerPersistence& settings);

    bool has_postgres_store() const { return store_.has_value(); }
    const std::optional<PostgresBillingStore>& postgres_store() const { return store_; }

private:
    std::optional<PostgresBillingStore> store_;
};

// The process-wide registry, built on the first call.
const BillingStoreRegistry& billing_store_registry();

// "redis" in postgres-redis mode with a Redis client, otherwise "unavailable". Opens no connection.
std::string_view rate_limit_backend();
std::string_view rate_limit_backend_for(const persistence::ServerPersistence& settings);

}  // namespace velmor::server::billing_store
