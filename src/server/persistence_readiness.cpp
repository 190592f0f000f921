/*
 * Answers whether the server can take traffic, as an HTTP status and a JSON body. readiness()
 * reads the environment, the store status and the live checks, then hands them to
 * readiness_answer(), which does no I/O of its own. The live checks open fresh PostgreSQL and
 * Redis connections and drop them afterwards, without taking a permit from the connection limiter.
 * Each check sets one deadline at its start and passes it down through every step, so a slow
 * connect leaves less time for the query. Both clients block the calling thread while they wait.
 */
#include "server/persistence_readiness.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <hiredis.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/time.h>

namespace velmor::server::persistence {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view APP_VERSION = "1.0.40";

// The names are pasted into SQL literals without escaping, so keep them plain lower-case
// identifiers. The array size must match the list: too many names do not compile, while too few
// leave empty names that end up in the schema query.
constexpr std::array<std::string_view, 28> REQUIRED_TABLES = {
    "velmor_auth_users",
    "velmor_auth_organizations",
    "velmor_auth_sessions",
    "velmor_auth_entitlements",
    "velmor_auth_seats",
    "velmor_auth_audit_events",
    "velmor_billing_accounts",
    "velmor_billing_ledger_entries",
    "velmor_billing_usage_events",
    "velmor_provider_credentials",
    "velmor_user_groups",
    "velmor_user_group_members",
    "velmor_provider_route_grants",
    "velmor_provider_voices",
    "velmor_billing_group_quotas",
    "velmor_group_route_preferences",
    "velmor_group_entitlements",
    "velmor_desktop_credential_leases",
    "velmor_server_messages",
    "velmor_server_message_reads",
    "velmor_dreamina_credit_snapshots",
    "velmor_dreamina_collection_requests",
    "velmor_dreamina_collection_request_targets",
    "velmor_credit_managers",
    "velmor_credit_manager_scopes",
    "velmor_credit_topup_requests",
    "velmor_credit_policies",
    "velmor_schema_migrations",
};

// At least a millisecond: hiredis and the socket layer read a zero time-out as "wait forever".
std::chrono::milliseconds time_left(Clock::time_point deadline) {
    // Rounding up turns 0.2 ms left into 1 ms, so zero is returned only once the deadline is
    // reached. wait_socket and redis_command rely on that to tell "expired" from "almost expired".
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
timeval as_timeval(std::chrono::milliseconds ms) {
    // check_redis passes time_left() straight in, which can be zero; raising it to 1 ms keeps an
    // expired deadline from turning into an unlimited wait.
    if (ms.count() < 1) ms = std::chrono::milliseconds(1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// Waits until fd is readable (or writable) or the deadline passes.
bool wait_socket(int fd, bool for_write, Clock::time_point deadline) {
    // The remaining time is computed anew on each pass, so a signal that interrupts poll (EINTR)
    // does not extend the wait. A poll that times out also loops once more and leaves through the
    // zero check.
    for (;;) {
        auto left = time_left(deadline);
        if (left.count() == 0) return false;
        pollfd entry{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // An error or hang-up on the socket counts as ready too. True therefore means only that
        // the next library call will not wait in vain; that call reports the failure.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

struct PgFinish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConn = std::unique_ptr<PGconn, PgFinish>;

struct PgClear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgClear>;

// Connects without blocking in the handshake, so the deadline can end it at any poll. Returns null
// on failure or time-out, and the half-open connection is then closed by PgConn.
PgConn connect_before(const PostgresConfig& config, Clock::time_point deadline) {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    // The lists hold pointers into config's own strings, so the loop must bind by reference; a
    // copied pair would leave them dangling.
    for (const auto& [keyword, value] : config.options()) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
    }
    // libpq takes no count and stops at the first null keyword.
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PgConn conn(PQconnectStartParams(keywords.data(), values.data(), 0));
    if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return nullptr;
    // libpq asks callers to act as if the first poll had returned "writing", so the loop waits for
    // a writable socket before it calls PQconnectPoll.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) return nullptr;
        // The socket can change between polls (libpq tries each host in turn).
        int fd = PQsocket(conn.get());
        if (fd < 0 || !wait_socket(fd, state == PGRES_POLLING_WRITING, deadline)) return nullptr;
        state = PQconnectPoll(conn.get());
    }
    return conn;
}

// The error text belongs to the connection, so this must run before the connection is finished.
void warn_connection_error(std::string_view message, PGconn* conn) {
    detail::log_warning("velmor_persistence", message, {{"error", PQerrorMessage(conn)}});
}

// Runs one simple-protocol query and gathers its results; nothing on a time-out or a lost
// connection (the latter logged with `closed_message`).
std::optional<std::vector<PgResult>> simple_query(PGconn* conn, const std::string& sql, Clock::time_point deadline,
                                                  std::string_view closed_message) {
    // Logs only when the connection itself is bad; other failures come back as nothing, without a
    // warning.
    auto lost = [&]() -> std::optional<std::vector<PgResult>> {
        if (PQstatus(conn) == CONNECTION_BAD) warn_connection_error(closed_message, conn);
        return std::nullopt;
    };
    // In non-blocking mode PQsendQuery may leave part of the query in libpq's buffer, which is why
    // the flush loop follows.
    if (PQsetnonblocking(conn, 1) != 0 || !PQsendQuery(conn, sql.c_str())) return lost();
    for (;;) {
        // PQflush gives 0 when all is sent, 1 when data remains and -1 on failure.
        int pending = PQflush(conn);
        if (pending == 0) break;
        if (pending < 0) return lost();
        if (!wait_socket(PQsocket(conn), true, deadline)) return std::nullopt;
    }
    std::vector<PgResult> results;
    for (;;) {
        if (!PQconsumeInput(conn)) {
            warn_connection_error(closed_message, conn);
            return std::nullopt;
        }
        // PQgetResult blocks while libpq is busy, so it is called only when PQisBusy says a
        // result, or the end, is at hand.
        while (!PQisBusy(conn)) {
            PgResult result(PQgetResult(conn));
            if (!result) {
                // A null result ends the query, but a dropped connection ends it as well. Checking
                // the status here keeps a partial list from passing as a full answer.
                if (PQstatus(conn) == CONNECTION_BAD) return lost();
                return results;
            }
            results.push_back(std::move(result));
        }
        if (!wait_socket(PQsocket(conn), false, deadline)) return std::nullopt;
    }
}

bool postgres_query_check(const PostgresConfig& config, const std::string& sql, std::string_view closed_message,
                          bool (*accept)(const std::vector<PgResult>&)) {
    // One deadline covers both connecting and querying.
    auto deadline = Clock::now() + READINESS_CHECK_LIMIT;
    PgConn conn = connect_before(config, deadline);
    // A failed connect is not logged here; the caller just sees false.
    if (!conn) return false;
    auto results = simple_query(conn.get(), sql, deadline, closed_message);
    return results && accept(*results);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

struct RedisFree {
    void operator()(redisContext* ctx) const { redisFree(ctx); }
};
struct ReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, ReplyFree>;

// Null means the deadline had passed, the time-out could not be set or the connection failed. A
// Redis error is a non-null reply, so callers must look at its type as well.
RedisReply redis_command(redisContext* ctx, const std::vector<std::string>& args, Clock::time_point deadline) {
    auto left = time_left(deadline);
    if (left.count() == 0) return nullptr;
    if (redisSetTimeout(ctx, as_timeval(left)) != REDIS_OK) return nullptr;
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    // Passing explicit lengths keeps spaces and zero bytes inside an argument, such as a password,
    // from splitting or cutting it.
    void* reply = redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lengths.data());
    return RedisReply(static_cast<redisReply*>(reply));
}

bool is_ok_status(const RedisReply& reply) {
    return reply && reply->type == REDIS_REPLY_STATUS && std::string_view(reply->str, reply->len) == "OK";
}

std::string_view json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::span<const std::string_view> required_tables() { return REQUIRED_TABLES; }

// Builds a single boolean over all tables, so one row answers the check. For names a and b it
// gives: SELECT to_regclass('public.a') IS NOT NULL AND to_regclass('public.b') IS NOT NULL.
// to_regclass yields null for a missing table instead of raising an error.
std::string schema_check_statement() {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < REQUIRED_TABLES.size(); ++i) {
        if (i > 0) sql += " AND ";
        sql += "to_regclass('public.";
        sql += REQUIRED_TABLES[i];
        sql += "') IS NOT NULL";
    }
    return sql;
}

bool check_postgres(const PostgresConfig& config) {
    return postgres_query_check(config, "SELECT 1", "postgres readiness connection closed with error",
                                [](const std::vector<PgResult>& results) {
                                    if (results.empty()) return false;
                                    for (const auto& result : results) {
                                        auto status = PQresultStatus(result.get());
                                        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return false;
                                    }
                                    return true;
                                });
}

bool check_postgres_schema(const PostgresConfig& config) {
    return postgres_query_check(config, schema_check_statement(),
                                "postgres schema readiness connection closed with error",
                                [](const std::vector<PgResult>& results) {
                                    if (results.size() != 1) return false;
                                    PGresult* result = results.front().get();
                                    if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1 ||
                                        PQnfields(result) < 1 || PQgetisnull(result, 0, 0)) {
                                        return false;
                                    }
                                    // PostgreSQL sends a true boolean as "t" in text format.
                                    return std::string_view(PQgetvalue(result, 0, 0)) == "t";
                                });
}

bool check_redis(const RedisClient& client) {
    auto deadline = Clock::now() + READINESS_CHECK_LIMIT;
    std::unique_ptr<redisContext, RedisFree> ctx(
        redisConnectWithTimeout(client.host.c_str(), client.port, as_timeval(time_left(deadline))));
    // hiredis returns null when it cannot allocate a context; a failed connect gives a context
    // with err set.
    if (!ctx || ctx->err) return false;
    if (client.password) {
        std::vector<std::string> auth = {"AUTH"};
        // With a user name the command is AUTH user password, without one AUTH password.
        if (client.username) auth.push_back(*client.username);
        auth.push_back(*client.password);
        if (!is_ok_status(redis_command(ctx.get(), auth, deadline))) return false;
    }
    // A new Redis connection starts in database 0, so SELECT is needed only for another one.
    if (client.db != 0) {
        if (!is_ok_status(redis_command(ctx.get(), {"SELECT", std::to_string(client.db)}, deadline))) return false;
    }
    auto reply = redis_command(ctx.get(), {"PING"}, deadline);
    if (!reply || (reply->type != REDIS_REPLY_STATUS && reply->type != REDIS_REPLY_STRING)) return false;
    return ascii_iequals(std::string_view(reply->str, reply->len), "PONG");
}

ServerPersistenceLiveStatus ServerPersistence::live_status() const {
    ServerPersistenceLiveStatus live;
    if (!postgres_redis_mode_) return live;
    if (postgres_) {
        live.postgres_reachable = check_postgres(*postgres_);
        // The schema check opens a second connection with its own deadline, so it is skipped when
        // the first check has already failed.
        if (live.postgres_reachable) live.database_schema_ready = check_postgres_schema(*postgres_);
    }
    if (redis_) live.redis_reachable = check_redis(*redis_);
    return live;
}

ReadinessEnvironment ReadinessEnvironment::from_env(const EnvLookup& env) {
    ReadinessEnvironment out;
    auto mode = env("VELMOR_SERVER_MODE");
    // The raw value is compared, in any letter case but without trimming, unlike the variables
    // read through read_env.
    out.production_server_mode = mode && ascii_iequals(*mode, "production");
    out.database_configured = read_env("DATABASE_URL", env).has_value();
    out.redis_configured = read_env("REDIS_URL", env).has_value();
    out.otel_configured = read_env("OTEL_EXPORTER_OTLP_ENDPOINT", env).has_value();
    return out;
}

ReadinessAnswer readiness_answer(ServerRuntimeTarget target, const ReadinessEnvironment& env,
                                 bool postgres_redis_mode, const ServerPersistenceStatus& status,
                                 const ServerPersistenceLiveStatus& live) {
    bool server_api = runtime_target::is_server_api(target);
    bool ready = true;
    // Outside a production server API the answer stays 200 whatever the checks found; the body
    // still shows their results.
    if (server_api && env.production_server_mode) {
        // In postgres_redis mode all four flags must hold: a reachable Redis with a missing table
        // gives 503. In the other mode no live result counts, only that both URLs are set.
        ready = postgres_redis_mode ? live.postgres_reachable && live.database_schema_ready && live.redis_reachable &&
                                          status.production_persistence_ready
                                    : env.database_configured && env.redis_configured;
    }
    ReadinessAnswer answer;
    answer.status = ready ? 200 : 503;
    // Doubled braces are literal ones for fmt. The strings go in without JSON escaping, so backend
    // names must hold no quotes, backslashes or control characters.
    answer.body = fmt::format(
        "{{\"status\":\"{}\",\"target\":\"{}\",\"auth_required\":{},\"desktop_routes\":{},"
        "\"database_configured\":{},\"redis_configured\":{},\"postgres_max_concurrent_connections\":{},"
        "\"postgres_reachable\":{},\"database_schema_ready\":{},\"redis_reachable\":{},\"otel_configured\":{},"
        "\"auth_store_backend\":\"{}\",\"billing_store_backend\":\"{}\",\"rate_limit_backend\":\"{}\","
        "\"production_persistence_ready\":{},\"version\":\"{}\"}}",
        ready ? "ready" : "degraded", runtime_target::as_str(target), json_bool(server_api), json_bool(!server_api),
        json_bool(env.database_configured), json_bool(env.redis_configured),
        status.postgres_max_concurrent_connections, json_bool(live.postgres_reachable),
        json_bool(live.database_schema_ready), json_bool(live.redis_reachable), json_bool(env.otel_configured),
        status.auth_store_backend, status.billing_store_backend, status.rate_limit_backend,
        json_bool(status.production_persistence_ready), APP_VERSION);
    return answer;
}

ReadinessAnswer readiness(ServerRuntimeTarget target, const EnvLookup& env, const ServerPersistence& settings) {
    auto environment = ReadinessEnvironment::from_env(env);
    auto status = settings.status();
    auto live = settings.live_status();
    return readiness_answer(target, environment, settings.postgres_redis_mode(), status, live);
}

ReadinessAnswer readiness(ServerRuntimeTarget target) {
    return readiness(target, process_env(), server_persistence());
}

}  // namespace velmor::server::persistence
