// The process-wide auth store registry: it holds a PostgreSQL auth store exactly when the server
// runs in postgres-redis mode with a usable PostgreSQL configuration, and nothing otherwise.
// Building it touches no database. Immutable once built; safe to read from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "server/persistence.hpp"

namespace velmor::server::auth_store {

struct PostgresAuthStore {
    persistence::PostgresConfig config;
    // The bootstrap owner's normalised e-mail and trimmed password, when both are configured.
    std::optional<std::pair<std::string, std::string>> bootstrap_credentials;
};

class AuthStoreRegistry {
public:
    // From the process-wide persistence settings and the process environment.
    static AuthStoreRegistry from_env();
    static AuthStoreRegistry from_persistence(const persistence::ServerPersistence& settings,
                                              const persistence::EnvLookup& env);

    bool has_postgres_store() const { return store_.has_value(); }
    const std::optional<PostgresAuthStore>& postgres_store() const { return store_; }

private:
    std::optional<PostgresAuthStore> store_;
};

// The process-wide registry, built on the first call.
const AuthStoreRegistry& auth_store_registry();

}  // namespace velmor::server::auth_store
