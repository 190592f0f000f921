// Readiness of server-mode persistence: live checks of PostgreSQL, the schema and Redis, and the
// answer of GET /readyz.
//
// Every check opens its own connection outside the PostgreSQL connection limit (so a backend whose
// limit is exhausted can still be probed) and gives up after READINESS_CHECK_LIMIT, even against a
// server that accepts the connection and then never answers. The checks block: call them, and
// readiness(), on the blocking pool. Safe to call from any number of threads at once.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "server/persistence.hpp"
#include "server/runtime_target.hpp"

namespace velmor::server::persistence {

inline constexpr std::chrono::milliseconds READINESS_CHECK_LIMIT{2000};

// The tables server mode needs, in the order the schema check names them.
std::span<const std::string_view> required_tables();
// One SELECT that is true exactly when every required table exists in the public schema.
std::string schema_check_statement();

bool check_postgres(const PostgresConfig& config);
bool check_postgres_schema(const PostgresConfig& config);
bool check_redis(const RedisClient& client);

// What /readyz reads from the environment, afresh on every request.
struct ReadinessEnvironment {
    bool production_server_mode = false;  // VELMOR_SERVER_MODE, untrimmed, "production" in any case
    bool database_configured = false;
    bool redis_configured = false;
    bool otel_configured = false;

    static ReadinessEnvironment from_env(const EnvLookup& env);
};

struct ReadinessAnswer {
    unsigned status = 200;  // 200 ready, 503 degraded
    std::string body;       // compact JSON, served as application/json
};

// Decides readiness and writes the body from already gathered facts.
ReadinessAnswer readiness_answer(ServerRuntimeTarget target, const ReadinessEnvironment& env,
                                 bool postgres_redis_mode, const ServerPersistenceStatus& status,
                                 const ServerPersistenceLiveStatus& live);

// The whole /readyz request on the process environment and the process-wide settings.
ReadinessAnswer readiness(ServerRuntimeTarget target);
ReadinessAnswer readiness(ServerRuntimeTarget target, const EnvLookup& env, const ServerPersistence& settings);

}  // namespace velmor::server::persistence
