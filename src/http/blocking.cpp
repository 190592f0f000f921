/*
 * Runs jobs on a shared thread pool, posts each waiting coroutine back to its own executor, and
 * counts unfinished jobs so that a shutdown can wait for them.
 */
#include "http/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor::http::detail {

namespace {
asio::thread_pool& pool() {
    // Never destroyed: jobs may still be finishing while statics are torn down at exit.
    static auto* p = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency() * 2));
    return *p;
}

std::atomic<long> g_in_flight{0};
}  // namespace

asio::awaitable<void> run_blocking(std::function<void()> job) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&job](auto handler) {
            // Keeps the caller's io_context from running out of work while the job is on the pool.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            g_in_flight.fetch_add(1);
            asio::post(pool(), [job = std::move(job), handler = std::move(handler),
                                work = std::move(work)]() mutable {
                // blocking() wraps its function in a catch-all, so an exception reaches the
                // coroutine through an exception_ptr instead of leaving this pool thread.
                job();
                auto ex = work.get_executor();
                asio::post(ex, std::move(handler));
                work.reset();
                // Counted down only after the handler is posted and the work released, so at zero
                // no job will still touch a caller's executor.
                g_in_flight.fetch_sub(1);
            });
        },
        asio::use_awaitable);
}

}  // namespace velmor::http::detail

namespace velmor::http {
bool wait_for_blocking_jobs(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (detail::g_in_flight.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
}  // namespace velmor::http
