#include "http/blocking.hpp"

#include <algorithm>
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
}  // namespace

asio::awaitable<void> run_blocking(std::function<void()> job) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&job](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool(), [job = std::move(job), handler = std::move(handler),
                                work = std::move(work)]() mutable {
                job();
                auto ex = work.get_executor();
                asio::post(ex, std::move(handler));
                work.reset();
            });
        },
        asio::use_awaitable);
}

}  // namespace velmor::http::detail
