// The team service runtime on a real io_context: the manager's first instance, fallback ports,
// the configuration-error report, mode commands, pending modes and the stop with the backend.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "app/runtime_services.hpp"
#include "app/team_service_runtime.hpp"
#include "support/backend.hpp"
#include "support/test_client.hpp"
#include "ports.hpp"

namespace velmor::app::team_service_runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs the team service manager on two worker threads while the test thread acts from outside: it
// holds ports, queues modes, sends HTTP requests and cancels the token. The fixture gives each
// test its own port base, data folder and io_context, and shuts them down in a fixed order. The
// manager emits a team event after each start attempt, successful or not. Tests therefore wait for
// the n-th event before they read the descriptor from the shared store. Pending modes are
// process-wide and can outlive a manager.
unsigned pick_port_base() { return velmor::testing::pick_port_base(1, 27); }
using velmor::testing::port_free;

// Holds a port the way another program would.
struct PortHolder {
    explicit PortHolder(unsigned port) : acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), port)) {}
    // Declared before the acceptor because members are built in order and the acceptor needs it.
    // It is never run: listening is enough to occupy the port.
    asio::io_context ioc;
    tcp::acceptor acceptor;
};

// Polls every 10 ms from the calling thread, so pred may run many times and has to tolerate that.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check covers a condition that became true during the final sleep, and makes sure
    // pred runs at least once even with a zero time-out.
    return pred();
}

class TeamRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = pick_port_base();
        ::setenv("VELMOR_BACKEND_PORT_BASE", std::to_string(base_).c_str(), 1);
        ::setenv("VELMOR_STUDIO_DATA_DIR", dir_.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        // The threads start after the setenv calls, since changing the environment while another
        // thread reads it is a data race. work_ keeps run() from returning before a test has
        // spawned anything.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    void TearDown() override {
        // The order matters: cancelling lets the manager end, and run() returns only when the
        // guard is gone and no work is left. Joining before both steps would hang.
        token_.cancel();
        if (manager_.valid()) {
            // wait_for does not consume the future, so a test that has already waited for the
            // manager passes here as well.
            EXPECT_EQ(manager_.wait_for(10s), std::future_status::ready);
        }
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    void start(bool enabled, std::optional<std::string> config_error = std::nullopt) {
        server::team::TeamConfig config = server::team::TeamConfig::defaults();
        config.enabled = enabled;
        // Kept in the fixture and not in a local, because start() returns while the manager is
        // still running.
        team_.emplace(std::move(config), dir_.path());
        manager_ = asio::co_spawn(ioc_, run_team_service_manager(shell_.handle(), *team_, token_, config_error),
                                  asio::use_future);
    }

    runtime_services::RuntimeServiceDescriptor team_descriptor() {
        // The test thread is no coroutine and cannot await the lock, so it tries once. Without the
        // guard the result is a default descriptor, which the status checks would report as a
        // failure.
        auto guard = runtime_services::runtime_info_store().try_read();
        return guard ? (*guard)->team : runtime_services::RuntimeServiceDescriptor{};
    }
    // Waits for the n-th "team-local-ip" event and returns its payload.
    std::string nth_event(std::size_t n) {
        std::string payload;
        // n counts from 1 over every team event since the shell was built, not since the previous
        // call. If the event does not come within 5 s the payload stays empty and the caller's
        // checks have to notice.
        eventually([&] {
            std::vector<std::string> seen;
            for (auto& e : shell_.handle().emitted_events())
                if (e.event == TEAM_EVENT) seen.push_back(e.payload);
            if (seen.size() < n) return false;
            payload = seen[n - 1];
            return true;
        });
        return payload;
    }
    // The team service prefers the port right above the backend's base, as 8024 is to 8023.
    unsigned team_port() const { return base_ + 1; }

    testing::TempDir dir_;
    unsigned base_ = 0;
    platform::ShellApp shell_ = platform::ShellBuilder().build(platform::generate_context("1.0.40"));
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    std::vector<std::thread> threads_;
    CancellationToken token_;
    std::optional<server::team::TeamState> team_;
    std::future<void> manager_;
};

TEST_F(TeamRuntime, LocalhostModeServesReportsReadyAndAdmitsOnlyTheAppsOrigins) {
    start(false);
    auto payload = nth_event(1);
    auto d = team_descriptor();
    EXPECT_EQ(d.status, "ready");
    EXPECT_TRUE(d.healthy);
    EXPECT_EQ(d.port, team_port());
    EXPECT_EQ(d.bind_scope, "localhost");
    // A message would mean a fallback or an error; the preferred port was free, so there is none.
    EXPECT_FALSE(d.message);
    // The address depends on the machine, so the expected payload takes it from the server's own
    // function.
    auto ip = server::team::team_state::choose_local_ip();
    // Unlike the registry's JSON, the event writes an absent message as null.
    EXPECT_EQ(payload, R"({"bindScope":"localhost","enabled":false,"ip":")" + ip +
                           R"(","message":null,"port":)" + std::to_string(team_port()) + R"(,"status":"ready"})");

    const auto url = "http://127.0.0.1:" + std::to_string(team_port()) + "/api/team/status";
    EXPECT_EQ(testing::get(url).status, 404u);  // served; the team routes come later
    struct Case { std::string origin; bool admitted; };
    // In localhost mode a page from the LAN is not admitted. The last origin is the admitted one
    // followed by two non-ASCII bytes, so comparing prefixes would wrongly let it in.
    for (const auto& [origin, admitted] : std::vector<Case>{{"http://tauri.localhost", true},
                                                            {"http://192.168.1.20:5173", false},
                                                            {"http://tauri.localhost\xc3\xa9", false}}) {
        http::Headers h;
        h.set("Origin", origin);
        h.set("Access-Control-Request-Method", "POST");
        auto r = testing::request("OPTIONS", url, {}, h);
        // A refusal shows as a missing allow-origin header, which is what makes a browser block
        // the request.
        EXPECT_EQ(r.headers.get("access-control-allow-origin").has_value(), admitted) << origin;
        if (admitted) {
            EXPECT_EQ(r.headers.get("access-control-allow-methods"), std::optional<std::string_view>("GET,POST,OPTIONS"));
        }
    }
}

TEST_F(TeamRuntime, TakenPreferredPortGivesTheFallbackNote) {
    PortHolder holder(team_port());
    start(false);
    nth_event(1);
    auto d = team_descriptor();
    EXPECT_EQ(d.status, "ready");
    EXPECT_EQ(d.port, team_port() + 1);
    // The list includes the port that finally worked. With a base of 20000, port 20001 is held,
    // 20002 is bound and the note lists [20001, 20002].
    EXPECT_EQ(d.message, fmt::format("Team service fallback to port {} after trying [{}, {}]", team_port() + 1,
                                     team_port(), team_port() + 1));
}

TEST_F(TeamRuntime, ConfigErrorIsReportedUntilTheNextModeCommand) {
    start(false, "Failed to parse team config /x/team_config.json: expected value at line 1 column 1");
    nth_event(1);
    auto d = team_descriptor();
    EXPECT_EQ(d.status, "error");
    EXPECT_FALSE(d.healthy);
    EXPECT_EQ(d.port, team_port());
    EXPECT_EQ(d.message, "Failed to parse team config /x/team_config.json: expected value at line 1 column 1");
    // Listening all the same.
    EXPECT_EQ(testing::get("http://127.0.0.1:" + std::to_string(team_port()) + "/").status, 404u);

    // An explicit mode replaces both the configured mode and the configuration error, so the next
    // report is "ready".
    queue_team_service_mode(true);
    auto lan = nth_event(2);
    d = team_descriptor();
    EXPECT_EQ(d.status, "ready");
    EXPECT_EQ(d.bind_scope, "lan");
    EXPECT_TRUE(d.lan_enabled);
    EXPECT_EQ(d.host, "127.0.0.1");
    // The old server had ended before the new bind: the same port is taken again.
    EXPECT_EQ(d.port, team_port());
    EXPECT_NE(lan.find(R"("enabled":true)"), std::string::npos) << lan;

    // The same mode again still restarts.
    queue_team_service_mode(true);
    // The third event is the proof of a restart; the descriptor alone would look the same as
    // before.
    nth_event(3);
    EXPECT_EQ(team_descriptor().port, team_port());
}

TEST_F(TeamRuntime, PendingModeWinsOverTheConfigurationAndItsError) {
    queue_team_service_mode(true);  // no manager yet: kept as pending
    // The configuration asks for localhost and carries an error. The pending LAN mode has to
    // override both.
    start(false, "Failed to read team config x: denied");
    nth_event(1);
    auto d = team_descriptor();
    EXPECT_EQ(d.status, "ready");
    EXPECT_TRUE(d.lan_enabled);
    EXPECT_FALSE(d.message);
    // The manager has taken the pending mode, so a later start would not apply it again.
    EXPECT_EQ(take_pending_team_service_mode(), std::nullopt);
}

TEST_F(TeamRuntime, NoFreePortIsAnErrorOnThePreferredPort) {
    // Held through pointers because a PortHolder contains an io_context and cannot be moved when
    // the vector grows.
    std::vector<std::unique_ptr<PortHolder>> held;
    // The upper bound is inclusive: the preferred port and TEAM_PORT_SPAN fallback ports above it
    // are all taken.
    for (unsigned p = team_port(); p <= team_port() + TEAM_PORT_SPAN; ++p) held.push_back(std::make_unique<PortHolder>(p));
    start(false);
    nth_event(1);
    auto d = team_descriptor();
    EXPECT_EQ(d.status, "error");
    EXPECT_EQ(d.port, team_port());
    const auto prefix = fmt::format(
        "Failed to start team service in localhost mode. Preferred port {} is unavailable and fallback ports were "
        "exhausted: ",
        team_port());
    // rfind from position 0 tests for a prefix. What follows is the system's error text, which is
    // left open.
    EXPECT_EQ(d.message.value_or("").rfind(prefix, 0), 0u) << d.message.value_or("");
    // The manager keeps running and tries again on the next command.
    held.clear();
    queue_team_service_mode(false);
    nth_event(2);
    EXPECT_EQ(team_descriptor().status, "ready");
}

TEST_F(TeamRuntime, CancellingTheBackendStopsServerAndManager) {
    start(false);
    nth_event(1);
    token_.cancel();
    ASSERT_EQ(manager_.wait_for(5s), std::future_status::ready);
    // Polled, to allow for a port that becomes free slightly after the manager's future is ready.
    EXPECT_TRUE(eventually([&] { return port_free(team_port()); }));
    try {
        queue_team_service_mode(true);
        ADD_FAILURE() << "queued after the manager ended";
    } catch (const TeamServiceError& e) {
        EXPECT_STREQ(e.what(), "Team service manager is unavailable");
    }
    // The refused call has still recorded its mode as pending, where a later manager would find
    // it.
    EXPECT_EQ(take_pending_team_service_mode(), true);
}

}  // namespace
}  // namespace velmor::app::team_service_runtime
