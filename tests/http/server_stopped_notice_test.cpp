// The stop notice: it comes only once the listener is closed and the last request has finished,
// so a caller can bind the same port again right after it.
#include <gtest/gtest.h>

#include <atomic>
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

// Checks when the callback given to on_stopped runs. One test stops a server during a slow request
// and then binds the same port again, and the other stops a server without connections. In both
// the callback is registered before stop() is called.
TEST(ServerStopNotice, ComesAfterTheLastRequestAndFreesThePort) {
    auto started = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    asio::io_context ioc;
    auto server = std::make_unique<Server>(ioc, App(Router().get("/slow", [started, finished](Request&) -> asio::awaitable<Response> {
        started->set_value();
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(asio::use_awaitable);
        finished->store(true);
        co_return text(200, "finished");
    })));
    server->listen("127.0.0.1", 0);
    const auto port = server->local_port();
    server->run();
    std::thread io([&] { ioc.run(); });

    auto slow = std::async(std::launch::async, [&] { return testing::get("http://127.0.0.1:" + std::to_string(port) + "/slow"); });
    ASSERT_EQ(started->get_future().wait_for(5s), std::future_status::ready);
    std::promise<bool> notice;
    // Reads the flag at the moment of the notice and hands the value over through the promise.
    // Reading it later on the test thread could hide a notice that came too early.
    server->on_stopped([&] { notice.set_value(finished->load()); });
    server->stop();
    auto noticed = notice.get_future();
    ASSERT_EQ(noticed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(noticed.get()) << "notice before the request in flight had finished";
    EXPECT_EQ(slow.get().status, 200u);

    // The first Server object still exists here, so the port was freed by the stop and not by a
    // destructor.
    Server again(ioc, App(Router()));
    EXPECT_NO_THROW(again.listen("127.0.0.1", port));
    io.join();
}

TEST(ServerStopNotice, IdleServerNoticesAtOnce) {
    asio::io_context ioc;
    Server server(ioc, App(Router()));
    server.listen("127.0.0.1", 0);
    server.run();
    bool noticed = false;
    server.on_stopped([&] { noticed = true; });
    server.stop();
    // The context runs on this thread, so a plain bool is enough. The call returns early once no
    // work is left.
    ioc.run_for(5s);
    EXPECT_TRUE(noticed);
}

}  // namespace
}  // namespace velmor::http
