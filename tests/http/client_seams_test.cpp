// The test seams: connect-to map, extra CA, time scale. They are read once per process, so one
// global environment sets them, with the fakes they point at, before any test runs.
#include "http/client_test_support.hpp"
#include "http/timing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Sends requests for one provider host name to two local fakes, plain on port 80 and TLS on port
// 443, and checks that the client still puts the real name in the URL and the Host header. The
// environment builds the fakes, then sets the three variables, and the tests reach the fakes
// through its static pointers. The fakes live across tests, so a test resets the one it uses
// before scripting it. The last test needs no fake and only checks how waits are scaled.
constexpr const char* PROVIDER = "api.velmor-provider.test";

class SeamEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        plain = std::make_unique<FakeUpstream>();
        FakeUpstreamOptions tls_options;
        tls_options.tls = true;
        tls_options.dns_names = {PROVIDER};
        tls = std::make_unique<FakeUpstream>(tls_options);
        // Each entry reads host:port:target address:target port. Both fakes must exist by now,
        // because their ports go into the text.
        auto map = fmt::format("{0}:80:127.0.0.1:{1}, {0}:443:127.0.0.1:{2}", PROVIDER, plain->port(), tls->port());
        ::setenv("VELMOR_TEST_CONNECT_TO", map.c_str(), 1);
        ::setenv("VELMOR_TEST_EXTRA_CA_FILE", test_ca_file().c_str(), 1);
        ::setenv("VELMOR_TEST_TIME_SCALE", "0.01", 1);
    }
    // The pointers are static, so without this the fakes would last until static destruction,
    // after main has returned.
    void TearDown() override {
        plain.reset();
        tls.reset();
    }
    static inline std::unique_ptr<FakeUpstream> plain, tls;
};

// Static initialisation registers the environment before the tests start. GoogleTest takes
// ownership and deletes it, so nothing here may.
[[maybe_unused]] const auto* const seam_environment = ::testing::AddGlobalTestEnvironment(new SeamEnvironment);

TEST(HttpClientSeams, ConnectToKeepsTheRealHostName) {
    auto& fake = *SeamEnvironment::plain;
    fake.reset();
    fake.on("GET", "/v1/models", Reply::json(200, "{\"data\":[]}"));
    hc::Client client;
    auto r = send(client, get(fmt::format("http://{}/v1/models", PROVIDER)));
    EXPECT_EQ(r.body, "{\"data\":[]}");
    EXPECT_EQ(r.effective_url, fmt::format("http://{}/v1/models", PROVIDER));
    auto seen = fake.wait_for_requests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("host"), PROVIDER);
}

TEST(HttpClientSeams, TlsThroughTheFakeWithTheExtraCa) {
    auto& fake = *SeamEnvironment::tls;
    fake.reset();
    fake.on("POST", "/v1/chat", Reply::json(200, "{\"ok\":true}"));
    hc::Client client;
    auto r = send(client, request_of("POST", fmt::format("https://{}/v1/chat", PROVIDER), "{}"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(fake.wait_for_requests(1).at(0).header("host"), PROVIDER);

    // Verification stays on: a certificate for another name is refused.
    FakeUpstreamOptions other;
    other.tls = true;
    other.dns_names = {"other.test"};
    FakeUpstream wrong_name(other);
    // The connect-to map has no entry for localhost, so this request goes straight to the port of
    // wrong_name.
    EXPECT_EQ(error_kind(client, get(fmt::format("https://localhost:{}/", wrong_name.port()))), hc::Error::Kind::Tls);
}

TEST(HttpClientSeams, TimeScaleShortensWaitsButNotTimeouts) {
    namespace timing = velmor::http::timing;
    EXPECT_DOUBLE_EQ(timing::time_scale(), 0.01);
    EXPECT_EQ(timing::scaled(30s), 300ms);
    // 10 ms times 0.01 is 0.1 ms, which is raised to 1 ms; a true zero, as below, stays zero.
    EXPECT_EQ(timing::scaled(10ms), 1ms);  // never rounded down to no wait at all
    EXPECT_EQ(timing::scaled(0ms), 0ms);
    auto winner = run([]() -> asio::awaitable<std::size_t> {
        asio::steady_timer guard(co_await asio::this_coro::executor, 20s);
        // The || finishes with the first of the two waits and cancels the other, and index 0 means
        // the left one won. The sleep shrinks to 600 ms while the guard is a plain timer that no
        // scale touches.
        auto r = co_await (timing::sleep_for(60s) || guard.async_wait(asio::use_awaitable));
        co_return r.index();
    }());
    EXPECT_EQ(winner, 0u);  // a nominal minute passed well before the real 20 s guard
}

}  // namespace
}  // namespace velmor::testing
