/*
 * Starts a backend for the API target in production mode and checks that its readiness answer
 * reports a reachable database, a ready schema and a reachable Redis. The environment must be
 * complete before the first call to server_persistence(), since that call fixes the settings for
 * the process. The test skips itself when the two test URLs are absent or when other settings were
 * already fixed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "json/json.hpp"
#include "server/persistence.hpp"
#include "support/backend.hpp"

using namespace velmor;

// Server mode's /readyz against the PostgreSQL and Redis that scripts/test starts.
TEST(ReadyzServerMode, ReadyWhenPostgresSchemaAndRedisAnswer) {
    const char* db = std::getenv("VELMOR_TEST_DATABASE_URL");
    const char* redis = std::getenv("VELMOR_TEST_REDIS_URL");
    if (!db || !redis) GTEST_SKIP() << "needs the servers scripts/test starts";
    setenv("DATABASE_URL", db, 1);
    setenv("REDIS_URL", redis, 1);
    setenv("VELMOR_SERVER_MODE", "production", 1);
    // A mode inherited from the calling shell could otherwise influence which persistence is
    // chosen.
    unsetenv("VELMOR_PERSISTENCE_MODE");
    // The settings are read once per process; ctest runs this test in a process of its own.
    if (server::persistence::server_persistence().database_url() != std::string(db))
        GTEST_SKIP() << "persistence settings were read before this test in this process";

    velmor::testing::BackendOptions options;
    options.target = server::ServerRuntimeTarget::ServerApi;
    velmor::testing::TestBackend backend(options);
    auto r = backend.get("/readyz");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    auto v = json::parse(r.body);
    EXPECT_EQ(v.at("status"), "ready");
    EXPECT_EQ(v.at("postgres_reachable"), true);
    EXPECT_EQ(v.at("database_schema_ready"), true);
    EXPECT_EQ(v.at("redis_reachable"), true);
    EXPECT_EQ(v.at("auth_store_backend"), "postgres");
    EXPECT_EQ(v.at("rate_limit_backend"), "redis");
    EXPECT_EQ(v.at("production_persistence_ready"), true);
    // The version is a literal, so it has to be changed together with the version the server
    // reports.
    EXPECT_EQ(v.at("version"), "1.0.40");
}
