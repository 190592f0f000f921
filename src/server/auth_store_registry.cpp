/*
 * Builds the auth store registry from persistence settings and two environment variables.
 * from_persistence makes the decision, from_env feeds it the process-wide inputs, and
 * auth_store_registry() keeps the one result for the life of the process.
 */
#include "server/auth_store_registry.hpp"

namespace velmor::server::auth_store {
namespace {

// Gives both values or nothing: an e-mail without a password counts as not configured. Only the
// e-mail is lower-cased, and only its ASCII letters; the password keeps its case.
std::optional<std::pair<std::string, std::string>> bootstrap_credentials(const persistence::EnvLookup& env) {
    auto email = persistence::read_env("VELMOR_AUTH_BOOTSTRAP_EMAIL", env);
    if (!email) return std::nullopt;
    auto password = persistence::read_env("VELMOR_AUTH_BOOTSTRAP_PASSWORD", env);
    if (!password) return std::nullopt;
    for (char& c : *email) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::pair{std::move(*email), std::move(*password)};
}

}  // namespace

AuthStoreRegistry AuthStoreRegistry::from_persistence(const persistence::ServerPersistence& settings,
                                                      const persistence::EnvLookup& env) {
    AuthStoreRegistry registry;
    if (!settings.postgres_redis_mode()) return registry;
    auto config = settings.postgres_config();
    if (!config) return registry;
    registry.store_ = PostgresAuthStore{std::move(*config), bootstrap_credentials(env)};
    return registry;
}

AuthStoreRegistry AuthStoreRegistry::from_env() {
    return from_persistence(persistence::server_persistence(), persistence::process_env());
}

const AuthStoreRegistry& auth_store_registry() {
    // C++ initialises this static once even under concurrent first calls; later environment
    // changes have no effect on it.
    static const AuthStoreRegistry registry = AuthStoreRegistry::from_env();
    return registry;
}

}  // namespace velmor::server::auth_store
