// Graceful stop: requests in flight finish, idle keep-alive connections and the listener close.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http.hpp"
#include "http/server.hpp"
#include "support/test_client.hpp"

namespace velmor::http {
namespace {

using namespace std::chrono_literals;

// Runs a server on its own I/O thread, stops it while a slow request is under way, and checks that
// the answer still arrives, that new requests fail and that the io_context runs out of work. The
// `started` promise sets the order: stop() has to fall within the 200 ms that the handler sleeps
// after fulfilling it.
TEST(ServerStop, InFlightRequestFinishesAndListenerCloses) {
    auto started = std::make_shared<std::promise<void>>();
    asio::io_context ioc;
    Server server(ioc, App(Router().get("/slow", [started](Request&) -> asio::awaitable<Response> {
        started->set_value();
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return text(200, "finished");
    })));
    // Port 0 lets the system choose a free port, which local_port() then reports.
    server.listen("127.0.0.1", 0);
    server.run();
    std::thread io([&] { ioc.run(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.local_port());

    auto slow = std::async(std::launch::async, [&] { return testing::get(url + "/slow"); });
    ASSERT_EQ(started->get_future().wait_for(5s), std::future_status::ready);
    server.stop();
    auto r = slow.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "finished");
    EXPECT_EQ(r.headers.get("connection"), "close");
    EXPECT_THROW(testing::request("GET", url + "/slow", {}, {}, 2s), std::runtime_error);

    // With nothing left the io_context runs dry by itself.
    auto done = std::async(std::launch::async, [&] { io.join(); });
    if (done.wait_for(5s) != std::future_status::ready) {
        // Makes run() return, so that the join can finish and the test reports a failure instead
        // of hanging.
        ioc.stop();
        done.wait();
        ADD_FAILURE() << "io_context kept running after stop";
    }
}

}  // namespace
}  // namespace velmor::http
