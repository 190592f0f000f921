// Server-mode persistence: how to reach PostgreSQL and Redis, which persistence mode the process
// runs in, and the one way every store runs a PostgreSQL operation.
//
// The settings are read from the environment once, on the first call of server_persistence(), and
// never change afterwards; every function here is safe to call from any thread.
//
// run_postgres_operation() and block_on_persistence() block the calling thread. Call them only from
// the blocking pool (`co_await http::blocking(...)`), never on an I/O thread: libpqxx and hiredis
// are blocking clients, and an I/O thread stuck in them stalls every connection it serves.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pqxx/connection>
#include <pqxx/except>

namespace velmor::server::persistence {

// Gives the raw value of an environment variable, or nothing when it is unset. Tests pass their
// own; the process environment is process_env().
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
const EnvLookup& process_env();

// The variable's value without leading and trailing white space; nothing when it is unset, not
// valid UTF-8, or blank.
std::optional<std::string> read_env(std::string_view name);
std::optional<std::string> read_env(std::string_view name, const EnvLookup& env);

// A validated PostgreSQL connection configuration. It never prints its contents: they may hold a
// password.
class PostgresConfig {
public:
    // Parses a key=value connection string or a postgres:// URL; nothing when libpq refuses it.
    // An sslmode the text gives is kept; without one the connection is made without TLS.
    static std::optional<PostgresConfig> parse(std::string_view text);

    // The normalised key=value form, ready for pqxx::connection or libpq.
    const std::string& conninfo() const { return conninfo_; }
    // The same settings as parallel keyword and value lists (for PQconnectStartParams).
    const std::vector<std::pair<std::string, std::string>>& options() const { return options_; }

private:
    std::string conninfo_;
    std::vector<std::pair<std::string, std::string>> options_;
};

// Connection settings for Redis, parsed from redis://[user:password@]host[:port][/db].
// Nothing is connected by building one.
struct RedisClient {
    std::string host;
    std::uint16_t port = 6379;
    std::int64_t db = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;

    // Nothing for anything but a well-formed redis:// URL (rediss:// is not supported by the
    // Redis client in use).
    static std::optional<RedisClient> parse(std::string_view url);
    bool operator==(const RedisClient&) const = default;
};

struct ServerPersistenceStatus {
    std::string auth_store_backend;
    std::string billing_store_backend;
    std::string rate_limit_backend;
    std::size_t postgres_max_concurrent_connections = 0;
    bool production_persistence_ready = false;
    bool operator==(const ServerPersistenceStatus&) const = default;
};

struct ServerPersistenceLiveStatus {
    bool postgres_reachable = false;
    bool database_schema_ready = false;
    bool redis_reachable = false;
    bool operator==(const ServerPersistenceLiveStatus&) const = default;
};

class ServerPersistence {
public:
    // From already-read values (each trimmed, nothing when unset or blank).
    ServerPersistence(std::optional<std::string> database_url, std::optional<std::string> redis_url,
                      std::optional<std::string> persistence_mode);

    static ServerPersistence from_env();
    static ServerPersistence from_env(const EnvLookup& env);

    const std::optional<std::string>& database_url() const { return database_url_; }
    const std::optional<std::string>& redis_url() const { return redis_url_; }
    bool postgres_redis_mode() const { return postgres_redis_mode_; }

    std::optional<PostgresConfig> postgres_config() const { return postgres_; }
    std::optional<RedisClient> redis_client() const { return redis_; }

    // For the process-wide record this reads the process-wide auth and billing stores (creating
    // them on first use); for any other record, the stores that would be built from it.
    ServerPersistenceStatus status() const;
    // Runs the PostgreSQL, schema and Redis checks one after the other; none in bootstrap mode.
    ServerPersistenceLiveStatus live_status() const;

private:
    std::optional<std::string> database_url_;
    std::optional<std::string> redis_url_;
    std::optional<PostgresConfig> postgres_;
    std::optional<RedisClient> redis_;
    bool postgres_redis_mode_ = false;
};

// The process-wide record, built from the environment on the first call.
const ServerPersistence& server_persistence();

// 1 to 512 from VELMOR_POSTGRES_MAX_CONCURRENT_CONNECTIONS, else 16.
std::size_t postgres_connection_limit_from_env();
std::size_t postgres_connection_limit_from_env(const EnvLookup& env);
// The process-wide limit, read once.
std::size_t postgres_connection_limit_value();

// A counting semaphore whose free permits can be read (the readiness report and tests need it).
// Waiters are served in no particular order.
class ConnectionLimiter {
public:
    explicit ConnectionLimiter(std::size_t permits);
    ConnectionLimiter(const ConnectionLimiter&) = delete;
    ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

    class Permit {
    public:
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit();

    private:
        friend class ConnectionLimiter;
        explicit Permit(ConnectionLimiter* owner) : owner_(owner) {}
        ConnectionLimiter* owner_;
    };

    // Waits without a time limit.
    Permit acquire();
    std::size_t available() const;
    std::size_t capacity() const { return capacity_; }

private:
    void release();
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t available_;
};

// The process-wide limiter, sized by postgres_connection_limit_value().
ConnectionLimiter& postgres_connection_limiter();
ConnectionLimiter::Permit acquire_postgres_connection_permit();

namespace detail {
// Writes "[target] message key=value ..." as a warning through the process logger, located at the
// caller. Values lose trailing line breaks (libpq ends its messages with one); control characters
// are escaped by the logger's field formatting.
void log_warning(std::string_view target, std::string_view message,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
                 std::source_location where = std::source_location::current());
std::unique_ptr<pqxx::connection> open_postgres_connection(const PostgresConfig& config);
void report_closed_with_error(const char* error, std::string_view caller, std::string_view connection);
}  // namespace detail

// Runs op(pqxx::connection&) on a connection of its own, opened for this operation and closed
// after it, while holding one permit of `limiter`. Returns op's value or rethrows its exception;
// a failed connect throws pqxx::broken_connection (logged by no one here). A connection that ends
// with an error while op runs is logged once with the two labels. op must not close the
// connection itself. No retries, no added time limit.
template <class Op>
auto run_postgres_operation(ConnectionLimiter& limiter, const PostgresConfig& config, std::string_view caller,
                            std::string_view connection, Op&& op) -> std::invoke_result_t<Op&, pqxx::connection&> {
    auto permit = limiter.acquire();
    auto conn = detail::open_postgres_connection(config);
    // A connection that broke under op reports itself either as an escaping broken_connection or,
    // when op swallowed that, as a connection no longer open.
    auto warn_if_broken = [&](const char* error) {
        if (error) {
            detail::report_closed_with_error(error, caller, connection);
        } else if (!conn->is_open()) {
            detail::report_closed_with_error("connection lost", caller, connection);
        }
    };
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Op&, pqxx::connection&>>) {
            op(*conn);
            warn_if_broken(nullptr);
        } else {
            auto result = op(*conn);
            warn_if_broken(nullptr);
            return result;
        }
    } catch (const pqxx::broken_connection& e) {
        warn_if_broken(e.what());
        throw;
    } catch (...) {
        warn_if_broken(nullptr);
        throw;
    }
}

// The same on the process-wide limiter.
template <class Op>
auto run_postgres_operation(const PostgresConfig& config, std::string_view caller, std::string_view connection,
                            Op&& op) -> std::invoke_result_t<Op&, pqxx::connection&> {
    return run_postgres_operation(postgres_connection_limiter(), config, caller, connection, std::forward<Op>(op));
}

// Runs fn on the calling thread, which is already a blocking-pool thread. Kept as the one entry
// point of blocking persistence work (the Redis users call it too), so that moving that work
// elsewhere later touches one place.
template <class Fn>
auto block_on_persistence(Fn&& fn) -> std::invoke_result_t<Fn&> {
    return fn();
}

}  // namespace velmor::server::persistence

namespace velmor::server {
using persistence::server_persistence;
using persistence::ServerPersistence;
}  // namespace velmor::server
