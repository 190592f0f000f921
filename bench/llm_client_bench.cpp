// 100 concurrent LLM calls against a loopback fake provider that answers each after 1 s: the
// calls must overlap (about 1 s of wall time in all, not 100 s). Reports the wall time of the
// whole batch; passes or fails nothing.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/http.hpp"
#include "http/server.hpp"
#include "server/routes/llm/client.hpp"

namespace velmor::bench {

namespace asio = boost::asio;
using namespace server::routes::llm;

// Waits on a timer of the coroutine's own executor, which suspends this reply without blocking the
// server thread. A thread sleep here would make the replies queue up one after another.
asio::awaitable<http::Response> slow_reply(http::Request&) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return http::json_text(R"({"choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
}

// The endpoint is taken by value because the coroutine runs after the co_spawn call has returned.
// Errors are counted here, since an exception leaving a detached coroutine would come out of
// io.run().
asio::awaitable<void> one_call(std::string endpoint, std::atomic<int>& done, std::atomic<int>& failed) {
    auto client = LlmClient::new_with_endpoint_mode("k", "m", std::nullopt, std::nullopt, std::nullopt);
    boost::json::object payload{{"model", "m"}, {"messages", boost::json::array{}}};
    try {
        auto r = co_await client.send_request_with_usage(endpoint, "Bearer k", std::move(payload));
        if (r.text != "ok") ++failed;
    } catch (const std::exception&) {
        ++failed;
    }
    ++done;
}

void BM_HundredConcurrentCalls(benchmark::State& state) {
    asio::io_context server_io;
    http::Server server(server_io, http::App(http::Router().post("/v1/chat/completions", slow_reply)));
    // Port 0 lets the system choose a free port, which local_port() then reports for the endpoint.
    server.listen("127.0.0.1", 0);
    server.run();
    std::thread server_thread([&] { server_io.run(); });
    std::string endpoint = "http://127.0.0.1:" + std::to_string(server.local_port()) + "/v1/chat/completions";
    int failures = 0;
    for (auto _ : state) {
        // A new context for each batch, because one whose run() has returned for lack of work
        // would need a restart before running again.
        asio::io_context io;
        std::atomic<int> done{0}, failed{0};
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i) asio::co_spawn(io, one_call(endpoint, done, failed), asio::detached);
        // Returns once all 100 coroutines have finished, so the counters they hold by reference
        // outlive them.
        io.run();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(secs);
        state.counters["wall_s"] = secs;
        failures += failed.load();
    }
    state.counters["failed_calls"] = failures;
    server.stop();
    server_io.stop();
    // The context is stopped before the join; otherwise the server thread could stay inside run().
    server_thread.join();
}
// Takes the time from SetIterationTime.
BENCHMARK(BM_HundredConcurrentCalls)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace velmor::bench

BENCHMARK_MAIN();
