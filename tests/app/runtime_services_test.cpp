// The runtime service registry (descriptors, their JSON form, the wait for the backend) and the
// remote auth base URL's normalisation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/runtime_services.hpp"

namespace velmor::app::runtime_services {
namespace {

namespace asio = boost::asio;

// Drives each registry coroutine to completion on a short-lived io_context and compares the
// descriptors it leaves, mostly as exact JSON; the URL tests are plain calls. Every run() has its
// own io_context, so what one call writes and the next reads lives in the process-wide registry.
// The first test needs that registry untouched, while the later ones write the state they need
// before reading it. The URL tests first cover the normaliser alone, then the store that keeps its
// result.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context ioc;
    auto future = asio::co_spawn(ioc, std::move(task), asio::use_future);
    // co_spawn has only queued the coroutine so far. run() returns once no work is left, so the
    // future is ready for get(), which also rethrows what the coroutine threw; the time-out test
    // depends on that.
    ioc.run();
    return future.get();
}

// Listed first: the registry is process-wide and ctest gives each test its own process.
TEST(RuntimeServiceRegistry, StartsWithBothServicesStartingOnTheirPreferredPorts) {
    auto info = run(read_runtime_service_info());
    // Comparing text pins the key order too, and shows that an unset message or errorCode is left
    // out instead of being written as null.
    EXPECT_EQ(json::write(info),
              R"({"backend":{"host":"127.0.0.1","port":8023,"baseUrl":"http://127.0.0.1:8023","healthy":false,)"
              R"("status":"starting","bindScope":"localhost","lanEnabled":false},)"
              R"("team":{"host":"127.0.0.1","port":8024,"baseUrl":"http://127.0.0.1:8024","healthy":false,)"
              R"("status":"starting","bindScope":"localhost","lanEnabled":false}})");
    // The URL is handed out while the status is still "starting", so having it says nothing about
    // the backend being reachable.
    EXPECT_EQ(run(backend_base_url()), "http://127.0.0.1:8023");
}

TEST(RuntimeServiceRegistry, WritesReplaceWholeDescriptors) {
    run(set_backend_runtime(8025, true, "ready", "Backend fallback to port 8025 after trying [8023, 8024, 8025]"));
    run(set_team_runtime(8026, true, true, "ready", "lan", std::nullopt));
    auto info = run(read_runtime_service_info());
    EXPECT_EQ(json::write(info.backend),
              R"({"host":"127.0.0.1","port":8025,"baseUrl":"http://127.0.0.1:8025","healthy":true,"status":"ready",)"
              R"("message":"Backend fallback to port 8025 after trying [8023, 8024, 8025]","bindScope":"localhost","lanEnabled":false})");
    // LAN mode listens on every interface but is still reached through loopback.
    EXPECT_EQ(json::write(info.team),
              R"({"host":"127.0.0.1","port":8026,"baseUrl":"http://127.0.0.1:8026","healthy":true,"status":"ready",)"
              R"("bindScope":"lan","lanEnabled":true})");
    // The base URL follows the port last written, 8025, and not the preferred 8023.
    EXPECT_EQ(run(backend_base_url()), "http://127.0.0.1:8025");

    // This call passes no health or status: the error write sets healthy to false and status to
    // "error" itself. The fallback message from the earlier write must be gone, and the port goes
    // back from 8025 to 8023.
    run(set_backend_runtime_error(8023, "no port", "port_unavailable"));
    EXPECT_EQ(json::write(run(read_runtime_service_info()).backend),
              R"({"host":"127.0.0.1","port":8023,"baseUrl":"http://127.0.0.1:8023","healthy":false,"status":"error",)"
              R"("message":"no port","errorCode":"port_unavailable","bindScope":"localhost","lanEnabled":false})");
}

TEST(RuntimeServiceRegistry, WaitEndsAtOnceOnReadyOrError) {
    for (bool ready : {true, false}) {
        if (ready) run(set_backend_runtime(8023, true, "ready", std::nullopt));
        else run(set_backend_runtime_error(8023, "x", "port_unavailable"));
        // A zero time-out still returns the snapshot: the decision comes before any sleep.
        auto info = run(wait_for_runtime_service_info(std::chrono::nanoseconds(0)));
        // A failed backend is returned as a normal snapshot and not thrown, so callers have to
        // look at the status themselves.
        EXPECT_EQ(info.backend.status, ready ? "ready" : "error");
    }
}

TEST(RuntimeServiceRegistry, WaitOnAStartingBackendTimesOutWithItsOwnTimeOut) {
    run(set_backend_runtime(8023, false, "starting", "Backend is starting"));
    try {
        // The limit is 120.999999 ms and the message says 120, so the time-out is cut down to
        // whole milliseconds, not rounded up to 121.
        run(wait_for_runtime_service_info(std::chrono::milliseconds(120) + std::chrono::nanoseconds(999999)));
        FAIL() << "no time-out";
    } catch (const RuntimeServiceError& e) {
        EXPECT_STREQ(e.what(), "Timed out after 120 ms while waiting for backend runtime service info");
    }
}

TEST(RemoteAuthBaseUrl, NormalisesAcceptedForms) {
    struct Case { const char* in; const char* out; };
    // A missing scheme becomes http, and scheme and host are lower-cased. Trailing slashes and the
    // fragment go, the query stays. A port is dropped when it is the scheme's default (443 for
    // https, 80 for http), so 8443 and 3000 remain. An empty user part before @ is removed, and
    // the trimming also covers the Unicode blanks U+3000 and U+00A0.
    for (auto [in, out] : std::initializer_list<Case>{
             {"  localhost:8787  ", "http://localhost:8787"},
             {"HTTPS://Auth.Example.COM/", "https://auth.example.com"},
             {"https://auth.example.com/api///", "https://auth.example.com/api"},
             {"https://auth.example.com/a/b?x=1#frag", "https://auth.example.com/a/b?x=1"},
             {"https://auth.example.com:443/v1", "https://auth.example.com/v1"},
             {"https://auth.example.com:8443", "https://auth.example.com:8443"},
             {"http://127.0.0.1:3000/", "http://127.0.0.1:3000"},
             {"http://[::1]:80/", "http://[::1]"},
             {"https://@auth.example.com", "https://auth.example.com"},
             {"\u3000https://auth.example.com\u00a0", "https://auth.example.com"},
         }) {
        // Catching inside the loop reports a refused input by name and lets the remaining cases
        // run.
        try {
            EXPECT_EQ(normalize_remote_auth_base_url(in), std::optional<std::string>(out)) << in;
        } catch (const RuntimeServiceError& e) {
            ADD_FAILURE() << in << ": " << e.what();
        }
    }
    // Blank input means that no server is configured, which is an empty result and not an error.
    EXPECT_EQ(normalize_remote_auth_base_url(" \t "), std::nullopt);
}

TEST(RemoteAuthBaseUrl, RefusesWithTheFirstFailingRule) {
    struct Case { const char* in; const char* message; };
    // Some inputs break two rules and show the order: the ftp address is also remote without
    // https, yet gets the scheme message. Port 99999 is above 65535 and fails as an invalid URL.
    // "auth.example.com:8080" is read as host and port, gets http by default and is then refused
    // as remote. Loopback names must match as a whole, so neither "auth.localhost" nor
    // "localhost.example.com" passes.
    for (auto [in, message] : std::initializer_list<Case>{
             {"http://", "Remote auth server URL is invalid."},
             {"http://auth example.com", "Remote auth server URL is invalid."},
             {"https://auth.example.com:99999", "Remote auth server URL is invalid."},
             {"ftp://files.example.com", "Remote auth server URL must use http or https."},
             {"https://user@auth.example.com", "Remote auth server URL must not include credentials."},
             {"https://user:pw@auth.example.com", "Remote auth server URL must not include credentials."},
             {"https://:pw@auth.example.com", "Remote auth server URL must not include credentials."},
             {"auth.example.com:8080", "Remote auth server URL must use https unless it points to this computer."},
             {"http://10.0.0.5", "Remote auth server URL must use https unless it points to this computer."},
             {"http://auth.localhost", "Remote auth server URL must use https unless it points to this computer."},
             {"http://localhost.example.com", "Remote auth server URL must use https unless it points to this computer."},
         }) {
        try {
            normalize_remote_auth_base_url(in);
            ADD_FAILURE() << in << " was accepted";
        } catch (const RuntimeServiceError& e) {
            EXPECT_STREQ(e.what(), message) << in;
        }
    }
}

TEST(RemoteAuthBaseUrl, StoreKeepsItsValueWhenARefusedOneIsSet) {
    EXPECT_EQ(remote_auth_base_url(), std::nullopt);
    EXPECT_EQ(set_remote_auth_base_url("https://auth.example.com/"), "https://auth.example.com");
    // The value is checked before it is stored, so the throw leaves the earlier URL in place.
    EXPECT_THROW(set_remote_auth_base_url("ftp://x.example.com"), RuntimeServiceError);
    EXPECT_EQ(remote_auth_base_url(), "https://auth.example.com");
    EXPECT_EQ(set_remote_auth_base_url("   "), std::nullopt);
    EXPECT_EQ(remote_auth_base_url(), std::nullopt);
    // Set again because the blank value has just emptied the store; otherwise the nullopt call
    // below would prove nothing.
    set_remote_auth_base_url("https://auth.example.com");
    EXPECT_EQ(set_remote_auth_base_url(std::nullopt), std::nullopt);
    EXPECT_EQ(remote_auth_base_url(), std::nullopt);
}

}  // namespace
}  // namespace velmor::app::runtime_services
