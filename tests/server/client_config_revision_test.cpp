/*
 * Checks the per-organisation revision counter in Postgres through its three entry points: one on
 * a connection, one inside the caller's transaction, and a best-effort one that turns failures
 * into log lines. Tests raise the counter and then read the row back over a separate connection,
 * so they see committed state. Random organisation ids keep tests from meeting each other's rows.
 */
#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "server/client_config.hpp"
#include "server/persistence_test_support.hpp"

namespace velmor::server::client_config {
namespace {

// One stored row; updated_at is kept as text holding whole microseconds since the epoch.
struct Revision {
    long long revision;
    std::string updated_at;
};

// Gives nullopt when the organisation has no row yet. The fresh connection can't see another
// connection's uncommitted raise.
std::optional<Revision> stored_revision(const std::string& org_id) {
    pqxx::connection conn(test::test_postgres().conninfo());
    // Scaling to microseconds before the bigint cast keeps sub-second differences, which the
    // strict comparison of two quick raises depends on.
    auto rows = pqxx::nontransaction(conn).exec_params(
        "SELECT revision, (extract(epoch from updated_at) * 1000000)::bigint::text "
        "FROM velmor_client_config_revisions WHERE org_id = $1::uuid",
        org_id);
    if (rows.empty()) return std::nullopt;
    return Revision{rows[0][0].as<long long>(), rows[0][1].as<std::string>()};
}

// Counts matching lines, not matches: a line holding the needle twice adds 1.
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(needle) != std::string::npos;
    return n;
}

TEST(ClientConfigRevision, FirstRaiseIsOneAndEachLaterRaiseAddsOne) {
    VELMOR_REQUIRE_TEST_SERVERS();
    auto org = test::random_uuid();
    pqxx::connection conn(test::test_postgres().conninfo());
    bump_client_config_revision_client(conn, org);
    // Seeing the row from another connection proves that the raise has committed by itself.
    auto first = stored_revision(org);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->revision, 1);

    bump_client_config_revision_client(conn, org);
    auto second = stored_revision(org);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->revision, 2);
    EXPECT_GT(std::stoll(second->updated_at), std::stoll(first->updated_at));
}

TEST(ClientConfigRevision, TransactionVariantFollowsCommitOrRollback) {
    VELMOR_REQUIRE_TEST_SERVERS();
    auto org = test::random_uuid();
    pqxx::connection conn(test::test_postgres().conninfo());
    {
        pqxx::work tx(conn);
        bump_client_config_revision_tx(tx, org);
        // The row's very first raise is undone, so no row may remain, not even one at 0.
        tx.abort();
    }
    EXPECT_FALSE(stored_revision(org));
    {
        pqxx::work tx(conn);
        bump_client_config_revision_tx(tx, org);
        tx.commit();
    }
    EXPECT_EQ(stored_revision(org)->revision, 1);
    {
        pqxx::work tx(conn);
        bump_client_config_revision_tx(tx, org);
        // Inside this transaction the counter would have reached 2; the abort brings it back to 1.
        tx.abort();
    }
    EXPECT_EQ(stored_revision(org)->revision, 1);
}

TEST(ClientConfigRevision, NonUuidIsTheDatabasesErrorOrAWarning) {
    VELMOR_REQUIRE_TEST_SERVERS();
    const std::string not_uuid = "org'; DROP TABLE velmor_client_config_revisions; --";
    pqxx::connection conn(test::test_postgres().conninfo());
    // pqxx::data_exception stands for an SQLSTATE class 22 error, so the refusal comes from the
    // database's uuid conversion and not from a check in the client.
    EXPECT_THROW(bump_client_config_revision_client(conn, not_uuid), pqxx::data_exception);
    {
        // Opening a transaction on the same connection also shows that the failed call left none
        // open. The scope ends without a commit, which rolls this one back.
        pqxx::work tx(conn);
        EXPECT_THROW(bump_client_config_revision_tx(tx, not_uuid), pqxx::data_exception);
    }

    test::CapturedLog log;
    ServerPersistence settings(test::test_database_url(), test::test_redis_url(), std::nullopt);
    EXPECT_NO_THROW(bump_client_config_revision_best_effort(settings, not_uuid));
    auto lines = log.lines();
    EXPECT_EQ(count_containing(lines, "[velmor_client_config_revision] failed to bump client config revision error="), 1u)
        << ::testing::PrintToString(lines);
    // If the table were gone, the query would throw instead of returning no row.
    EXPECT_TRUE(stored_revision(test::random_uuid()) == std::nullopt);  // the table is still there
}

TEST(ClientConfigRevision, BestEffortRaisesThroughTheRunner) {
    VELMOR_REQUIRE_TEST_SERVERS();
    auto org = test::random_uuid();
    ServerPersistence settings(test::test_database_url(), std::nullopt, std::nullopt);
    bump_client_config_revision_best_effort(settings, org);
    bump_client_config_revision_best_effort(settings, org);
    EXPECT_EQ(stored_revision(org)->revision, 2);
    // Both raises must have handed back their connection permits, or fewer would be available than
    // the capacity.
    EXPECT_EQ(persistence::postgres_connection_limiter().available(), persistence::postgres_connection_limiter().capacity());
}

TEST(ClientConfigRevision, BestEffortWithoutUsableDatabaseWritesAndLogsNothingOrWarnsOnce) {
    test::CapturedLog log;
    // One setting has no database URL and the other a connection string that can't be parsed; both
    // count as no database and stay silent.
    for (const auto& settings : {ServerPersistence(std::nullopt, std::nullopt, "production"),
                                 ServerPersistence("host='unterminated", "redis://127.0.0.1", std::nullopt)}) {
        bump_client_config_revision_best_effort(settings, test::random_uuid());
    }
    EXPECT_TRUE(log.lines().empty());

    // This URL is well formed but nothing listens on its port, so a real connection attempt fails
    // and gives one warning.
    auto unreachable = "postgresql://postgres@127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
    bump_client_config_revision_best_effort(ServerPersistence(unreachable, std::nullopt, std::nullopt),
                                            test::random_uuid());
    EXPECT_EQ(count_containing(log.lines(), "failed to bump client config revision"), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace velmor::server::client_config
