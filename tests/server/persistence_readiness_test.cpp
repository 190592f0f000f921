#include <pqxx/nontransaction>

#include "server/persistence_readiness.hpp"
#include "server/persistence_test_support.hpp"

namespace velmor::server::persistence {
namespace {

using runtime_target::ServerRuntimeTarget;
using test::env_of;

std::string server_url(const std::string& database) {
    return "postgresql://postgres@127.0.0.1:" + *test::test_env("VELMOR_TEST_PG_PORT") + "/" + database;
}

// A database of its own, so that dropping a table never disturbs tests running beside this one.
class ScratchDatabase {
public:
    ScratchDatabase() : name_("velmor_scratch_" + test::random_suffix()) {
        pqxx::connection admin(server_url("postgres"));
        pqxx::nontransaction(admin).exec("CREATE DATABASE " + name_);
    }
    ~ScratchDatabase() {
        try {
            pqxx::connection admin(server_url("postgres"));
            pqxx::nontransaction(admin).exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (...) {
        }
    }
    std::string url() const { return server_url(name_); }

private:
    std::string name_;
};

TEST(SchemaCheck, StatementNamesEveryRequiredTableInOrder) {
    auto sql = schema_check_statement();
    EXPECT_EQ(required_tables().size(), 28u);
    EXPECT_EQ(sql.rfind("SELECT to_regclass('public.velmor_auth_users') IS NOT NULL AND "
                        "to_regclass('public.velmor_auth_organizations') IS NOT NULL AND ",
                        0),
              0u);
    EXPECT_TRUE(sql.ends_with(" AND to_regclass('public.velmor_schema_migrations') IS NOT NULL")) << sql;
}

TEST(ReadinessDecision, OnlyProductionServerApiCanBeDegraded) {
    struct Case {
        ServerRuntimeTarget target;
        bool production, database_configured, redis_configured, postgres_redis;
        ServerPersistenceLiveStatus live;
        bool persistence_ready;
        unsigned status;
    };
    const ServerPersistenceLiveStatus all_up{true, true, true};
    const ServerPersistenceLiveStatus down{false, false, false};
    for (const auto& c : std::vector<Case>{
             {ServerRuntimeTarget::DesktopTauriAuth, true, false, false, true, down, false, 200},
             {ServerRuntimeTarget::DesktopLegacy, true, true, true, true, down, false, 200},
             {ServerRuntimeTarget::ServerApi, false, false, false, true, down, false, 200},
             {ServerRuntimeTarget::ServerApi, true, true, true, true, all_up, true, 200},
             {ServerRuntimeTarget::ServerApi, true, true, true, true, all_up, false, 503},
             {ServerRuntimeTarget::ServerApi, true, true, true, true, {true, false, true}, true, 503},
             {ServerRuntimeTarget::ServerApi, true, true, true, true, {true, true, false}, true, 503},
             {ServerRuntimeTarget::ServerApi, true, true, true, true, {false, false, true}, true, 503},
             {ServerRuntimeTarget::ServerApi, true, true, true, false, down, false, 200},
             {ServerRuntimeTarget::ServerApi, true, true, false, false, down, false, 503},
             {ServerRuntimeTarget::ServerApi, true, false, true, false, down, false, 503},
         }) {
        ReadinessEnvironment env{c.production, c.database_configured, c.redis_configured, false};
        ServerPersistenceStatus status{"postgres", "postgres", "redis", 16, c.persistence_ready};
        auto answer = readiness_answer(c.target, env, c.postgres_redis, status, c.live);
        EXPECT_EQ(answer.status, c.status)
            << runtime_target::as_str(c.target) << " production=" << c.production << " db=" << c.database_configured
            << " redis=" << c.redis_configured << " pg-redis=" << c.postgres_redis << " live="
            << c.live.postgres_reachable << c.live.database_schema_ready << c.live.redis_reachable
            << " persistence_ready=" << c.persistence_ready;
        EXPECT_EQ(answer.body.find(answer.status == 200 ? "{\"status\":\"ready\"" : "{\"status\":\"degraded\""), 0u);
    }
}

TEST(ReadinessDecision, BodyIsCompactWithMembersInOrder) {
    ReadinessEnvironment env{true, true, false, true};
    ServerPersistenceStatus status{"postgres", "unavailable", "redis", 16, false};
    auto answer = readiness_answer(ServerRuntimeTarget::ServerApi, env, true, status, {true, false, true});
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body,
              R"({"status":"degraded","target":"server-api","auth_required":true,"desktop_routes":false,)"
              R"("database_configured":true,"redis_configured":false,"postgres_max_concurrent_connections":16,)"
              R"("postgres_reachable":true,"database_schema_ready":false,"redis_reachable":true,)"
              R"("otel_configured":true,"auth_store_backend":"postgres","billing_store_backend":"unavailable",)"
              R"("rate_limit_backend":"redis","production_persistence_ready":false,"version":"1.0.40"})");

    auto desktop = readiness_answer(ServerRuntimeTarget::DesktopLegacy, {}, false, status, {});
    EXPECT_EQ(desktop.body.find(R"({"status":"ready","target":"desktop-legacy","auth_required":false,"desktop_routes":true,)"), 0u);
}

TEST(ReadinessDecision, EnvironmentRules) {
    struct Case {
        test::EnvValues values;
        ReadinessEnvironment expected;
    };
    for (const auto& c : std::vector<Case>{
             {{}, {false, false, false, false}},
             {{{"VELMOR_SERVER_MODE", "PRODUCTION"}}, {true, false, false, false}},
             {{{"VELMOR_SERVER_MODE", " production"}}, {false, false, false, false}},
             {{{"DATABASE_URL", " x "}, {"REDIS_URL", "\t"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "   "}},
              {false, true, false, false}},
             {{{"REDIS_URL", "y"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317"}}, {false, false, true, true}},
         }) {
        auto got = ReadinessEnvironment::from_env(env_of(c.values));
        EXPECT_EQ(got.production_server_mode, c.expected.production_server_mode);
        EXPECT_EQ(got.database_configured, c.expected.database_configured);
        EXPECT_EQ(got.redis_configured, c.expected.redis_configured);
        EXPECT_EQ(got.otel_configured, c.expected.otel_configured);
    }
}

TEST(Readiness, AllServersUpIsReady) {
    VELMOR_REQUIRE_TEST_SERVERS();
    auto env = env_of({{"VELMOR_SERVER_MODE", "production"},
                       {"DATABASE_URL", test::test_database_url()},
                       {"REDIS_URL", test::test_redis_url()}});
    auto settings = ServerPersistence::from_env(env);
    EXPECT_EQ(settings.live_status(), (ServerPersistenceLiveStatus{true, true, true}));
    auto answer = readiness(ServerRuntimeTarget::ServerApi, env, settings);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_NE(answer.body.find(R"("production_persistence_ready":true)"), std::string::npos) << answer.body;

    // Bootstrap mode runs no check even though both servers would answer.
    ServerPersistence bootstrap(test::test_database_url(), test::test_redis_url(), "bootstrap");
    EXPECT_EQ(bootstrap.live_status(), (ServerPersistenceLiveStatus{false, false, false}));
    EXPECT_EQ(readiness(ServerRuntimeTarget::ServerApi, env, bootstrap).status, 200u);
}

TEST(Readiness, PostgresDownIsDegradedWithoutSchemaCheck) {
    test::CapturedLog log;
    auto down = "postgresql://postgres@127.0.0.1:" + std::to_string(test::closed_port()) + "/velmor_test";
    auto env = env_of({{"VELMOR_SERVER_MODE", "production"}, {"DATABASE_URL", down}, {"REDIS_URL", "redis://127.0.0.1:1"}});
    auto settings = ServerPersistence::from_env(env);
    auto answer = readiness(ServerRuntimeTarget::ServerApi, env, settings);
    EXPECT_EQ(answer.status, 503u);
    EXPECT_NE(answer.body.find(R"("postgres_reachable":false,"database_schema_ready":false,"redis_reachable":false)"),
              std::string::npos)
        << answer.body;
    EXPECT_TRUE(log.lines().empty());
    // A desktop target stays ready over the same failing checks.
    EXPECT_EQ(readiness(ServerRuntimeTarget::DesktopTauriAuth, env, settings).status, 200u);
}

TEST(Readiness, MissingTableFailsOnlyTheSchemaCheck) {
    VELMOR_REQUIRE_TEST_SERVERS();
    ScratchDatabase scratch;
    auto config = *PostgresConfig::parse(scratch.url());
    {
        pqxx::connection conn(config.conninfo());
        pqxx::nontransaction tx(conn);
        for (auto table : required_tables()) tx.exec("CREATE TABLE " + std::string(table) + " (id int)");
    }
    EXPECT_TRUE(check_postgres_schema(config));
    {
        pqxx::connection conn(config.conninfo());
        pqxx::nontransaction(conn).exec("DROP TABLE velmor_credit_policies");
    }
    EXPECT_TRUE(check_postgres(config));
    EXPECT_FALSE(check_postgres_schema(config));
}

TEST(Readiness, SilentServersFailWithinTheLimit) {
    test::LoopbackListener silent;
    auto pg = *PostgresConfig::parse("postgresql://postgres@127.0.0.1:" + std::to_string(silent.port()) + "/x");
    EXPECT_FALSE(check_postgres(pg));
    EXPECT_FALSE(check_redis(RedisClient{"127.0.0.1", silent.port(), 0, {}, {}}));
}

TEST(RedisCheck, PongInAnyCaseCountsAndOtherRepliesDoNot) {
    struct Case {
        const char* reply;
        bool reachable;
    };
    for (auto c : std::initializer_list<Case>{
             {"+PONG\r\n", true}, {"+pong\r\n", true}, {"$4\r\nPoNg\r\n", true},
             {"-ERR not allowed\r\n", false}, {":1\r\n", false}, {"+PONGS\r\n", false}}) {
        test::OneReplyServer fake(c.reply);
        EXPECT_EQ(check_redis(RedisClient{"127.0.0.1", fake.port(), 0, {}, {}}), c.reachable) << c.reply;
    }
}

TEST(RedisCheck, RealServerAnswersPing) {
    VELMOR_REQUIRE_TEST_SERVERS();
    auto client = RedisClient::parse(test::test_redis_url());
    ASSERT_TRUE(client);
    EXPECT_TRUE(check_redis(*client));
    client->db = 1;
    EXPECT_TRUE(check_redis(*client));
    client->password = "wrong";  // the test server has no password: AUTH is refused
    EXPECT_FALSE(check_redis(*client));
}

}  // namespace
}  // namespace velmor::server::persistence
