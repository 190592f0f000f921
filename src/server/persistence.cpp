/*
 * Turns environment variables into the backend's Postgres and Redis settings, reports whether
 * persistence is ready for production, and caps concurrent Postgres connections. Values pass
 * through read_env, then the parsers, and meet in ServerPersistence, whose status also asks the
 * auth and billing registries. The shared settings, the connection limit and the limiter are built
 * on first use and then kept, so later changes to the environment do not reach them. Code that
 * opens a connection takes a permit separately, since opening does not take one itself.
 */
#include "server/persistence.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include "server/auth_store_registry.hpp"
#include "server/billing_store_registry.hpp"
#include "server/logger.hpp"

namespace velmor::server::persistence {
namespace {

constexpr std::size_t DEFAULT_CONNECTION_LIMIT = 16;
constexpr std::size_t MAX_CONNECTION_LIMIT = 512;

// Decodes one UTF-8 sequence at text[pos]; returns its length, or 0 when it is malformed
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, std::size_t pos, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    // The lead byte's high bits give the length; a stray continuation byte (0x80 to 0xBF) gives 0.
    // For C2 A0 the length is 2, the lead contributes 0x02, and the loop below makes (0x02 << 6) |
    // 0x20 = 0xA0, a no-break space.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || pos + len > text.size()) return 0;
    char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. C0 A0 decodes to 0x20, below
    // 0x80, so it is refused as overlong.
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space from both ends; nothing when the text is not valid UTF-8.
std::optional<std::string> trimmed_utf8(std::string_view text) {
    // Recording where each code point starts lets the trim from the end step over whole characters
    // instead of bytes. The entire text is decoded first, so one malformed byte in the middle also
    // rejects it.
    std::vector<std::pair<std::size_t, bool>> starts;  // (offset, is white space) per code point
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        std::size_t len = utf8_sequence(text, pos, cp);
        if (len == 0) return std::nullopt;
        starts.emplace_back(pos, is_white_space(cp));
        pos += len;
    }
    std::size_t first = 0;
    while (first < starts.size() && starts[first].second) ++first;
    std::size_t last = starts.size();
    while (last > first && starts[last - 1].second) --last;
    if (first == last) return std::string();
    std::size_t begin = starts[first].first;
    // The kept part ends where the first trimmed trailing code point starts. For "a" followed by
    // C2 A0, last is 1 and its offset is 1, leaving "a".
    std::size_t end = last < starts.size() ? starts[last].first : text.size();
    return std::string(text.substr(begin, end - begin));
}

// Changes A to Z only, independent of the locale; bytes of multi-byte characters stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Quotes keep spaces and empty values intact in a libpq connection string; a backslash goes before
// each quote or backslash, so a'b becomes 'a\'b'.
std::string quote_conninfo_value(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// Returns a view into the argument, so that text must outlive the result. Breaks inside the text
// stay.
std::string_view without_trailing_breaks(std::string_view value) {
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    return value;
}

}  // namespace

// A variable that is set but empty comes back as an empty string here; read_env is what treats it
// like an unset one.
const EnvLookup& process_env() {
    static const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    return lookup;
}

// Unset, empty, all white space and invalid UTF-8 all give none, so callers cannot tell these
// cases apart.
std::optional<std::string> read_env(std::string_view name, const EnvLookup& env) {
    auto raw = env(name);
    if (!raw) return std::nullopt;
    auto trimmed = trimmed_utf8(*raw);
    if (!trimmed || trimmed->empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> read_env(std::string_view name) { return read_env(name, process_env()); }

// libpq does the parsing, so both its URI form and its keyword=value form are accepted. Nothing
// connects here; a good result only means the text is well formed.
std::optional<PostgresConfig> PostgresConfig::parse(std::string_view text) {
    std::string owned(text);
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(owned.c_str(), &error);
    if (error) PQfreemem(error);
    if (!parsed) return std::nullopt;
    PostgresConfig config;
    bool tls_chosen = false;
    for (PQconninfoOption* option = parsed; option->keyword; ++option) {
        // libpq lists every option it knows, with a null value for those the text did not give.
        if (!option->val) continue;
        std::string_view keyword = option->keyword;
        if (keyword == "sslmode" || keyword == "requiressl") tls_chosen = true;
        config.options_.emplace_back(option->keyword, option->val);
    }
    PQconninfoFree(parsed);
    // Without an explicit choice libpq would try TLS first and fall back; this deployment talks to
    // its database without TLS unless the URL asks for it.
    if (!tls_chosen) config.options_.emplace_back("sslmode", "disable");
    // Rebuilds one connection string from the collected options, including any sslmode added
    // above. Every value is quoted, so one containing spaces cannot spill into the next keyword.
    for (const auto& [keyword, value] : config.options_) {
        if (!config.conninfo_.empty()) config.conninfo_ += ' ';
        config.conninfo_ += keyword + "=" + quote_conninfo_value(value);
    }
    return config;
}

// Accepts only the redis scheme, in any letter case, and needs a host; rediss is refused. Parts
// the URL leaves out keep the defaults of RedisClient.
std::optional<RedisClient> RedisClient::parse(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& u = *parsed;
    if (ascii_lower(u.scheme()) != "redis" || !u.has_authority()) return std::nullopt;
    RedisClient client;
    client.host = u.host_address();
    if (client.host.empty()) return std::nullopt;
    if (u.has_port()) {
        std::string_view port = u.port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // A colon with no digits after it is refused rather than read as the default port. The
        // range check must come before the cast, which would turn 65536 into 0.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
            return std::nullopt;
        }
        client.port = static_cast<std::uint16_t>(value);
    }
    std::string path = u.path();
    // The path selects the database: "/3" and "/+3" give 3, while "/3/x" is refused because
    // parsing stops before the end. An empty path or "/" keeps the default.
    if (!path.empty() && path != "/") {
        std::string_view digits = std::string_view(path).substr(1);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), client.db);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    }
    if (u.has_userinfo()) {
        std::string user = u.user();
        // Empty credentials count as absent, so a URL with only a password after the colon sets no
        // username.
        if (!user.empty()) client.username = std::move(user);
        if (u.has_password()) {
            std::string password = u.password();
            if (!password.empty()) client.password = std::move(password);
        }
    }
    return client;
}

ServerPersistence::ServerPersistence(std::optional<std::string> database_url, std::optional<std::string> redis_url,
                                     std::optional<std::string> persistence_mode)
    : database_url_(std::move(database_url)), redis_url_(std::move(redis_url)) {
    if (database_url_) postgres_ = PostgresConfig::parse(*database_url_);
    if (redis_url_) redis_ = RedisClient::parse(*redis_url_);
    // Whether the URLs parse does not matter for the mode: a broken URL shows up as "degraded".
    postgres_redis_mode_ = database_url_.has_value() && redis_url_.has_value();
    // An explicit mode overrides what the URLs imply, and an unknown word changes nothing. With
    // "production" and no URLs the mode is on, but status still reports not ready because neither
    // configuration parsed.
    if (persistence_mode) {
        std::string mode = ascii_lower(*persistence_mode);
        if (mode == "memory" || mode == "bootstrap") postgres_redis_mode_ = false;
        if (mode == "production" || mode == "postgres-redis") postgres_redis_mode_ = true;
    }
}

ServerPersistence ServerPersistence::from_env(const EnvLookup& env) {
    auto database_url = read_env("DATABASE_URL", env);
    auto redis_url = read_env("REDIS_URL", env);
    auto mode = read_env("VELMOR_PERSISTENCE_MODE", env);
    return ServerPersistence(std::move(database_url), std::move(redis_url), std::move(mode));
}

ServerPersistence ServerPersistence::from_env() { return from_env(process_env()); }

const ServerPersistence& server_persistence() {
    static const ServerPersistence instance = ServerPersistence::from_env();
    return instance;
}

ServerPersistenceStatus ServerPersistence::status() const {
    bool auth_postgres = false;
    bool billing_postgres = false;
    std::string rate_limit;
    // The shared instance reports on the registries the process really uses. Any other instance
    // builds temporary registries from its own settings, so its answer does not depend on the
    // shared ones.
    if (this == &server_persistence()) {
        auth_postgres = auth_store::auth_store_registry().has_postgres_store();
        billing_postgres = billing_store::billing_store_registry().has_postgres_store();
        rate_limit = billing_store::rate_limit_backend();
    } else {
        auth_postgres = auth_store::AuthStoreRegistry::from_persistence(*this, process_env()).has_postgres_store();
        billing_postgres = billing_store::BillingStoreRegistry::from_persistence(*this).has_postgres_store();
        rate_limit = billing_store::rate_limit_backend_for(*this);
    }
    ServerPersistenceStatus status;
    status.auth_store_backend = auth_postgres ? "postgres" : "unavailable";
    status.billing_store_backend = billing_postgres ? "postgres" : "unavailable";
    status.rate_limit_backend = rate_limit;
    // This limit belongs to the process and is the same for every instance.
    status.postgres_max_concurrent_connections = postgres_connection_limit_value();
    status.production_persistence_ready = postgres_redis_mode_ && postgres_.has_value() && redis_.has_value() &&
                                          auth_postgres && billing_postgres && rate_limit == "redis";
    return status;
}

// Every unusable value falls back to 16 instead of being clamped: 0, 600 and "abc" all give 16,
// while "+32" gives 32 and 512 is still accepted.
std::size_t postgres_connection_limit_from_env(const EnvLookup& env) {
    auto text = read_env("VELMOR_POSTGRES_MAX_CONCURRENT_CONNECTIONS", env);
    if (!text) return DEFAULT_CONNECTION_LIMIT;
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // from_chars alone would accept a leading minus for no unsigned type, but be explicit about
    // "digits only" so that no other sign or prefix slips through.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return DEFAULT_CONNECTION_LIMIT;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // With only digits left, this catches numbers too large for 64 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) return DEFAULT_CONNECTION_LIMIT;
    if (value == 0 || value > MAX_CONNECTION_LIMIT) return DEFAULT_CONNECTION_LIMIT;
    return static_cast<std::size_t>(value);
}

std::size_t postgres_connection_limit_from_env() { return postgres_connection_limit_from_env(process_env()); }

std::size_t postgres_connection_limit_value() {
    static const std::size_t value = postgres_connection_limit_from_env();
    return value;
}

// Zero permits would make every acquire wait forever; the limit read from the environment is at
// least 1.
ConnectionLimiter::ConnectionLimiter(std::size_t permits) : capacity_(permits), available_(permits) {}

// Blocks the calling thread, with no timeout, until a permit is free. The permit points back to
// this limiter, which must therefore outlive it.
ConnectionLimiter::Permit ConnectionLimiter::acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return available_ > 0; });
    --available_;
    return Permit(this);
}

// A snapshot: another thread may take or return a permit as soon as the lock is dropped.
std::size_t ConnectionLimiter::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

void ConnectionLimiter::release() {
    {
        std::lock_guard lock(mutex_);
        ++available_;
    }
    // One returned permit can serve one waiter. Notifying after the lock is released spares the
    // woken thread a second wait on the mutex.
    freed_.notify_one();
}

ConnectionLimiter::Permit::~Permit() {
    // A permit without an owner has nothing to give back.
    if (owner_) owner_->release();
}

ConnectionLimiter& postgres_connection_limiter() {
    static ConnectionLimiter limiter(postgres_connection_limit_value());
    return limiter;
}

// Keep the returned permit for as long as the connection is open; dropping it frees the slot at
// once.
ConnectionLimiter::Permit acquire_postgres_connection_permit() { return postgres_connection_limiter().acquire(); }

namespace detail {

void log_warning(std::string_view target, std::string_view message,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
                 std::source_location where) {
    try {
        std::string line = fmt::format("[{}] {}", target, message);
        for (const auto& [key, value] : fields) {
            // Fields are added one at a time, in the order given. Trailing breaks are cut because
            // database error texts often end with a newline.
            line += logger::with_fields("", {{key, without_trailing_breaks(value)}});
        }
        // The finished line goes in as an argument to "{}", so braces in an error text are not
        // read as format fields.
        spdlog::default_logger_raw()->log(
            spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
            spdlog::level::warn, "{}", line);
    } catch (...) {
        // A log line that cannot be written must not turn a finished operation into a failure.
    }
}

// Connects immediately and throws when that fails.
std::unique_ptr<pqxx::connection> open_postgres_connection(const PostgresConfig& config) {
    return std::make_unique<pqxx::connection>(config.conninfo());
}

// The error text must not be null, since it becomes a string_view. Failures to log are swallowed
// by log_warning.
void report_closed_with_error(const char* error, std::string_view caller, std::string_view connection) {
    log_warning("velmor_persistence", "postgres connection closed with error",
                {{"error", error}, {"caller", caller}, {"connection", connection}});
}

}  // namespace detail
}  // namespace velmor::server::persistence
