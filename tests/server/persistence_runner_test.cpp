#include <atomic>
#include <thread>

#include <pqxx/nontransaction>

#include "server/persistence.hpp"
#include "server/persistence_test_support.hpp"

// libpqxx 6.4 drops one libpq result when the server ends a connection under it (about 2 KB per
// lost connection, inside the library). Keep that known library leak from failing sanitizer runs;
// leaks in our own code still show.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpqxx-6.4.so\n"; }

namespace velmor::server::persistence {
namespace {

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(needle) != std::string::npos;
    return n;
}

TEST(PostgresRunner, LimitOfOneRunsOperationsOneAfterTheOther) {
    VELMOR_REQUIRE_TEST_SERVERS();
    ConnectionLimiter limiter(1);
    auto config = test::test_postgres();
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    auto operation = [&](pqxx::connection& conn) {
        int now = ++running;
        most_running = std::max(most_running.load(), now);
        pqxx::nontransaction tx(conn);
        auto pid = tx.exec1("SELECT pg_backend_pid(), pg_sleep(0.2)")[0].as<int>();
        --running;
        return pid;
    };
    int first = 0, second = 0;
    std::thread other([&] { second = run_postgres_operation(limiter, config, "velmor_test", "test", operation); });
    first = run_postgres_operation(limiter, config, "velmor_test", "test", operation);
    other.join();
    EXPECT_EQ(most_running.load(), 1);
    EXPECT_NE(first, 0);
    EXPECT_NE(second, 0);
    EXPECT_EQ(limiter.available(), 1u);
}

TEST(PostgresRunner, ConnectFailureIsReturnedUnloggedAndFreesThePermit) {
    test::CapturedLog log;
    ConnectionLimiter limiter(2);
    auto config = *PostgresConfig::parse("postgresql://postgres@127.0.0.1:" + std::to_string(test::closed_port()) + "/x");
    bool ran = false;
    EXPECT_THROW(run_postgres_operation(limiter, config, "velmor_test", "test", [&](pqxx::connection&) { ran = true; }),
                 pqxx::broken_connection);
    EXPECT_FALSE(ran);
    EXPECT_EQ(limiter.available(), 2u);
    EXPECT_TRUE(log.lines().empty());
}

TEST(PostgresRunner, FailingQueryIsReturnedAndFreesThePermit) {
    VELMOR_REQUIRE_TEST_SERVERS();
    test::CapturedLog log;
    ConnectionLimiter limiter(1);
    auto query_missing_table = [](pqxx::connection& conn) {
        pqxx::nontransaction tx(conn);
        return tx.exec("SELECT * FROM velmor_no_such_table").size();
    };
    EXPECT_THROW(run_postgres_operation(limiter, test::test_postgres(), "velmor_test", "test", query_missing_table),
                 pqxx::undefined_table);
    EXPECT_EQ(limiter.available(), 1u);
    // The permit really is free: a second operation gets it without waiting forever.
    auto one = run_postgres_operation(limiter, test::test_postgres(), "velmor_test", "test", [](pqxx::connection& conn) {
        return pqxx::nontransaction(conn).exec1("SELECT 1")[0].as<int>();
    });
    EXPECT_EQ(one, 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST(PostgresRunner, TerminatedConnectionLogsOneWarningWithItsLabels) {
    VELMOR_REQUIRE_TEST_SERVERS();
    test::CapturedLog log;
    auto config = test::test_postgres();
    auto terminate_self = [&](pqxx::connection& conn) {
        pqxx::nontransaction tx(conn);
        int pid = tx.exec1("SELECT pg_backend_pid()")[0].as<int>();
        pqxx::connection admin(config.conninfo());
        pqxx::nontransaction(admin).exec_params("SELECT pg_terminate_backend($1)", pid);
        tx.exec("SELECT 1");
    };
    EXPECT_THROW(run_postgres_operation(config, "velmor_billing", "billing", terminate_self), pqxx::broken_connection);
    auto lines = log.lines();
    ASSERT_EQ(count_containing(lines, "postgres connection closed with error"), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(count_containing(lines, "[velmor_persistence]"), 1u);
    EXPECT_EQ(count_containing(lines, "caller=velmor_billing connection=billing"), 1u);
    EXPECT_EQ(count_containing(lines, "error="), 1u);
    EXPECT_EQ(postgres_connection_limiter().available(), postgres_connection_limiter().capacity());
}

TEST(ConnectionLimiter, WaiterProceedsWhenAPermitIsReturned) {
    ConnectionLimiter limiter(1);
    std::optional<ConnectionLimiter::Permit> held(limiter.acquire());
    EXPECT_EQ(limiter.available(), 0u);
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        auto permit = limiter.acquire();
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load());
    held.reset();
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(limiter.available(), 1u);
}

}  // namespace
}  // namespace velmor::server::persistence
