#include <libpq-fe.h>

#include "server/auth_store_registry.hpp"
#include "server/billing_store_registry.hpp"
#include "server/persistence.hpp"
#include "server/persistence_test_support.hpp"

namespace velmor::server::persistence {
namespace {

using test::env_of;

constexpr const char* PG_URL = "postgresql://velmor:secret@db.internal:5432/velmor";
constexpr const char* REDIS_URL = "redis://cache.internal:6379/0";

// Reads a normalised configuration back through libpq, as the connection will.
std::map<std::string, std::string> libpq_view(const PostgresConfig& config) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(config.conninfo().c_str(), &error);
    EXPECT_NE(options, nullptr) << (error ? error : "");
    std::map<std::string, std::string> out;
    for (auto* o = options; o && o->keyword; ++o) {
        if (o->val) out[o->keyword] = o->val;
    }
    PQconninfoFree(options);
    if (error) PQfreemem(error);
    return out;
}

TEST(PersistenceSettings, ModeFollowsUrlsAndExplicitChoice) {
    struct Case {
        std::optional<std::string> database_url, redis_url, mode;
        bool postgres_redis;
    };
    std::optional<std::string> none;
    for (const auto& c : std::vector<Case>{
             {none, none, none, false},
             {PG_URL, REDIS_URL, none, true},
             {PG_URL, none, none, false},
             {none, REDIS_URL, none, false},
             {"not a url", "neither", none, true},  // the default ignores whether they parse
             {PG_URL, REDIS_URL, "bootstrap", false},
             {PG_URL, REDIS_URL, "MeMoRy", false},
             {none, none, "production", true},
             {PG_URL, none, "Postgres-Redis", true},
             {PG_URL, REDIS_URL, "something-else", true},
             {none, none, "prod", false},
         }) {
        ServerPersistence settings(c.database_url, c.redis_url, c.mode);
        EXPECT_EQ(settings.postgres_redis_mode(), c.postgres_redis)
            << c.database_url.value_or("-") << " / " << c.redis_url.value_or("-") << " / " << c.mode.value_or("-");
    }
}

TEST(PersistenceSettings, ReadsTrimmedValuesAndTreatsBlankOrInvalidAsUnset) {
    auto settings = ServerPersistence::from_env(env_of({
        {"DATABASE_URL", std::string("\t ") + PG_URL + " \n"},
        {"REDIS_URL", "\xC2\xA0 \xE3\x80\x80"},  // Unicode spaces only
        {"VELMOR_PERSISTENCE_MODE", "  PRODUCTION "},
    }));
    EXPECT_EQ(settings.database_url(), std::optional<std::string>(PG_URL));
    EXPECT_FALSE(settings.redis_url());
    EXPECT_TRUE(settings.postgres_redis_mode());
    EXPECT_TRUE(settings.postgres_config());

    EXPECT_FALSE(read_env("X", env_of({{"X", "ab\xFF"}})));
    EXPECT_FALSE(read_env("X", env_of({{"X", "\xED\xA0\x80"}})));  // an encoded surrogate
    EXPECT_EQ(read_env("X", env_of({{"X", "\xC2\xA0k\xC3\xA9y "}})), std::optional<std::string>("k\xC3\xA9y"));
    EXPECT_FALSE(read_env("X", env_of({})));
}

TEST(PersistenceSettings, UnparsableUrlsLeaveConfigurationAbsentButTextSet) {
    ServerPersistence settings("postgresql://[broken", "redis://cache:notaport", "production");
    EXPECT_TRUE(settings.database_url());
    EXPECT_TRUE(settings.redis_url());
    EXPECT_FALSE(settings.postgres_config());
    EXPECT_FALSE(settings.redis_client());
    EXPECT_TRUE(settings.postgres_redis_mode());
}

TEST(PostgresConfig, ParsesBothFormsAndKeepsTlsChoice) {
    auto url = PostgresConfig::parse(PG_URL);
    ASSERT_TRUE(url);
    auto seen = libpq_view(*url);
    EXPECT_EQ(seen["host"], "db.internal");
    EXPECT_EQ(seen["port"], "5432");
    EXPECT_EQ(seen["user"], "velmor");
    EXPECT_EQ(seen["password"], "secret");
    EXPECT_EQ(seen["dbname"], "velmor");
    EXPECT_EQ(seen["sslmode"], "disable");

    auto tls = PostgresConfig::parse("postgres://u@h/db?sslmode=verify-full");
    ASSERT_TRUE(tls);
    EXPECT_EQ(libpq_view(*tls)["sslmode"], "verify-full");

    // Quotes and backslashes in values survive the normalised form.
    auto keyvalue = PostgresConfig::parse(R"(host=localhost dbname=x password='it\'s \\ odd' sslmode=require)");
    ASSERT_TRUE(keyvalue);
    seen = libpq_view(*keyvalue);
    EXPECT_EQ(seen["password"], R"(it's \ odd)");
    EXPECT_EQ(seen["sslmode"], "require");

    for (const char* bad : {"no equals sign", "host='unterminated", "postgresql://h:port/db?bogus_option=1"}) {
        EXPECT_FALSE(PostgresConfig::parse(bad)) << bad;
    }
}

TEST(RedisClient, ParsesRedisUrls) {
    struct Case {
        const char* url;
        std::optional<RedisClient> expected;
    };
    std::optional<RedisClient> none;
    for (const auto& c : std::vector<Case>{
             {"redis://127.0.0.1", RedisClient{"127.0.0.1", 6379, 0, {}, {}}},
             {"redis://cache:6380/3", RedisClient{"cache", 6380, 3, {}, {}}},
             {"REDIS://cache/", RedisClient{"cache", 6379, 0, {}, {}}},
             {"redis://:s%40cret@cache", RedisClient{"cache", 6379, 0, {}, "s@cret"}},
             {"redis://ops:pw@cache:7000/1", RedisClient{"cache", 7000, 1, "ops", "pw"}},
             {"redis://[::1]:7001", RedisClient{"::1", 7001, 0, {}, {}}},
             {"rediss://cache", none},
             {"http://cache", none},
             {"redis://", none},
             {"redis:///0", none},
             {"redis://cache:99999", none},
             {"redis://cache/db", none},
             {"cache:6379", none},
         }) {
        EXPECT_EQ(RedisClient::parse(c.url), c.expected) << c.url;
    }
}

TEST(PostgresConnectionLimit, AcceptsOneTo512AndOtherwiseGives16) {
    struct Case {
        std::optional<std::string> value;
        std::size_t limit;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, 16}, {"", 16}, {"   ", 16}, {"1", 1}, {"512", 512}, {"511", 511}, {"513", 16},
             {"0", 16}, {"+8", 8}, {" 8 ", 8}, {"007", 7}, {"-1", 16}, {"+", 16}, {"++8", 16}, {"8x", 16},
             {"0x10", 16}, {"1 2", 16}, {"18446744073709551616", 16}, {"18446744073709551615", 16},
         }) {
        test::EnvValues values;
        if (c.value) values["VELMOR_POSTGRES_MAX_CONCURRENT_CONNECTIONS"] = *c.value;
        EXPECT_EQ(postgres_connection_limit_from_env(env_of(values)), c.limit) << c.value.value_or("(unset)");
    }
}

TEST(PersistenceStatus, ReportsStoresOnlyWithCompletePostgresRedisSetup) {
    struct Case {
        std::optional<std::string> database_url, redis_url, mode;
        const char* auth;
        const char* billing;
        const char* rate_limit;
        bool ready;
    };
    std::optional<std::string> none;
    for (const auto& c : std::vector<Case>{
             {PG_URL, REDIS_URL, none, "postgres", "postgres", "redis", true},
             {PG_URL, REDIS_URL, "bootstrap", "unavailable", "unavailable", "unavailable", false},
             {"not a url", REDIS_URL, none, "unavailable", "unavailable", "redis", false},
             {PG_URL, "rediss://cache", none, "postgres", "postgres", "unavailable", false},
             {PG_URL, none, "production", "postgres", "postgres", "unavailable", false},
             {none, none, "production", "unavailable", "unavailable", "unavailable", false},
         }) {
        ServerPersistence settings(c.database_url, c.redis_url, c.mode);
        auto status = settings.status();
        SCOPED_TRACE(c.database_url.value_or("-") + " / " + c.redis_url.value_or("-") + " / " + c.mode.value_or("-"));
        EXPECT_EQ(status.auth_store_backend, c.auth);
        EXPECT_EQ(status.billing_store_backend, c.billing);
        EXPECT_EQ(status.rate_limit_backend, c.rate_limit);
        EXPECT_EQ(status.production_persistence_ready, c.ready);
        EXPECT_EQ(status.postgres_max_concurrent_connections, postgres_connection_limit_value());
    }
}

TEST(AuthStoreRegistry, ReadsBootstrapOwnerOnlyWhenBothValuesAreSet) {
    ServerPersistence settings(PG_URL, REDIS_URL, std::nullopt);
    auto with_owner = auth_store::AuthStoreRegistry::from_persistence(
        settings, env_of({{"VELMOR_AUTH_BOOTSTRAP_EMAIL", "  Owner@Example.COM "},
                          {"VELMOR_AUTH_BOOTSTRAP_PASSWORD", " pass word "}}));
    ASSERT_TRUE(with_owner.postgres_store());
    EXPECT_EQ(with_owner.postgres_store()->bootstrap_credentials,
              (std::optional<std::pair<std::string, std::string>>{{"owner@example.com", "pass word"}}));

    auto without = auth_store::AuthStoreRegistry::from_persistence(
        settings, env_of({{"VELMOR_AUTH_BOOTSTRAP_EMAIL", "owner@example.com"},
                          {"VELMOR_AUTH_BOOTSTRAP_PASSWORD", "  "}}));
    ASSERT_TRUE(without.postgres_store());
    EXPECT_FALSE(without.postgres_store()->bootstrap_credentials);
}

TEST(PersistenceSettings, ProcessWideRecordIsBuiltOnce) {
    EXPECT_EQ(&server_persistence(), &server_persistence());
    EXPECT_EQ(&postgres_connection_limiter(), &postgres_connection_limiter());
    EXPECT_EQ(postgres_connection_limiter().capacity(), postgres_connection_limit_value());
}

}  // namespace
}  // namespace velmor::server::persistence
